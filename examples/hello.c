// A program to try hoist with: prints its arguments, one a line.  The README
// and hoist(1) build it the ways that fit hoist's program-header table:
//
//   gcc -static-pie -o build/hello-static examples/hello.c
//   build/default/hoist build/hello-static one two
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("argv[%d] = %s\n", i, argv[i]);
  return 0;
}
