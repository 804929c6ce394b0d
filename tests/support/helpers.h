// Small helpers the tests and their tools share: numbers as hexadecimal
// text, rounding to this machine's pages, and the clock their time limits
// are measured on.  Header only, so that tools built without the rest of the
// support library (the fuzz targets) use the same ones.
#pragma once

#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace hoist_test {

// "0x" and the digits without leading zeros, as the tests' messages and
// hoist's own lines write addresses.
inline std::string hex(uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Exactly 16 digits and no prefix, as hoist fills its templates.
inline std::string hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

inline uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }
inline uint64_t page_down(uint64_t v) { return v & ~(page_size() - 1); }
inline uint64_t page_up(uint64_t v) { return page_down(v + page_size() - 1); }

// Seconds on the monotonic clock.
inline double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace hoist_test
