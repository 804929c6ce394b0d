/* A program that reserves [LOW, TOP) itself, the moment its main runs,
   with one MAP_FIXED_NOREPLACE mapping: what a program can do without
   hoist's reservation.  argv[1] and argv[2] are LOW and TOP in hexadecimal.
   Exit status 0 when it mapped; 1 when something lay in the way, after
   printing the first mapping of /proc/self/maps that did (its name, or
   [anon]); 2 for any other failure. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static void print_first_in_the_way(uintptr_t low, uintptr_t top) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  char line[1024];
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0, end = 0;
    char name[1024] = "";
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %1023s", &start, &end, name) < 2) continue;
    if (start < top && low < end) {
      const char* base = strrchr(name, '/');
      printf("%s\n", name[0] == '\0' ? "[anon]" : base != NULL ? base + 1 : name);
      break;
    }
  }
  fclose(maps);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uintptr_t low = (uintptr_t)strtoull(argv[1], NULL, 16);
  const uintptr_t top = (uintptr_t)strtoull(argv[2], NULL, 16);
  void* p = mmap((void*)low, top - low, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == (void*)low) return 0;
  if (p != MAP_FAILED) return 2; /* a kernel without MAP_FIXED_NOREPLACE */
  if (errno != EEXIST) return 2;
  print_first_in_the_way(low, top);
  return 1;
}
