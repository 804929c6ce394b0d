/* A static position-independent executable of this build's toolchain, one
   of the real binaries in the fuzz seed corpus. */
#include <stdio.h>

int main(int argc, char** argv) {
  printf("%d %s\n", argc, argc > 0 ? argv[0] : "");
  return 0;
}
