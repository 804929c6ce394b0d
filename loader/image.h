// Symbols of hoist's own image, fixed when it is linked.
#pragma once

#include <stdint.h>

// The debugger rendezvous record, laid out like the platform's r_debug.
struct RDebug {
  int32_t r_version;
  uint64_t r_map;
  uint64_t r_brk;
  int32_t r_state;
  uint64_t r_ldbase;
};
static_assert(sizeof(RDebug) == 40);

extern "C" {
// Absolute symbols: only their addresses mean anything.
extern const char TEXT_START[];
extern const char RESERVE_TOP[];
extern RDebug _r_debug __attribute__((visibility("hidden")));
}

inline uint64_t text_start() { return reinterpret_cast<uint64_t>(TEXT_START); }
inline uint64_t reserve_top() { return reinterpret_cast<uint64_t>(RESERVE_TOP); }
inline uint64_t r_debug_address() { return reinterpret_cast<uint64_t>(&_r_debug); }
