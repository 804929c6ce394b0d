// Build trees of this source tree of the tests' own, configured as this
// build was (its cmake, generator and compilers), for what only a configure
// step or a build shows.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace hoist_test {

// Runs this build's cmake with args.
RunResult run_cmake(const std::vector<std::string>& args, int timeout_seconds = 240);

// Configures tree from this source tree without the tests, with extra
// arguments after the others.
RunResult configure_private_build(const std::string& tree,
                                  const std::vector<std::string>& extra = {});

}  // namespace hoist_test
