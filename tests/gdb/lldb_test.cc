// lldb debugging a program that hoist starts, with hoist's lldb extension
// loaded by "command script import", beside lldb's view of the same
// program started directly: breakpoints before the run, a backtrace with
// files and lines, a breakpoint in a library loaded late, on every route.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "gdb_support.h"
#include "hoist_test/paths.h"

namespace {

using hoist_gdb::hoisted;
using hoist_gdb::kLdSo;
using hoist_gdb::program;
using hoist_gdb::tool_path;

// Debian 12's lldb-16 (its lldb-14 cannot import its own Python module).
std::string lldb_path() {
  const std::string versioned = tool_path("lldb-16");
  return versioned.empty() ? tool_path("lldb") : versioned;
}

hoist_test::RunResult run_lldb(bool with_extension, const std::vector<std::string>& commands,
                               const std::vector<std::string>& argv) {
  std::vector<std::string> lldb = {lldb_path(), "--no-lldbinit", "-b"};
  if (with_extension) {
    lldb.insert(lldb.end(), {"-o", std::string("command script import ") + HOIST_LLDB_EXTENSION});
  }
  for (const std::string& c : commands) lldb.insert(lldb.end(), {"-o", c});
  lldb.push_back("--");
  lldb.insert(lldb.end(), argv.begin(), argv.end());
  hoist_test::RunOptions options;
  options.timeout_seconds = 120;
  return hoist_test::run(lldb, options);
}

// What lldb shows of where the program stopped, with the addresses, the
// process's name (hoist's, under hoist) and the breakpoint numbers (the
// extension's come first) taken out.
std::string stops(const std::string& out) {
  static const std::regex line("(^|\n)(\\* thread #[0-9]+.*stop reason = breakpoint|  \\*? *frame #[0-9]+:.*|Process [0-9]+ exited.*)"),
      address("0x[0-9a-f]+"), name("name = '[^']*'"), number("breakpoint [0-9]+\\.[0-9]+"),
      process("Process [0-9]+");
  std::string found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    found += (*it)[2].str() + "\n";
  }
  found = std::regex_replace(found, address, "0x?");
  found = std::regex_replace(found, name, "name = '?'");
  found = std::regex_replace(found, number, "breakpoint N");
  return std::regex_replace(found, process, "Process N");
}

struct Route {
  const char* name;
  std::vector<std::string> direct, under_hoist;
};

std::vector<Route> routes() {
  const std::string late = program("libgdb_late.so");
  const std::string dynamic = program("gdb_target_dynamic");
  const std::string static_pie = program("gdb_target_static");
  return {
      {"static-pie", {static_pie, late}, hoisted({static_pie, late})},
      {"PT_INTERP", {dynamic, late}, hoisted({dynamic, late})},
      {"ld.so PROGRAM", {dynamic, late}, hoisted({kLdSo, dynamic, late})},
  };
}

TEST(LldbWithExtension, ShowsTheProgramAsADirectStartDoes) {
  if (lldb_path().empty()) GTEST_SKIP() << "lldb is not installed";
  const std::vector<std::string> commands = {"breakpoint set -n main",
                                             "breakpoint set -n late_answer", "run", "bt",
                                             "continue", "bt", "continue"};
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    const auto direct = run_lldb(false, commands, route.direct);
    const auto under_hoist = run_lldb(true, commands, route.under_hoist);
    ASSERT_FALSE(direct.timed_out || under_hoist.timed_out);
    const std::string seen = stops(direct.out);
    EXPECT_NE(seen.find("`main(argc=2, argv=0x?) at gdb_target.c:"), std::string::npos)
        << direct.out << direct.err;
    EXPECT_NE(seen.find("libgdb_late.so`late_answer(value=42) at gdb_late.c:"), std::string::npos)
        << direct.out;
    EXPECT_NE(seen.find("exited with status = 0"), std::string::npos) << direct.out;
    EXPECT_EQ(stops(under_hoist.out), seen) << under_hoist.out << under_hoist.err;
    EXPECT_EQ(under_hoist.err.find("hoist_lldb"), std::string::npos) << under_hoist.err;
  }
}

}  // namespace
