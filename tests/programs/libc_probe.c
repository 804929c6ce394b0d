/* A glibc program that prints what it sees of its own start and exits with
   the status given as its first argument.  Built twice: as a static-pie
   executable (started without an interpreter) and as a dynamically linked
   PIE (started through its PT_INTERP).  Nothing it prints depends on where
   it was loaded, so a direct start and a start under a loader print the
   same lines.

   It lists the descriptors above 2 that it was started with (none, unless
   a loader leaked one), checks that the auxiliary vector describes this
   program itself
   (AT_PHDR, AT_PHNUM and AT_ENTRY against __ehdr_start and _start), that
   zero-initialised storage reads zero and can be written, that malloc works
   for a small and a large (mmap-backed) block, and that exit handlers run
   when main returns: the output is fully buffered into a pipe, so it only
   appears if exit flushes it. */

#include <dirent.h>
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

extern const Elf64_Ehdr __ehdr_start;
extern char _start[];
extern char** environ;

static unsigned char zeroed[3 << 20];

static const char* verdict(int ok) { return ok ? "ok" : "WRONG"; }

static void on_exit_handler(void) { printf("atexit handler ran\n"); }

/* Before anything of its own is opened; the listing's own descriptor is
   left out. */
static void print_inherited_fds(void) {
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) {
    printf("fds unknown\n");
    return;
  }
  int found = 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(d)) continue;
    printf("fd %d\n", fd);
    found = 1;
  }
  closedir(d);
  if (!found) printf("fds none\n");
}

int main(int argc, char** argv) {
  print_inherited_fds();
  printf("argc %d\n", argc);
  for (int i = 0; i < argc; ++i) printf("argv[%d] %s\n", i, argv[i]);
  printf("argv[argc] %s\n", argv[argc] == NULL ? "null" : "SET");
  int envc = 0;
  for (char** e = environ; *e != NULL; ++e) {
    printf("env %s\n", *e);
    ++envc;
  }
  printf("envc %d\n", envc);

  const uintptr_t base = (uintptr_t)&__ehdr_start;
  const uintptr_t phdr = getauxval(AT_PHDR);
  const unsigned long phnum = getauxval(AT_PHNUM);
  const uintptr_t entry = getauxval(AT_ENTRY);
  printf("AT_PHDR %s\n", verdict(phdr == base + __ehdr_start.e_phoff));
  printf("AT_PHNUM %s\n", verdict(phnum == __ehdr_start.e_phnum));
  printf("AT_ENTRY %s\n", verdict(entry == (uintptr_t)_start && entry == base + __ehdr_start.e_entry));
  printf("AT_PAGESZ %s\n", verdict(getauxval(AT_PAGESZ) == (unsigned long)sysconf(_SC_PAGESIZE)));

  int bss_zero = 1;
  for (size_t i = 0; i < sizeof zeroed; i += 512) bss_zero &= zeroed[i] == 0;
  memset(zeroed, 0x5a, sizeof zeroed);
  int bss_written = zeroed[0] == 0x5a && zeroed[sizeof zeroed - 1] == 0x5a;
  printf("bss %s\n", verdict(bss_zero && bss_written));

  char* small = malloc(100);
  char* large = malloc(8 << 20);
  int heap_ok = small != NULL && large != NULL;
  if (heap_ok) {
    memset(small, 1, 100);
    memset(large, 2, 8 << 20);
    heap_ok = small[99] == 1 && large[(8 << 20) - 1] == 2;
  }
  free(large);
  free(small);
  printf("malloc %s\n", verdict(heap_ok));

  atexit(on_exit_handler);
  return argc > 1 ? atoi(argv[1]) : 0;
}
