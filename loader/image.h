// Symbols of hoist's own image, fixed when it is linked.
#pragma once

#include <stdint.h>

#include "arch.h"

namespace hoist {

// The debugger rendezvous record, laid out like the platform's r_debug.
struct RDebug {
  int32_t r_version;
  uint64_t r_map;
  uint64_t r_brk;
  int32_t r_state;
  uint64_t r_ldbase;
};
static_assert(sizeof(RDebug) == 40);

}  // namespace hoist

extern "C" {
// Absolute symbols: only their addresses mean anything.
extern const char TEXT_START[];
extern const char RESERVE_TOP[];
extern hoist::RDebug _r_debug __attribute__((visibility("hidden")));
}

namespace hoist {

inline uint64_t text_start() { return reinterpret_cast<uint64_t>(TEXT_START); }

// RESERVE_TOP, and _r_debug on the page at it, may lie anywhere in user
// space, beyond what the compiler reaches for symbols at fixed low
// addresses: arch.h builds their full 64-bit values.
inline uint64_t reserve_top() { return arch::reserve_top(); }
inline uint64_t r_debug_address() { return arch::r_debug_address(); }

}  // namespace hoist
