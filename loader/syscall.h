// Raw Linux system calls: the architecture's calls (arch.h, from the
// directory the build picks) and the one failure convention.
#pragma once

#include <stdint.h>

#include "arch.h"

namespace hoist::sys {

// The kernel reports failure as -4095..-1; everything else, -4096 included,
// is a result.
constexpr bool is_error(uint64_t raw) { return raw >= static_cast<uint64_t>(-4095); }
static_assert(is_error(static_cast<uint64_t>(-1)) && is_error(static_cast<uint64_t>(-4095)));
static_assert(!is_error(static_cast<uint64_t>(-4096)) && !is_error(0));

}  // namespace hoist::sys
