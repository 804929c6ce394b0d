/* Prints what hoist.h tells this program of the ranges hoist's image
   reserves, and its own address space, one item a line:
     ranges N                  hoist_reserve_ranges' result
     range START END ORIGIN W  each range: origin 1 at zero, 2 added; W is
                               "made", or why hoist.h refuses it
     intact START END R        hoist_range_intact of the range as made
     taken START END R         the same after a page of the range's middle
                               was mapped for this program (MAP_FIXED)
     map LINE                  every line of /proc/self/maps, read before
                               any page is taken
     zero TOP R START          the top of a filled --reserved_at_zero=
                               argument, hoist_reserve_start's result for it
                               and the start it gives (0 when none)
   argv[1] is a filled --r_debug= argument, argv[2] a filled
   --reserved_at_zero= argument (either as hoist fills it, or the value
   itself). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "hoist.h"

static uint64_t r_debug_of(const char* arg) {
  uint64_t value = 0;
  if (hoist_template_arg(arg, HOIST_R_DEBUG_OPTION, &value) == HOIST_TEMPLATE_FILLED) return value;
  return 0;
}

static void print_zero(const char* arg) {
  uint64_t top = 0;
  if (hoist_template_arg(arg, HOIST_RESERVED_AT_ZERO_OPTION, &top) != HOIST_TEMPLATE_FILLED) return;
  uint64_t start = 0;
  const int r = hoist_reserve_start(top, &start);
  printf("zero %llx %d %llx\n", (unsigned long long)top, r, (unsigned long long)start);
}

static void print_maps(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[1024];
  while (f != NULL && fgets(line, sizeof line, f) != NULL) printf("map %s", line);
  if (f != NULL) fclose(f);
}

int main(int argc, char** argv) {
  const uint64_t r_debug = argc > 1 ? r_debug_of(argv[1]) : 0;
  struct hoist_range ranges[HOIST_MAX_RANGES];
  const int n = hoist_reserve_ranges(r_debug, ranges, HOIST_MAX_RANGES);
  print_maps();
  if (argc > 2) print_zero(argv[2]);
  printf("ranges %d\n", n);
  for (int i = 0; i < n && i < HOIST_MAX_RANGES; ++i) {
    const struct hoist_range* r = &ranges[i];
    printf("range %llx %llx %d %s\n", (unsigned long long)r->start, (unsigned long long)r->end,
           (int)r->origin, r->refused == NULL ? "made" : r->refused);
  }
  for (int i = 0; i < n && i < HOIST_MAX_RANGES; ++i) {
    const struct hoist_range* r = &ranges[i];
    printf("intact %llx %llx %d\n", (unsigned long long)r->start, (unsigned long long)r->end,
           hoist_range_intact(r_debug, r->start, r->end));
  }
  for (int i = 0; i < n && i < HOIST_MAX_RANGES; ++i) {
    const struct hoist_range* r = &ranges[i];
    const uint64_t middle = (r->start + (r->end - r->start) / 2) & ~(uint64_t)0xffff;
    void* p = mmap((void*)(uintptr_t)middle, 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) memset(p, 1, 4096);
    printf("taken %llx %llx %d\n", (unsigned long long)r->start, (unsigned long long)r->end,
           p == MAP_FAILED ? -2 : hoist_range_intact(r_debug, r->start, r->end));
  }
  return 0;
}
