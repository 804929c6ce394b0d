/* Prints this program's own address space and what it can do with the
   range reserved at address zero, one item a line:
     arg STRING          argv[1] .. argv[argc-1]
     map LINE            every line of /proc/self/maps, as the kernel wrote it
     heap 0x...          a small block from malloc (the brk heap)
     stack 0x...         a local variable
     vdso 0x...          AT_SYSINFO_EHDR
     vmdata N            VmData of /proc/self/status, in kB
     noreplace 0x... E   mmap MAP_FIXED_NOREPLACE of one page there: the errno,
                         or 0 when it mapped
     fixed 0x... R       mmap MAP_FIXED of one read-write page there, then a
                         write and a read back: "ok", or the errno
   Every argument after argv[1] that starts with 0x is such an address; the
   maps are read before any of them is tried. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static int print_file_lines(const char* path, const char* tag) {
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[1024];
  while (fgets(line, sizeof line, f) != NULL) printf("%s%s", tag, line);
  fclose(f);
  return 1;
}

static long vm_data_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "VmData: %ld kB", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

static void try_no_replace(uintptr_t at) {
  void* p = mmap((void*)at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  printf("noreplace 0x%lx %d\n", (unsigned long)at, p == MAP_FAILED ? errno : 0);
}

static void try_fixed(uintptr_t at) {
  void* p = mmap((void*)at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    printf("fixed 0x%lx %d\n", (unsigned long)at, errno);
    return;
  }
  volatile unsigned char* bytes = p;
  bytes[0] = 0x5a;
  bytes[4095] = 0xa5;
  printf("fixed 0x%lx %s\n", (unsigned long)at, bytes[0] == 0x5a && bytes[4095] == 0xa5 ? "ok" : "bad");
}

int main(int argc, char** argv) {
  // The heap exists before the maps are read.
  char* block = malloc(100);
  if (block == NULL) return 4;
  block[0] = 1;
  for (int i = 1; i < argc; ++i) printf("arg %s\n", argv[i]);
  if (!print_file_lines("/proc/self/maps", "map ")) return 3;

  int local = 0;
  printf("heap 0x%lx\n", (unsigned long)(uintptr_t)block);
  printf("stack 0x%lx\n", (unsigned long)(uintptr_t)&local);
  printf("vdso 0x%lx\n", getauxval(AT_SYSINFO_EHDR));
  printf("vmdata %ld\n", vm_data_kb());

  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "0x", 2) != 0) continue;
    const uintptr_t at = (uintptr_t)strtoull(argv[i], NULL, 16);
    try_no_replace(at);
    try_fixed(at);
  }
  free(block);
  return 0;
}
