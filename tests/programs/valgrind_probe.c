/* Makes one conditional jump on an uninitialised value in decide, called
   from main, so that memcheck reports both by name and line. */
#include <stdio.h>

__attribute__((noinline)) static int decide(const int* value) {
  if (*value > 0) return 1;
  return 0;
}

int main(void) {
  int unset;
  __asm__ volatile("" : "=m"(unset)); /* written, as far as the compiler knows */
  printf("%d\n", decide(&unset) * 0);
  return 0;
}
