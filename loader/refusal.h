// Why hoist stops: the message and up to two named numbers of its one line.
// The mapping plan returns one, and fail writes one.
#pragma once

#include <stdint.h>

namespace hoist {

// A number of the line, printed in full as the type it was given in: a
// size (unsigned 64-bit) as an unsigned number, an errno, an index or a
// count as the signed number it is.
struct Value {
  uint64_t bits = 0;  // two's complement for a signed number
  bool is_signed = false;

  constexpr Value() = default;
  template <typename T>
  constexpr Value(T v)  // NOLINT: implicit, so that any integer is an item
      : bits(static_cast<uint64_t>(v)), is_signed(static_cast<T>(-1) < static_cast<T>(0)) {}
};

constexpr bool operator==(Value a, Value b) {
  return a.bits == b.bits && (a.is_signed == b.is_signed || (a.bits >> 63) == 0);
}

struct Refusal {
  const char* message;
  const char* name1 = nullptr;
  Value value1 = 0;
  const char* name2 = nullptr;
  Value value2 = 0;
};

}  // namespace hoist
