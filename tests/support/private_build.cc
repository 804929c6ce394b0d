/*
 * Runs cmake as a child process and hands back its result; configure_private_build only assembles
 * arguments and goes through run_cmake, with its default time limit. A failed configure is
 * reported in the RunResult, so callers must look at it.
 */
#include "private_build.h"

#include "hoist_test/paths.h"

namespace hoist_test {

RunResult run_cmake(const std::vector<std::string>& args, int timeout_seconds) {
  std::vector<std::string> argv = {kCMake};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  return run(argv, options);
}

RunResult configure_private_build(const std::string& tree, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-S", kSourceDir, "-B", tree, "-G", kCMakeGenerator,
                                   "-DHOIST_BUILD_TESTS=OFF",
                                   std::string("-DCMAKE_CXX_COMPILER=") + kCxxCompiler,
                                   std::string("-DCMAKE_C_COMPILER=") + kCCompiler};
  // Extras come last because cmake lets a later -D of the same variable override an earlier one.
  args.insert(args.end(), extra.begin(), extra.end());
  return run_cmake(args);
}

}  // namespace hoist_test
