// Raw Linux x86-64 system calls.  Number in rax, arguments in rdi, rsi, rdx,
// r10, r8, r9; the syscall instruction destroys rcx and r11, and the kernel
// may read or write any memory the arguments point to.
#pragma once

#include <stdint.h>

namespace hoist::sys {

constexpr long kOpen = 2;
constexpr long kClose = 3;
constexpr long kFstat = 5;
constexpr long kMmap = 9;
constexpr long kMprotect = 10;
constexpr long kMunmap = 11;
constexpr long kPread64 = 17;
constexpr long kWritev = 20;
constexpr long kExitGroup = 231;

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

// The kernel reports failure as -4095..-1; everything else, -4096 included,
// is a result.
constexpr bool is_error(uint64_t raw) { return raw >= static_cast<uint64_t>(-4095); }
static_assert(is_error(static_cast<uint64_t>(-1)) && is_error(static_cast<uint64_t>(-4095)));
static_assert(!is_error(static_cast<uint64_t>(-4096)) && !is_error(0));

}  // namespace hoist::sys
