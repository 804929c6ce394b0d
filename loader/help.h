#pragma once

#include <stdint.h>

namespace hoist {

// hoist --help and hoist --version, each as the only operand, print the help
// text or the version on standard output and exit 0, as tools that start
// other programs do.  Returns for every other command line.
void answer_help_or_version(int32_t argc, const char* const* argv);

}  // namespace hoist
