/* Prints what hoist_reserve_start finds, given the --reserved_at_zero=
   template as its first argument, one item a line:
     top 0x...          the template's value, or "top unfilled"
     start R 0x...      the result and RESERVE_START (0 when not set)
   With "replace" as the second argument, it then maps a page of zeros over
   the start of hoist's text, as a program that takes those pages may, and
   prints the second answer as "replaced R 0x...". */
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include "hoist.h"

static void print_start(const char* tag, uint64_t top) {
  uint64_t start = 0;
  const int result = hoist_reserve_start(top, &start);
  printf("%s %d 0x%llx\n", tag, result, (unsigned long long)start);
}

int main(int argc, char** argv) {
  uint64_t top = 0;
  if (argc < 2 ||
      hoist_template_arg(argv[1], HOIST_RESERVED_AT_ZERO_OPTION, &top) != HOIST_TEMPLATE_FILLED) {
    printf("top unfilled\n");
    return 0;
  }
  printf("top 0x%llx\n", (unsigned long long)top);
  print_start("start", top);
  if (argc > 2) {
    void* p = mmap((void*)(uintptr_t)HOIST_TEXT_START, 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return 3;
    print_start("replaced", top);
  }
  return 0;
}
