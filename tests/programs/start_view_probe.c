/* Prints what a start gave this program, one item a line, for a comparison
   with the kernel starting it directly:
     align N 0|1         whether an object declared _Alignas(N) is aligned
                         (N is PROBE_ALIGN, 16 when not given)
     trampoline N        code written to the stack and called there, as a
                         nested function's trampoline is (built with
                         PROBE_TRAMPOLINE only), after the stack has grown
                         by about 2 MiB, in its newest part
     map LINE            every line of /proc/self/maps
     flags START FLAGS   the VmFlags of the mapping at START, from
                         /proc/self/smaps
   The maps are read after the stack has grown. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifndef PROBE_ALIGN
#define PROBE_ALIGN 16
#endif

/* In bss, so that a large alignment costs no file bytes. */
__attribute__((used)) static _Alignas(PROBE_ALIGN) char aligned_object[1];

#ifdef PROBE_TRAMPOLINE
/* What a nested function's trampoline does, without the compiler that
   makes one: code written to the stack and called there.  x86-64: mov
   $base+1, %eax; ret.  arm64: ldr w0, [pc, #8]; ret; the value. */
__attribute__((noinline)) static int through_trampoline(int base) {
  _Alignas(16) unsigned char code[16] = {0};
  const int32_t value = base + 1;
#if defined(__x86_64__)
  code[0] = 0xb8;
  memcpy(code + 1, &value, sizeof value);
  code[5] = 0xc3;
#elif defined(__aarch64__)
  const uint32_t words[3] = {0x18000040, 0xd65f03c0, (uint32_t)value};
  memcpy(code, words, sizeof words);
  __builtin___clear_cache((char*)code, (char*)code + sizeof words);
#else
#error "start_view_probe: no trampoline for this architecture"
#endif
  int (*call)(void);
  const void* at = code;
  memcpy(&call, &at, sizeof call);
  /* The bytes must be stored before the call: the compiler sees the array
     escape here. */
  __asm__ volatile("" : : "r"(code) : "memory");
  return call();
}
#endif

/* Grows the stack by depth frames of 64 KiB, each touched, and makes the
   trampoline call in the last one. */
__attribute__((noinline)) static int grow_stack(int depth) {
  volatile char frame[64 * 1024];
  memset((char*)frame, depth, sizeof frame);
  if (depth > 0) return grow_stack(depth - 1) + frame[100] - depth;
#ifdef PROBE_TRAMPOLINE
  return through_trampoline(frame[0] + 41);
#else
  return 0;
#endif
}

static int print_smaps_flags(void) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (f == NULL) return 0;
  char line[1024];
  unsigned long start = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned long s, e;
    /* A mapping's line starts with its range; a field name never parses
       as one. */
    if (sscanf(line, "%lx-%lx", &s, &e) == 2) {
      start = s;
    } else if (strncmp(line, "VmFlags:", 8) == 0) {
      printf("flags %lx%s", start, line + 8);
    }
  }
  fclose(f);
  return 1;
}

int main(void) {
  /* The compiler must not fold the test from what it knows of the object. */
  uintptr_t at = (uintptr_t)aligned_object;
  __asm__("" : "+r"(at));
  printf("align %d %d\n", PROBE_ALIGN, (at & (PROBE_ALIGN - 1)) == 0);
  const int got = grow_stack(32);
#ifdef PROBE_TRAMPOLINE
  printf("trampoline %d\n", got);
#else
  (void)got;
#endif
  fflush(stdout);
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 3;
  char line[1024];
  while (fgets(line, sizeof line, maps) != NULL) printf("map %s", line);
  fclose(maps);
  if (!print_smaps_flags()) return 4;
  return 0;
}
