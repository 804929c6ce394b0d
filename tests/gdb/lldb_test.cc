// lldb debugging a program that hoist starts, with hoist's lldb extension
// loaded by "command script import", beside lldb's view of the same
// program started directly: breakpoints before the run or after a stop at
// the entry, a backtrace with files and lines, a breakpoint in a library
// loaded late, on every route, with glibc and with musl; a forked child;
// and a running program attached to, and a core file.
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

const std::string kImport = std::string("command script import ") + HOIST_LLDB_EXTENSION;

// lldb in batch mode: the options, each command, then the program and its
// arguments, if any.
hoist_test::RunResult run_lldb(std::vector<std::string> options,
                               const std::vector<std::string>& commands,
                               const std::vector<std::string>& argv) {
  std::vector<std::string> lldb = {lldb_path(), "--no-lldbinit", "-b"};
  lldb.insert(lldb.end(), options.begin(), options.end());
  for (const std::string& c : commands) lldb.insert(lldb.end(), {"-o", c});
  if (!argv.empty()) lldb.push_back("--");
  lldb.insert(lldb.end(), argv.begin(), argv.end());
  hoist_test::RunOptions run_options;
  run_options.timeout_seconds = 120;
  return hoist_test::run(lldb, run_options);
}

// What lldb shows of the breakpoints set and where the program stopped,
// with the addresses, the
// process's name (hoist's, under hoist) and the breakpoint numbers (the
// extension's come first) taken out.
std::string stops(const std::string& out) {
  static const std::regex line("(^|\n)(\\* thread #[0-9]+.*stop reason = breakpoint|  \\*? *frame #[0-9]+:.*|Process [0-9]+ exited.*|Breakpoint [0-9]+: .*)"),
      address("0x[0-9a-f]+"), name("name = '[^']*'"), number("[bB]reakpoint [0-9]+(\\.[0-9]+)?"),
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
  std::vector<Route> all = {
      {"static-pie", {static_pie, late}, hoisted({static_pie, late})},
      {"PT_INTERP", {dynamic, late}, hoisted({dynamic, late})},
      {"ld.so PROGRAM", {dynamic, late}, hoisted({kLdSo, dynamic, late})},
  };
#ifdef HOIST_GDB_MUSL_TARGET
  all.push_back({"musl PT_INTERP", {HOIST_GDB_MUSL_TARGET, late},
                 hoisted({HOIST_GDB_MUSL_TARGET, late})});
#endif
  return all;
}

struct Case {
  const char* name;
  std::vector<std::string> commands;
  std::vector<std::string> seen;  // in what lldb shows of a direct start
};

const Case kCases[] = {
    {"BreakpointsBeforeTheRun",
     {"breakpoint set -n main", "breakpoint set -n late_answer", "run", "bt", "continue", "bt",
      "continue"},
     {"`main(argc=2, argv=0x?) at gdb_target.c:", "libgdb_late.so`late_answer(value=42) at gdb_late.c:",
      "exited with status = 0"}},
    {"BreakpointAfterAStopAtTheEntry",
     {"process launch --stop-at-entry", "breakpoint set -n doubled", "continue", "bt", "continue"},
     {"`doubled(value=21) at gdb_target.c:", "exited with status = 0"}},
};

class LldbWithExtension : public testing::TestWithParam<Case> {};

TEST_P(LldbWithExtension, ShowsTheProgramAsADirectStartDoes) {
  if (lldb_path().empty()) GTEST_SKIP() << "lldb is not installed";
  const Case& c = GetParam();
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    const auto direct = run_lldb({}, c.commands, route.direct);
    const auto under_hoist = run_lldb({"-o", kImport}, c.commands, route.under_hoist);
    ASSERT_FALSE(direct.timed_out || under_hoist.timed_out);
    const std::string seen = stops(direct.out);
    for (const std::string& s : c.seen) EXPECT_NE(seen.find(s), std::string::npos) << direct.out;
    EXPECT_EQ(stops(under_hoist.out), seen) << under_hoist.out << under_hoist.err;
    for (const char* noise : {"warning: hoist_lldb", "failed to set breakpoint site"}) {
      EXPECT_EQ((under_hoist.out + under_hoist.err).find(noise), std::string::npos)
          << under_hoist.out << under_hoist.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workflows, LldbWithExtension, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

// A child followed at a fork stops in its own code, with its frames.
TEST(LldbWithExtension, FollowsAForkedChild) {
  if (lldb_path().empty()) GTEST_SKIP() << "lldb is not installed";
  const std::vector<std::string> commands = {"settings set target.process.follow-fork-mode child",
                                             "breakpoint set -n in_child", "run", "bt", "continue"};
  for (const char* name : {"gdb_flows_dynamic", "gdb_flows_static"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> argv = {hoist_gdb::flows(name), "fork"};
    const auto direct = run_lldb({}, commands, argv);
    const auto under_hoist = run_lldb({"-o", kImport}, commands, hoisted(argv));
    const std::string seen = stops(direct.out);
    EXPECT_NE(seen.find("`in_child(value=41) at gdb_flows.c:"), std::string::npos) << direct.out;
    EXPECT_EQ(stops(under_hoist.out), seen) << under_hoist.out << under_hoist.err;
  }
}

// lldb -p on a running program, and lldb on a core file of it: the frames
// of the program and of its libraries, with files and lines.
TEST(LldbWithExtension, AttachAndCoreFileShowTheProgramsFrames) {
  if (lldb_path().empty()) GTEST_SKIP() << "lldb is not installed";
  if (!hoist_gdb::have_gdb()) GTEST_SKIP() << "gdb writes the core file";
  const std::string late = hoist_gdb::flows("libgdb_flows_late.so");
  for (const char* name : {"gdb_flows_dynamic", "gdb_flows_static"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> argv = {hoist_gdb::flows(name), "wait", late};
    std::string seen[2][2];  // [hoist][attach, core]
    for (int hoist = 0; hoist < 2; ++hoist) {
      const hoist_gdb::Waiting waiting(hoist ? hoisted(argv) : argv);
      ASSERT_TRUE(waiting.ready());
      std::vector<std::string> load;
      if (hoist) load = {kImport};
      std::vector<std::string> look = load;
      look.push_back("bt");
      const auto attached = run_lldb({"-p", waiting.pid()}, look, {});
      // What lldb says once the extension is there.
      const auto after = [](const std::string& out) { return stops(out.substr(out.find("(lldb) bt"))); };
      seen[hoist][0] = after(attached.out);
      EXPECT_NE(seen[hoist][0].find("`main(argc=3"), std::string::npos) << attached.out << attached.err;
      const hoist_gdb::ScratchFile core("hoist_lldb_core");
      if (hoist_gdb::dump_core(waiting, core.path).empty()) GTEST_SKIP() << "gdb may not attach";
      const auto cored =
          run_lldb({"-c", core.path, hoist ? hoist_test::kHoist : argv[0]}, look, {});
      seen[hoist][1] = after(cored.out);
      EXPECT_NE(seen[hoist][1].find("`main(argc=3"), std::string::npos) << cored.out << cored.err;
    }
    EXPECT_EQ(seen[1][0], seen[0][0]);
    EXPECT_EQ(seen[1][1], seen[0][1]);
  }
}

}  // namespace
