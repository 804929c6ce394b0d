/* Two threads add to one int of .bss without a lock: helgrind reports the
   race once for the read and once for the write, at the int's own size.
   The int is the first of .bss, in the part of the data segment's last file
   page that the loader clears. */
#include <pthread.h>
#include <stdio.h>

int racy_counter;

static void* bump(void* arg) {
  (void)arg;
  racy_counter += 1;
  return NULL;
}

int main(void) {
  pthread_t t, u;
  pthread_create(&t, NULL, bump, NULL);
  pthread_create(&u, NULL, bump, NULL);
  pthread_join(t, NULL);
  pthread_join(u, NULL);
  printf("%d\n", racy_counter);
  return 0;
}
