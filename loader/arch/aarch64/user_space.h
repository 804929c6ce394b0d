// arm64 Linux's user space as the kernel lays a process out in it: pure
// arithmetic, for hoist, its tests and the tools that check a top.
//
// User space is 2^VA_BITS: 39 bits (4 KiB pages, 3 levels), 42 (64 KiB, 2
// levels), 47 (16 KiB), 48 (any page size); a 52-bit kernel (64 KiB pages,
// or LPA2 with 4 or 16 KiB) keeps the stack, the mmap base and every
// mapping without a hint above 52 bits below 2^48 (2^47 with 16 KiB pages),
// and lays a process out as such a kernel would.  No page at the top is
// kept back.
#pragma once

#include <stdint.h>

namespace hoist::arch {

// The end of the user space the kernel lays a process out in, from any
// address on its first stack, which lies within 1 GiB of that end.
constexpr uint64_t user_space_end(uint64_t stack_address) {
  return uint64_t{1} << (64 - __builtin_clzll(stack_address));
}

// How far below that end the kernel may start the stack (STACK_RND_MASK,
// 1 GiB of 4 KiB pages, as many fewer pages as they are larger), and the
// gap it keeps below the stack's limit (stack_guard_gap, 256 pages).
constexpr uint64_t stack_random_range(uint64_t page_size) {
  return (uint64_t{0x3ffff} << 12) & ~(page_size - 1);
}
constexpr uint64_t stack_guard_gap(uint64_t page_size) { return 256 * page_size; }

}  // namespace hoist::arch
