// Linux arm64: how hoist reaches the kernel, the machine it loads for, and
// how its code names its image's absolute link-time symbols.  The build
// picks this directory (or another architecture's) once; nothing else in
// the loader tells architectures apart.
//
// System calls: svc #0 with the number in x8 and the arguments in x0-x5;
// the result comes back in x0 and every other register is preserved.  The
// kernel may read or write any memory the arguments point to.  arm64 has
// only the generic call table: no open, only openat.
#pragma once

#include <stdint.h>

namespace hoist::arch {

// The ELF machine hoist loads, and its name for people.
constexpr uint16_t kMachine = 183;  // EM_AARCH64
#define HOIST_ARCH_NAME "arm64"
#define HOIST_ARCH_INTERP "/lib/ld-linux-aarch64.so.1"

}  // namespace hoist::arch

namespace hoist::sys {

constexpr long kOpenat = 56;
constexpr long kClose = 57;
constexpr long kFstat = 80;
constexpr long kMmap = 222;
constexpr long kMunmap = 215;
constexpr long kMprotect = 226;
constexpr long kPread64 = 67;
constexpr long kWritev = 66;
constexpr long kBrk = 214;
constexpr long kPrctl = 167;
constexpr long kExitGroup = 94;
constexpr long kNewfstatat = 79;
constexpr long kFaccessat = 48;
constexpr long kFaccessat2 = 439;

constexpr int64_t kAtFdcwd = -100;
// Where struct stat holds st_mode (32-bit): after st_dev and st_ino.
constexpr int kStatModeOffset = 16;

inline uint64_t call1(long n, uint64_t a) {
  register long x8 asm("x8") = n;
  register uint64_t x0 asm("x0") = a;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8) : "memory");
  return x0;
}

inline uint64_t call2(long n, uint64_t a, uint64_t b) {
  register long x8 asm("x8") = n;
  register uint64_t x0 asm("x0") = a;
  register uint64_t x1 asm("x1") = b;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1) : "memory");
  return x0;
}

inline uint64_t call3(long n, uint64_t a, uint64_t b, uint64_t c) {
  register long x8 asm("x8") = n;
  register uint64_t x0 asm("x0") = a;
  register uint64_t x1 asm("x1") = b;
  register uint64_t x2 asm("x2") = c;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}

inline uint64_t call4(long n, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  register long x8 asm("x8") = n;
  register uint64_t x0 asm("x0") = a;
  register uint64_t x1 asm("x1") = b;
  register uint64_t x2 asm("x2") = c;
  register uint64_t x3 asm("x3") = d;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}

inline uint64_t call6(long n, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                      uint64_t f) {
  register long x8 asm("x8") = n;
  register uint64_t x0 asm("x0") = a;
  register uint64_t x1 asm("x1") = b;
  register uint64_t x2 asm("x2") = c;
  register uint64_t x3 asm("x3") = d;
  register uint64_t x4 asm("x4") = e;
  register uint64_t x5 asm("x5") = f;
  asm volatile("svc #0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory");
  return x0;
}

// open(path, flags, mode) as openat relative to the working directory,
// which is what open is on the architectures that have it.
inline uint64_t open(const char* path, int flags, int mode) {
  return call4(kOpenat, static_cast<uint64_t>(kAtFdcwd), reinterpret_cast<uint64_t>(path),
               static_cast<uint64_t>(flags), static_cast<uint64_t>(mode));
}

}  // namespace hoist::sys

namespace hoist::arch {

// RESERVE_TOP, and _r_debug on the page at it, may lie anywhere in user
// space, beyond the +-4 GiB that adrp reaches: four 16-bit moves build any
// 64-bit value from absolute relocations.
inline uint64_t reserve_top() {
  uint64_t value;
  asm("movz %0, #:abs_g3:RESERVE_TOP\n\t"
      "movk %0, #:abs_g2_nc:RESERVE_TOP\n\t"
      "movk %0, #:abs_g1_nc:RESERVE_TOP\n\t"
      "movk %0, #:abs_g0_nc:RESERVE_TOP"
      : "=r"(value));
  return value;
}
inline uint64_t r_debug_address() {
  uint64_t address;
  asm("movz %0, #:abs_g3:_r_debug\n\t"
      "movk %0, #:abs_g2_nc:_r_debug\n\t"
      "movk %0, #:abs_g1_nc:_r_debug\n\t"
      "movk %0, #:abs_g0_nc:_r_debug"
      : "=r"(address));
  return address;
}

// Faults for ever: what follows an exit that returned.
[[noreturn]] inline void fault_forever() {
  for (;;) asm volatile("mov x16, #0\n\tstrb wzr, [x16]" ::: "x16", "memory");
}

}  // namespace hoist::arch
