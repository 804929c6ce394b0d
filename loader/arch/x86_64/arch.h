// Linux x86-64: how hoist reaches the kernel, the machine it loads for, and
// how its code names its image's absolute link-time symbols.  The build
// picks this directory (or another architecture's) once; nothing else in
// the loader tells architectures apart.
//
// System calls: number in rax, arguments in rdi, rsi, rdx, r10, r8, r9; the
// syscall instruction destroys rcx and r11, and the kernel may read or
// write any memory the arguments point to.
#pragma once

#include <stdint.h>

namespace hoist::arch {

// The ELF machine hoist loads, and its name for people.
constexpr uint16_t kMachine = 62;  // EM_X86_64
#define HOIST_ARCH_NAME "x86-64"
#define HOIST_ARCH_INTERP "/lib64/ld-linux-x86-64.so.2"

}  // namespace hoist::arch

namespace hoist::sys {

constexpr long kOpen = 2;
constexpr long kClose = 3;
constexpr long kFstat = 5;
constexpr long kMmap = 9;
constexpr long kMprotect = 10;
constexpr long kMunmap = 11;
constexpr long kPread64 = 17;
constexpr long kWritev = 20;
constexpr long kBrk = 12;
constexpr long kPrctl = 157;
constexpr long kExitGroup = 231;
constexpr long kNewfstatat = 262;
constexpr long kFaccessat = 269;
constexpr long kFaccessat2 = 439;

constexpr int64_t kAtFdcwd = -100;
// Where struct stat holds st_mode (32-bit): after st_dev, st_ino, st_nlink.
constexpr int kStatModeOffset = 24;

inline uint64_t call1(long n, uint64_t a) {
  uint64_t r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a) : "rcx", "r11", "memory");
  return r;
}

inline uint64_t call2(long n, uint64_t a, uint64_t b) {
  uint64_t r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}

inline uint64_t call3(long n, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

inline uint64_t call4(long n, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  register uint64_t r10 asm("r10") = d;
  uint64_t r;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return r;
}

inline uint64_t call6(long n, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                      uint64_t f) {
  register uint64_t r10 asm("r10") = d;
  register uint64_t r8 asm("r8") = e;
  register uint64_t r9 asm("r9") = f;
  uint64_t r;
  asm volatile("syscall"
               : "=a"(r)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return r;
}

// open(path, flags, mode): x86-64 has the call itself.
inline uint64_t open(const char* path, int flags, int mode) {
  return call3(kOpen, reinterpret_cast<uint64_t>(path), static_cast<uint64_t>(flags),
               static_cast<uint64_t>(mode));
}

}  // namespace hoist::sys

namespace hoist::arch {

// RESERVE_TOP, and _r_debug on the page at it, may lie anywhere in user
// space: far beyond the reach of the 32-bit immediates and displacements
// the compiler uses for symbols at fixed low addresses.  A 64-bit immediate
// reaches them all, at two 10-byte instructions.
inline uint64_t reserve_top() {
  uint64_t value;
  asm("movabsq $RESERVE_TOP, %0" : "=r"(value));
  return value;
}
inline uint64_t r_debug_address() {
  uint64_t address;
  asm("movabsq $_r_debug, %0" : "=r"(address));
  return address;
}

// Faults for ever: what follows an exit that returned.
[[noreturn]] inline void fault_forever() {
  for (;;) asm volatile("movb $0, 0" ::: "memory");
}

}  // namespace hoist::arch
