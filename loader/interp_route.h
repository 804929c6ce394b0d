#pragma once

#include <stdint.h>

#include "start_view.h"

namespace hoist {

// hoist as the interpreter of the program the kernel started and mapped:
// checks that hoist's image left the program whole, reserves the guard,
// fills the templates among the program's own arguments and loads the
// program's real interpreter, if it needs one.  Returns where to jump: that
// interpreter's entry, or the program's own.  Does not return on failure.
uint64_t start_as_interpreter(uint64_t* sp, const StartView& view);

}  // namespace hoist
