// Why hoist stops: the message and up to two named numbers of its one line.
// The mapping plan returns one, and fail writes one.
#pragma once

#include <stdint.h>

namespace hoist {

struct Refusal {
  const char* message;
  const char* name1 = nullptr;
  int32_t value1 = 0;
  const char* name2 = nullptr;
  int32_t value2 = 0;
};

}  // namespace hoist
