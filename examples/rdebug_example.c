// Shows a debugger the libraries of a program started by hoist.
//
//   hoist /lib64/ld-linux-x86-64.so.2 rdebug_example --r_debug=0xXXXXXXXXXXXXXXXX
//
// hoist fills the template with the address of its own rendezvous record,
// _r_debug.  A debugger treats hoist, the process's static executable, as
// the main program and looks for the shared-library list there.  This
// program copies its dynamic linker's record (found through DT_DEBUG) into
// hoist's, then calls example_ready(), a place to stop and look.
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern ElfW(Dyn) _DYNAMIC[];

// The dynamic linker's record: it stores its address into DT_DEBUG.
static struct r_debug* own_r_debug(void) {
  for (ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) return (struct r_debug*)d->d_un.d_ptr;
  }
  return NULL;
}

// Somewhere to stop once hoist's record lists the libraries.  With --trap
// the program stops itself, for a debugger that cannot yet see this
// function (it learns this program's symbols only from the record).
__attribute__((noinline)) void example_ready(int trap) {
  __asm__ volatile("" ::: "memory");
  if (trap) raise(SIGTRAP);
}

int main(int argc, char** argv) {
  const char* prefix = "--r_debug=0x";
  struct r_debug* hoist_record = NULL;
  int trap = 0;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], prefix, strlen(prefix)) == 0) {
      char* end = NULL;
      const unsigned long long address = strtoull(argv[i] + strlen(prefix), &end, 16);
      if (*end != '\0' || address == 0) {
        fprintf(stderr, "rdebug_example: unfilled or bad %s\n", argv[i]);
        return 2;
      }
      hoist_record = (struct r_debug*)(unsigned long)address;
    } else if (strcmp(argv[i], "--trap") == 0) {
      trap = 1;
    } else {
      fprintf(stderr, "usage: rdebug_example [--r_debug=0x...] [--trap]\n");
      return 2;
    }
  }
  struct r_debug* mine = own_r_debug();
  if (mine == NULL) {
    fprintf(stderr, "rdebug_example: no DT_DEBUG record\n");
    return 2;
  }
  if (hoist_record == NULL) {
    // Nothing to copy to: a debugger sees hoist's record as hoist left it.
    printf("rdebug_example: no --r_debug=0x... given, nothing copied\n");
    fflush(stdout);
    example_ready(trap);
    return 0;
  }
  hoist_record->r_version = mine->r_version;
  hoist_record->r_map = mine->r_map;
  hoist_record->r_brk = mine->r_brk;
  hoist_record->r_state = mine->r_state;
  hoist_record->r_ldbase = mine->r_ldbase;

  int libraries = 0;
  for (struct link_map* m = mine->r_map; m != NULL; m = m->l_next) ++libraries;
  printf("rdebug_example: copied r_debug (version %d, %d link maps) to %p\n", mine->r_version,
         libraries, (void*)hoist_record);
  fflush(stdout);
  example_ready(trap);
  return 0;
}
