// Where the kernel leaves room for a reserve at zero: below the lowest
// place it may start the stack, less the stack's limit and the gap it keeps
// below that.  The same figures as configure's (cmake/HoistOptions.cmake,
// hoist_address_space), which the unit tests compare with these.
#pragma once

#include <stdint.h>

#include "user_space.h"

namespace hoist {

// The stack limit that a process gets by default (ulimit -s 8192).
constexpr uint64_t kDefaultStackLimit = uint64_t{8} << 20;

// The greatest top under a kernel whose user space ends at user_end, with
// pages of page_size: _r_debug's page at the top then ends where the
// default stack limit and its gap end at the lowest stack.  Above it the
// exec fails, or the stack cannot grow to its limit, in a share of starts.
constexpr uint64_t greatest_top(uint64_t user_end, uint64_t page_size) {
  return user_end - arch::stack_random_range(page_size) - kDefaultStackLimit -
         arch::stack_guard_gap(page_size) - page_size;
}

}  // namespace hoist
