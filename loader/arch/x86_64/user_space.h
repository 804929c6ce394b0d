// x86-64 Linux's user space as the kernel lays a process out in it: pure
// arithmetic, for hoist, its tests and the tools that check a top.
//
// With 4-level page tables user space is 47 bits less its top page
// (TASK_SIZE, 0x7ffffffff000).  With 5-level paging (LA57) it is 56 bits,
// but the kernel keeps the stack, the mmap base and every mapping without
// a hint above 47 bits below the same 0x7ffffffff000: a process is laid
// out as under 4 levels.  Pages are 4 KiB.
#pragma once

#include <stdint.h>

namespace hoist::arch {

// The end of the user space the kernel lays a process out in, from any
// address on its first stack, which lies within 16 GiB of that end.
constexpr uint64_t user_space_end(uint64_t stack_address) {
  return (uint64_t{1} << (64 - __builtin_clzll(stack_address))) - 4096;
}

// How far below that end the kernel may start the stack (STACK_RND_MASK
// pages), and the gap it keeps below the stack's limit (stack_guard_gap).
constexpr uint64_t stack_random_range(uint64_t) { return uint64_t{0x3fffff} << 12; }
constexpr uint64_t stack_guard_gap(uint64_t page_size) { return 256 * page_size; }

}  // namespace hoist::arch
