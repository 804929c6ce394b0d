/* A program for the debugger tests, built with debug information as a
   static-pie and as a dynamically linked PIE: its own function, a library
   call, then a library loaded late.

     gdb_target LIBRARY    dlopens LIBRARY and calls its late_answer

   Each step sits on a line of its own, so that a debugger's "step",
   "finish" and "next" have one place to go. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int doubled(int value) {
  int result = value * 2;
  return result;
}

int main(int argc, char** argv) {
  int local = doubled(argc + 19);
  puts("gdb_target: called puts");
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "gdb_target: %s\n", dlerror());
    return 1;
  }
  void* symbol = dlsym(library, "late_answer");
  int (*late_answer)(int);
  memcpy(&late_answer, &symbol, sizeof late_answer);  // POSIX's conversion
  int answer = late_answer(local);
  printf("gdb_target: late_answer gave %d\n", answer);
  return 0;
}
