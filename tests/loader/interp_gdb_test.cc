// gdb without hoist's extension on a program that names hoist as its
// interpreter, against its twin under the ordinary dynamic linker: what
// hoist(1) says works there works, and the warning it names is the one gdb
// gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

std::string program(const std::string& name) { return std::string(kProgramsDir) + "/" + name; }

RunResult gdb(const std::string& target, const std::vector<std::string>& commands,
              const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HOIST_GDB, "-nx", "-batch"};
  for (const std::string& c : commands) argv.insert(argv.end(), {"-ex", c});
  argv.insert(argv.end(), {"--args", target});
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = 60;
  return run(argv, options);
}

bool has(const RunResult& r, const std::string& text) {
  return r.out.find(text) != std::string::npos || r.err.find(text) != std::string::npos;
}

const char* const kWarning = "Unable to find dynamic linker breakpoint function";

// break main, bt, a breakpoint in a library loaded at start-up, and a
// library loaded later seen at the next stop.
TEST(InterpGdb, StopsWhereItsTwinStops) {
  const std::string late = program("libgdb_late.so");
  const std::vector<std::string> commands = {
      "break main", "break puts", "run", "bt", "continue", "bt 1", "break gdb_target.c:31",
      "continue", "info sharedlibrary"};
  for (const std::string name : {"gdb_target_dynamic", "interp_gdb_target_dynamic"}) {
    const RunResult r = gdb(program(name), commands, {late});
    EXPECT_EQ(r.status, 0) << name << ": " << describe(r);
    EXPECT_TRUE(has(r, "Breakpoint 1, main (argc=2")) << name << ": " << r.out;
    EXPECT_TRUE(has(r, "#0  main (argc=2")) << name << ": " << r.out;
    EXPECT_TRUE(has(r, "Breakpoint 2, ")) << name << ": puts\n" << r.out;
    EXPECT_TRUE(has(r, "Breakpoint 3, main (")) << name << ": " << r.out;
    EXPECT_TRUE(has(r, "libgdb_late.so")) << name << ": " << r.out;
    EXPECT_EQ(has(r, kWarning), name[0] == 'i') << name << ": " << r.err;
  }
}

}  // namespace
}  // namespace hoist_test
