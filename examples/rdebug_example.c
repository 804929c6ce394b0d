/* Publishes this program's libraries in hoist's debugger record, for a
   debugger that looks for them there and nowhere else (gdb without hoist's
   extension, share/hoist/hoist-gdb.py, is one).  Started directly by hoist,
   the template right after the program is filled:

     hoist rdebug_example --r_debug=0xXXXXXXXXXXXXXXXX [--trap]

   Through the dynamic linker the template is not right after PROGRAM (the
   program's name is), so pass the address itself:

     hoist /lib64/ld-linux-x86-64.so.2 rdebug_example \
         --r_debug=0x$(nm hoist | awk '/ _r_debug$/{print $1}') [--trap]

   It copies its dynamic linker's record into hoist's and then calls
   example_ready(), a place to stop and look; with --trap it stops itself
   there, for a debugger that cannot see this program's functions. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "hoist.h"

__attribute__((noinline)) void example_ready(int trap) {
  __asm__ volatile("" ::: "memory");
  if (trap) raise(SIGTRAP);
}

int main(int argc, char** argv) {
  uint64_t hoist_record = 0;
  int trap = 0;
  for (int i = 1; i < argc; ++i) {
    const enum hoist_template_result r =
        hoist_template_arg(argv[i], HOIST_R_DEBUG_OPTION, &hoist_record);
    if (r == HOIST_TEMPLATE_FILLED) continue;
    if (r != HOIST_TEMPLATE_OTHER) {
      fprintf(stderr, "rdebug_example: %s %s\n", argv[i], hoist_template_error(r));
      return 2;
    }
    if (strcmp(argv[i], "--trap") == 0) {
      trap = 1;
    } else {
      fprintf(stderr, "usage: rdebug_example [--r_debug=0x...] [--trap]\n");
      return 2;
    }
  }
  if (hoist_record == 0) {
    // Nothing to copy to: a debugger sees hoist's record as hoist left it.
    printf("rdebug_example: no --r_debug=0x... given, nothing copied\n");
  } else {
    const int objects = hoist_publish_r_debug(hoist_record);
    if (objects < 0) {
      fprintf(stderr, "rdebug_example: no dynamic linker's record to copy\n");
      return 2;
    }
    printf("rdebug_example: copied r_debug (%d link maps) to 0x%llx\n", objects,
           (unsigned long long)hoist_record);
  }
  fflush(stdout);
  example_ready(trap);
  return 0;
}
