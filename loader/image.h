// Symbols of hoist's own image, fixed when it is linked.
#pragma once

#include <stdint.h>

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

}  // namespace hoist
