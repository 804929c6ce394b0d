/* Leaks one allocation made in work(), for a leak report whose frames a
   symbolizer names: built with clang's AddressSanitizer. */
#include <stdio.h>
#include <stdlib.h>

void* volatile kept;

__attribute__((noinline)) void* work(void) { return malloc(123); }

int main(void) {
  kept = work();
  kept = 0;
  puts("leaked");
  fflush(stdout);
  return 0;
}
