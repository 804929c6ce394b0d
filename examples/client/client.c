/* A program that hoist starts, built outside hoist's source tree against an
   installed hoist (see CMakeLists.txt beside it): it reads the template
   arguments hoist filled, through hoist.h, and says what it received.

     hoist-phnum64 client --r_debug=0xXXXXXXXXXXXXXXXX \
         --reserved_at_zero=0xXXXXXXXXXXXXXXXX */
#include <hoist.h>
#include <stdio.h>

int main(int argc, char** argv) {
  uint64_t r_debug = 0;
  uint64_t reserve_top = 0;
  for (int i = 1; i < argc; ++i) {
    enum hoist_template_result r = hoist_template_arg(argv[i], HOIST_R_DEBUG_OPTION, &r_debug);
    if (r == HOIST_TEMPLATE_OTHER) {
      r = hoist_template_arg(argv[i], HOIST_RESERVED_AT_ZERO_OPTION, &reserve_top);
    }
    if (r != HOIST_TEMPLATE_FILLED) {
      fprintf(stderr, "client: %s %s\n", argv[i], hoist_template_error(r));
      return 2;
    }
  }
  printf("client: _r_debug at 0x%llx, reserved below 0x%llx\n", (unsigned long long)r_debug,
         (unsigned long long)reserve_top);
  return 0;
}
