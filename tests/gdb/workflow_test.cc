// What a runtime developer does in gdb beyond break, run and bt, each tried
// on a direct start and under hoist with the same commands: forks and
// exec, threads, library events, scripts, the first instruction, attach
// and core files.  Each test compares what matters for its workflow.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "gdb_support.h"
#include "hoist_test/paths.h"

namespace {

using hoist_gdb::comparable;
using hoist_gdb::expect_match;
using hoist_gdb::extension;
using hoist_gdb::flows;
using hoist_gdb::have_gdb;
using hoist_gdb::hoisted;
using hoist_gdb::kLdSo;
using hoist_gdb::library_table;
using hoist_gdb::run_gdb;

const std::string kLate = flows("libgdb_flows_late.so");

// The three routes of the workflows' program: as gdb is started for a
// direct start and under hoist.  Through ld.so the direct start compared
// is the kernel's through the program's PT_INTERP (gdb started on ld.so
// itself follows neither forks nor breakpoints in the program), except
// where ld.so's own doings are compared (ld_so_itself): its library events
// and its first instruction.
struct Route {
  const char* name;
  std::vector<std::string> direct;
  std::vector<std::string> under_hoist;
};

std::vector<Route> routes(const std::vector<std::string>& args, bool ld_so_itself = false) {
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  const std::string dynamic = flows("gdb_flows_dynamic"), static_pie = flows("gdb_flows_static");
  return {
      {"static-pie", with({static_pie}), hoisted(with({static_pie}))},
      {"PT_INTERP", with({dynamic}), hoisted(with({dynamic}))},
      {"ld.so PROGRAM", ld_so_itself ? with({kLdSo, dynamic}) : with({dynamic}),
       hoisted(with({kLdSo, dynamic}))},
  };
}

// Runs the same commands on both starts of a route.
struct Pair {
  hoist_test::RunResult direct, under_hoist;
};

Pair run_both(const Route& route, const std::vector<std::string>& commands) {
  Pair p{run_gdb(extension(), commands, route.direct),
         run_gdb(extension(), commands, route.under_hoist)};
  EXPECT_FALSE(p.direct.timed_out) << p.direct.out << p.direct.err;
  EXPECT_FALSE(p.under_hoist.timed_out) << p.under_hoist.out << p.under_hoist.err;
  return p;
}

// Lines of out that match pattern, in order.
std::string lines_matching(const std::string& out, const std::string& pattern) {
  const std::regex re(pattern);
  std::string found;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (std::regex_search(line, re)) found += line + "\n";
    at = end + 1;
  }
  // The kernel names the process after the file it executed: hoist.  The
  // dynamic linker started by the kernel names itself by the real path of
  // the file executed, started by hoist by PT_INTERP's path.
  static const std::regex thread_name("(Thread [0-9.]+) \"[^\"]*\""), usr("/usr/lib64/");
  return comparable(
      std::regex_replace(std::regex_replace(found, thread_name, "$1 \"NAME\""), usr, "/lib64/"));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// --- forks and exec -----------------------------------------------------------

struct ForkCase {
  const char* name;
  std::vector<std::string> commands;
  const char* what_matters;  // the lines compared
};

const ForkCase kForkCases[] = {
    {"FollowTheChild",
     {"set follow-fork-mode child", "break in_child", "run", "bt", "continue"},
     "Breakpoint 1(\\.[0-9])?, in_child|^#[0-9]"},
    // The parent is held at the fork: both inferiors are there, each with
    // its own frames, and the child's thread-local variable is read
    // through libthread_db.
    {"KeepBoth",
     {"set detach-on-fork off", "set follow-fork-mode child", "break in_child", "run", "bt",
      "print per_thread", "inferior 1", "bt -frame-arguments none 3", "set schedule-multiple on",
      "continue", "continue"},
     "Breakpoint 1(\\.[0-9])?, in_child|^#[0-9]|^\\$1 = |Cannot find thread-local"},
    {"FollowTheParent",
     {"break in_child", "break main", "run", "continue"},
     "Breakpoint [0-9], "},
};

class Forks : public testing::TestWithParam<ForkCase> {};

TEST_P(Forks, FollowAsADirectStartDoes) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : routes({"fork"})) {
    SCOPED_TRACE(route.name);
    const Pair p = run_both(route, GetParam().commands);
    const std::string direct = lines_matching(p.direct.out, GetParam().what_matters);
    EXPECT_NE(direct.find("Breakpoint"), std::string::npos) << p.direct.out;
    EXPECT_EQ(lines_matching(p.under_hoist.out, GetParam().what_matters), direct)
        << p.under_hoist.out << p.under_hoist.err;
    // Each process ends as it does directly (in an order that varies, and
    // with the program's output in between).
    EXPECT_EQ(count(p.under_hoist.out, "exited normally"), count(p.direct.out, "exited normally"))
        << p.under_hoist.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Workflows, Forks, testing::ValuesIn(kForkCases),
                         [](const testing::TestParamInfo<ForkCase>& p) {
                           return std::string(p.param.name);
                         });

// The child execs a program, under hoist through hoist again (as a
// sandbox does) or not: gdb follows it into the new program's own symbols,
// into a new inferior too (follow-exec-mode new), where hoist's hand-off
// breakpoint has no place, and reports the exec where asked.
struct ExecCase {
  const char* name;
  bool through_hoist;
  std::vector<std::string> commands;
};

const ExecCase kExecCases[] = {
    {"ThroughHoistAgain", true,
     {"set follow-fork-mode child", "break late_answer", "run", "bt", "info sharedlibrary",
      "continue"}},
    {"NewInferiorThroughHoistAgain", true,
     {"set follow-fork-mode child", "set follow-exec-mode new", "break late_answer", "run", "bt",
      "continue"}},
    {"NewInferiorCatchExec", false,
     {"set follow-fork-mode child", "set follow-exec-mode new", "catch exec", "break late_answer",
      "run", "bt 1", "continue", "bt 1", "continue"}},
};

class Exec : public testing::TestWithParam<ExecCase> {};

TEST_P(Exec, FollowsTheChildAsADirectStartDoes) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const ExecCase& c = GetParam();
  const std::vector<std::string> target = {hoist_gdb::program("gdb_target_dynamic"),
                                           hoist_gdb::program("libgdb_late.so")};
  std::vector<std::string> direct = {flows("gdb_flows_dynamic"), "fork"};
  direct.insert(direct.end(), target.begin(), target.end());
  std::vector<std::string> under_hoist = hoisted({flows("gdb_flows_dynamic"), "fork"});
  const auto again = c.through_hoist ? hoisted(target) : target;
  under_hoist.insert(under_hoist.end(), again.begin(), again.end());
  const Pair p{run_gdb(extension(), c.commands, direct),
               run_gdb(extension(), c.commands, under_hoist)};
  const std::string matters =
      "Breakpoint [0-9], late_answer|Catchpoint [0-9] \\(exec|^#[0-9]|exited normally|Cannot";
  const std::string seen = lines_matching(p.direct.out + p.direct.err, matters);
  EXPECT_NE(seen.find("late_answer (value=42) at"), std::string::npos) << p.direct.out;
  EXPECT_EQ(lines_matching(p.under_hoist.out + p.under_hoist.err, matters), seen)
      << p.under_hoist.out << p.under_hoist.err;
  EXPECT_EQ(comparable(library_table(p.under_hoist.out)).substr(0, 200),
            comparable(library_table(p.direct.out)).substr(0, 200));
}

INSTANTIATE_TEST_SUITE_P(Workflows, Exec, testing::ValuesIn(kExecCases),
                         [](const testing::TestParamInfo<ExecCase>& p) {
                           return std::string(p.param.name);
                         });

// --- library events -------------------------------------------------------------

struct EventCase {
  const char* name;
  std::vector<std::string> commands;
};

const EventCase kEventCases[] = {
    // The library's own function named as the linker's event function is
    // no event.
    {"StopOnSolibEvents",
     {"set stop-on-solib-events 1", "run", "continue", "continue", "info sharedlibrary",
      "continue", "continue", "continue", "continue", "continue"}},
    {"CatchLoad", {"catch load", "run", "bt 1", "continue", "continue", "continue"}},
    {"CatchLoadMatching", {"catch load flows_late", "run", "bt 1", "continue", "continue"}},
    {"CatchUnload", {"catch unload", "run", "bt 2", "continue", "continue"}},
    {"TemporaryCatch", {"tcatch load flows_late", "run", "info breakpoints", "continue"}},
};

class LibraryEvents : public testing::TestWithParam<EventCase> {};

// gdb stops where and as often as for a direct start, and says the same.
TEST_P(LibraryEvents, StopAsADirectStartDoes) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : routes({"library", kLate}, true)) {
    SCOPED_TRACE(route.name);
    const Pair p = run_both(route, GetParam().commands);
    const std::string matters =
        "Stopped due to|Inferior (un)?loaded|Catchpoint|^#[0-9]|^[0-9]+ +catchpoint|exited|"
        "Shared Object Library|^0x";
    const std::string direct = lines_matching(p.direct.out, matters);
    EXPECT_NE(direct.find("exited normally"), std::string::npos) << p.direct.out;
    EXPECT_EQ(lines_matching(p.under_hoist.out, matters), direct)
        << p.under_hoist.out << p.under_hoist.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Workflows, LibraryEvents, testing::ValuesIn(kEventCases),
                         [](const testing::TestParamInfo<EventCase>& p) {
                           return std::string(p.param.name);
                         });

// --- scripts ---------------------------------------------------------------------

// What a script, a CI job or an IDE sends, with no prompt in between:
// -ex commands and a -x command file alike.
struct ScriptCase {
  const char* name;
  std::vector<std::string> commands;
  // gdb started on the program (direct) or on hoist (under hoist) with
  // no arguments, when set: the commands then name the program.
  bool started_alone;
};

const std::string kTargetDir = hoist_test::kProgramsDir;

const ScriptCase kScriptCases[] = {
    {"SecondRun", {"break main", "run", "run", "bt 1", "kill", "run", "bt 1"}, false},
    {"SecondStart", {"start", "next", "start", "bt 1"}, false},
    {"ArgsAfterStart",
     {"set args PROGRAM " + hoist_gdb::program("libgdb_late.so"), "break main", "run", "bt 1"},
     true},
    {"Cwd",
     {"set cwd " + kTargetDir, "set args PROGRAM " + hoist_gdb::program("libgdb_late.so"),
      "break main", "run", "bt 1", "break late_answer", "continue", "info sharedlibrary"},
     true},
};

class Scripts : public testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, KeepThePrograms) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const ScriptCase& c = GetParam();
  const std::string target = hoist_gdb::program("gdb_target_dynamic");
  const std::string late = hoist_gdb::program("libgdb_late.so");
  // Directly the program needs no name among the arguments: gdb has it.
  auto commands_for = [&](bool under_hoist) {
    std::vector<std::string> out;
    for (std::string command : c.commands) {
      const auto at = command.find("PROGRAM ");
      if (at != std::string::npos) {
        command.replace(at, 8, under_hoist ? (std::string(c.name) == "Cwd" ? "gdb_target_dynamic "
                                                                           : target + " ")
                                           : "");
      }
      out.push_back(command);
    }
    return out;
  };
  const std::vector<std::string> direct_argv =
      c.started_alone ? std::vector<std::string>{target} : std::vector<std::string>{target, late};
  const std::vector<std::string> hoist_argv =
      c.started_alone ? hoisted({}) : hoisted({target, late});
  const std::string matters = "reakpoint [0-9]+, |^#[0-9]|Shared Object|libgdb_late|\"main\" not defined";
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "-x FILE" : "-ex");
    std::string expected;
    for (bool under_hoist : {false, true}) {
      const auto commands = commands_for(under_hoist);
      hoist_test::RunResult r;
      const auto& argv = under_hoist ? hoist_argv : direct_argv;
      if (from_file) {
        const hoist_gdb::ScratchFile file(std::string("hoist_gdb_script_") + c.name);
        std::ofstream script(file.path);
        for (const std::string& command : commands) script << command << "\n";
        script.close();
        auto options = extension();
        options.insert(options.end(), {"-x", file.path});
        r = run_gdb(options, {}, argv);
      } else {
        r = run_gdb(extension(), commands, argv);
      }
      ASSERT_FALSE(r.timed_out) << r.out << r.err;
      const std::string seen = lines_matching(r.out + r.err, matters);
      EXPECT_EQ(seen.find("not defined"), std::string::npos) << r.out << r.err;
      if (!under_hoist) {
        EXPECT_NE(seen.find("reakpoint"), std::string::npos) << r.out << r.err;
        expected = seen;
      } else {
        EXPECT_EQ(seen, expected) << r.out << r.err;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workflows, Scripts, testing::ValuesIn(kScriptCases),
                         [](const testing::TestParamInfo<ScriptCase>& p) {
                           return std::string(p.param.name);
                         });

// The same typed at gdb's prompt, where the extension also acts before
// each prompt: gdb started on hoist alone, the program named, run twice.
TEST(Scripts, TypedAtThePrompt) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const std::string target = hoist_gdb::program("gdb_target_dynamic");
  const std::string late = hoist_gdb::program("libgdb_late.so");
  std::string seen[2];
  for (int hoist = 0; hoist < 2; ++hoist) {
    const std::vector<std::string> commands = {
        "set args " + (hoist ? target + " " : std::string()) + late, "break main",
        "break late_answer", "run", "bt 1", "run", "continue", "bt 2", "info sharedlibrary"};
    const auto r = hoist_gdb::run_gdb_on_terminal(extension(), commands,
                                                  hoist ? hoisted({}) : std::vector{target});
    ASSERT_FALSE(r.timed_out) << r.out;
    seen[hoist] = lines_matching(r.out, "^Breakpoint [0-9], |^#[0-9]|Shared Object|^0x.*/|not defined");
    EXPECT_NE(seen[hoist].find("Breakpoint 2, late_answer"), std::string::npos) << r.out;
  }
  EXPECT_EQ(seen[1], seen[0]);
}

// A breakpoint set before the run in a function of a static-pie's libc
// (the program's own copy) lands in the program once it is loaded, never
// at an address of hoist's own image.
TEST(Scripts, BreakpointBeforeTheRunInAStaticPiesLibc) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const Route route = routes({"library", kLate})[0];
  const Pair p = run_both(route, {"break __cxa_atexit", "run", "bt 1", "continue"});
  const std::string matters = "Breakpoint 1, |^#0|exited|signal";
  const std::string direct = lines_matching(p.direct.out, matters);
  EXPECT_NE(direct.find("exited normally"), std::string::npos) << p.direct.out;
  EXPECT_EQ(lines_matching(p.under_hoist.out, matters), direct)
      << p.under_hoist.out << p.under_hoist.err;
}

// --- the first instruction --------------------------------------------------------

// starti stops at hoist's _start; the documented way on to the first
// instruction of PROGRAM (or of its interpreter) stops where a direct
// starti does, with the same start-up record on the stack.
TEST(FirstInstruction, StartiThenTheHandOff) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const std::vector<std::string> look = {"x/i $pc", "print *(long *)$sp",
                                         "x/s *(char **)($sp + 8)"};
  for (const Route& route : routes({"library", kLate}, true)) {
    SCOPED_TRACE(route.name);
    std::vector<std::string> direct = {"starti"}, under_hoist = {"starti", "tbreak *hand_off",
                                                                  "continue", "stepi"};
    direct.insert(direct.end(), look.begin(), look.end());
    under_hoist.insert(under_hoist.end(), look.begin(), look.end());
    const auto d = run_gdb(extension(), direct, route.direct);
    const auto h = run_gdb(extension(), under_hoist, route.under_hoist);
    const std::string matters = "^=> |^\\$[0-9]|^0x[0-9a-f]+:";
    const std::string seen = lines_matching(d.out, matters);
    EXPECT_NE(seen.find("<_start>"), std::string::npos) << d.out << d.err;
    EXPECT_EQ(lines_matching(h.out, matters), seen) << h.out << h.err;
  }
}

// --- hoist's text taken by the program -------------------------------------------

// Once hoist has jumped, its text is the program's to take (an emulator's
// guest linked at 0x10000 needs that range).  The program maps fresh,
// non-executable pages over it, fills them and stops at a breakpoint: gdb
// writes nothing there, neither its breakpoint at hand_off nor the
// instruction it steps over a breakpoint with, and a second run still
// finds the hand-off.
TEST(HoistsText, StaysThePrograms) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const auto [start, end] = hoist_test::hoist_text();
  const uint64_t page = 0x1000;
  const std::vector<std::string> range = {std::to_string(start & ~(page - 1)),
                                          std::to_string((end + page - 1) & ~(page - 1))};
  for (const Route& route : routes({"cover", range[0], range[1]})) {
    SCOPED_TRACE(route.name);
    const Pair p = run_both(route, {"break checkpoint", "run", "continue", "run", "continue"});
    const std::string matters = "Breakpoint 1, |gdb_flows: |exited|signal";
    const std::string direct = lines_matching(p.direct.out + p.direct.err, matters);
    EXPECT_EQ(count(direct, "intact\n"), 2u) << p.direct.out << p.direct.err;
    EXPECT_EQ(lines_matching(p.under_hoist.out + p.under_hoist.err, matters), direct)
        << p.under_hoist.out << p.under_hoist.err;
  }
}

// --- threads ------------------------------------------------------------------------

// gdb names the threads as libthread_db reads them, and reads a thread's
// own variables.
TEST(Threads, NamedAndWithTheirOwnVariables) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : routes({"threads"})) {
    SCOPED_TRACE(route.name);
    const Pair p = run_both(route, {"break in_thread", "run", "print per_thread", "info threads",
                                    "next", "print per_thread", "continue"});
    const std::string matters = "^\\$[0-9]|libthread_db enabled|warning|^\\*? +[0-9]+ +Thread 0x";
    std::string seen[2];
    for (int hoist = 0; hoist < 2; ++hoist) {
      const auto& r = hoist ? p.under_hoist : p.direct;
      // Of the rows of "info threads" what names the thread (without the
      // process's name, which is hoist's, and the frames, which race).
      static const std::regex row("(\\*? +[0-9]+ +Thread 0x).*");
      seen[hoist] = std::regex_replace(lines_matching(r.out + r.err, matters), row, "$1");
    }
    EXPECT_NE(seen[0].find("$1 = 7\n"), std::string::npos) << p.direct.out;
    EXPECT_NE(seen[0].find("$2 = 99\n"), std::string::npos) << p.direct.out;
    EXPECT_EQ(seen[1], seen[0]) << p.under_hoist.out << p.under_hoist.err;
  }
}

// --- what the user set, and where the program lies -----------------------------

// While a process is past its hand-off gdb steps over breakpoints in place;
// the user's own setting comes back once none is.
TEST(UsersSettings, DisplacedSteppingComesBack) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const auto r = run_gdb(extension(),
                         {"set displaced-stepping on", "break main", "run",
                          "show displaced-stepping", "continue", "show displaced-stepping"},
                         hoisted({hoist_gdb::program("gdb_target_dynamic"),
                                  hoist_gdb::program("libgdb_late.so")}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  const auto off = r.out.find("step over breakpoints is off.");
  const auto ended = r.out.find("exited normally", off == std::string::npos ? 0 : off);
  EXPECT_NE(off, std::string::npos) << r.out;
  EXPECT_NE(ended, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step over breakpoints is on.", ended), std::string::npos) << r.out;
}

// A user's own "set hookpost-args" stays the user's, with one warning.
TEST(UsersSettings, TheUsersOwnHookIsKept) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const hoist_gdb::ScratchFile hook("hoist_gdb_user_hook");
  std::ofstream(hook.path) << "define set hookpost-args\necho the user's hook\\n\nend\n";
  std::vector<std::string> options = {"-x", hook.path};
  options.insert(options.end(), extension().begin(), extension().end());
  const auto r = run_gdb(options, {"set args " + hoist_gdb::program("gdb_target_dynamic") + " x"},
                         hoisted({}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(count(r.out, "the user's hook\n"), 1u) << r.out << r.err;
  EXPECT_EQ(count(r.err, "warning: hoist-gdb: set hookpost-args is the user's own"), 1u) << r.err;
}

// PROGRAM's path holds a blank: its symbols are read all the same.
TEST(UsersSettings, AProgramPathWithABlank) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const hoist_test::TempDir dir;
  const std::string blank = dir.path + "/with blank";
  std::filesystem::create_directory(blank);
  std::filesystem::copy_file(hoist_gdb::program("gdb_target_dynamic"), blank + "/target");
  std::filesystem::permissions(blank + "/target", std::filesystem::perms::owner_all);
  const std::vector<std::string> commands = {"break main", "run", "bt 1"};
  const std::vector<std::string> argv = {blank + "/target", hoist_gdb::program("libgdb_late.so")};
  const Pair p{run_gdb(extension(), commands, argv), run_gdb(extension(), commands, hoisted(argv))};
  const std::string seen = lines_matching(p.direct.out, "^Breakpoint 1, |^#0");
  EXPECT_NE(seen.find("Breakpoint 1, main ("), std::string::npos) << p.direct.out;
  EXPECT_EQ(lines_matching(p.under_hoist.out, "^Breakpoint 1, |^#0"), seen)
      << p.under_hoist.out << p.under_hoist.err;
}

// A batch run that ends stopped in a program without debug information
// ends with gdb's own lines only.
TEST(UsersSettings, ABatchRunEndsQuietly) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const auto r = run_gdb(extension(), {"break main", "run"},
                         hoisted({hoist_gdb::program("static_probe")}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_NE(r.out.find("Breakpoint 1, "), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("hoist-gdb"), std::string::npos) << r.err;
}

// --- a stripped hoist ---------------------------------------------------------------

// The extension needs hoist's symbol table; without it, it says so once.
TEST(StrippedHoist, OneWarningSaysWhatIsMissing) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const hoist_gdb::ScratchFile stripped("hoist_stripped");
  const auto strip = hoist_test::run({"/usr/bin/strip", "-o", stripped.path, hoist_test::kHoist});
  ASSERT_EQ(strip.status, 0) << strip.err;
  const auto r = run_gdb(extension(), {"break main", "run"},
                         {stripped.path, hoist_gdb::program("gdb_target_dynamic")});
  EXPECT_EQ(count(r.err, "warning: hoist-gdb:"), 1u) << r.err;
  expect_match(r.err, "warning: hoist-gdb: .* without its symbol table .*hand_off, _r_debug, do_load");
}

// --- gdbserver -------------------------------------------------------------------

// gdb with the extension, connected to gdbserver (over a pipe here, as over
// a port) that starts hoist: breakpoints set before the program runs, in
// it and pending in a library, its frames and its libraries, as for
// gdbserver starting the program directly.
TEST(GdbServer, ShowsTheProgramAsADirectStartDoes) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const std::string server = hoist_gdb::tool_path("gdbserver");
  if (server.empty()) GTEST_SKIP() << "gdbserver is not installed";
  const std::vector<std::string> commands = {"break doubled", "break late_answer", "continue",
                                             "continue", "bt", "info sharedlibrary", "continue"};
  const std::string matters =
      "^Breakpoint [0-9], |^#[0-9]|^0x.*(libgdb_late|libc\\.so)|exited normally";
  const std::vector<std::string> program = {hoist_gdb::program("gdb_target_dynamic"),
                                            hoist_gdb::program("libgdb_late.so")};
  const std::vector<std::string> static_pie = {hoist_gdb::program("gdb_target_static"),
                                               hoist_gdb::program("libgdb_late.so")};
  std::vector<std::string> through_linker = program;
  through_linker.insert(through_linker.begin(), kLdSo);
  const std::vector<Route> routes = {{"static-pie", static_pie, hoisted(static_pie)},
                                     {"PT_INTERP", program, hoisted(program)},
                                     {"ld.so PROGRAM", program, hoisted(through_linker)}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    std::string seen[2];
    for (int hoist = 0; hoist < 2; ++hoist) {
      const auto& argv = hoist ? route.under_hoist : route.direct;
      std::string remote = "target remote | exec " + server + " -";
      for (const std::string& a : argv) remote += " " + a;
      std::vector<std::string> all = {remote};
      all.insert(all.end(), commands.begin(), commands.end());
      auto options = extension();
      options.push_back(argv[0]);
      const auto r = run_gdb(options, all, {});
      ASSERT_FALSE(r.timed_out) << r.out << r.err;
      seen[hoist] = lines_matching(r.out, matters);
      EXPECT_NE(seen[hoist].find("Breakpoint 1, doubled (value=21)"), std::string::npos)
          << r.out << r.err;
      EXPECT_NE(seen[hoist].find("Breakpoint 2, late_answer (value=42)"), std::string::npos)
          << r.out << r.err;
    }
    EXPECT_EQ(seen[1], seen[0]);
  }
}

// --- attach and core files -------------------------------------------------------

// What a look at a stopped process shows: its frames and its libraries
// (after what gdb printed before the extension was loaded).
const std::vector<std::string> kLook = {"echo looking\\n", "bt", "info sharedlibrary"};
const std::string kLookMatters = "^#[0-9]|Shared Object Library|^0x.*/";

std::string looked(const std::string& out) {
  const auto at = out.find("looking\n");
  return lines_matching(at == std::string::npos ? out : out.substr(at), kLookMatters);
}

// The extension loaded after the attach (-x) or before it (as auto-load
// loads it, with hoist's image).
const std::vector<std::vector<std::string>> kLoadOrders = {
    {"-x", HOIST_GDB_EXTENSION}, {"-iex", std::string("source ") + HOIST_GDB_EXTENSION}};

// gdb -p on a running program shows its frames, with file and line, and
// its libraries, as for a program the kernel started.
TEST(Attach, ShowsTheProgramsFramesAndLibraries) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : routes({"wait", kLate})) {
    for (const auto& load : kLoadOrders) {
      SCOPED_TRACE(std::string(route.name) + ", " + load[0]);
      std::string seen[2];
      for (int hoist = 0; hoist < 2; ++hoist) {
        const hoist_gdb::Waiting program(hoist ? route.under_hoist : route.direct);
        ASSERT_TRUE(program.ready());
        auto options = load;
        options.insert(options.end(), {"-p", program.pid()});
        const auto r = run_gdb(options, kLook, {});
        if (r.err.find("ptrace: Operation not permitted") != std::string::npos) {
          GTEST_SKIP() << "this user may not attach to its own child";
        }
        seen[hoist] = looked(r.out);
        EXPECT_NE(seen[hoist].find("in late_wait () at "), std::string::npos) << r.out << r.err;
        // Loaded first, the extension names the frame gdb shows on attaching.
        if (load[0] == "-iex") {
          EXPECT_EQ(r.out.substr(0, r.out.find("looking\n")).find("?? ()"), std::string::npos)
              << r.out;
        }
      }
      EXPECT_EQ(seen[1], seen[0]);
    }
  }
}

// A core file of the program (written here by gdb from a process whose
// record in hoist is empty, as the kernel writes one) shows the same
// frames, with the extension loaded after the core file (-x) or before it
// (as auto-load loads it, with hoist's image).  gdb lists the libraries
// only where the saved auxiliary vector, which hoist makes PROGRAM's, leads
// it to the linker's record (a dynamic PIE through its PT_INTERP); else it
// reads hoist's record, empty in a core file, which cannot be written to.
TEST(CoreFile, ShowsTheProgramsFramesAndLibraries) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : routes({"wait", kLate})) {
    for (const auto& load : kLoadOrders) {
      SCOPED_TRACE(std::string(route.name) + ", " + load[0]);
      std::string seen[2];
      for (int hoist = 0; hoist < 2; ++hoist) {
        const auto& argv = hoist ? route.under_hoist : route.direct;
        const hoist_gdb::ScratchFile core("hoist_gdb_core");
        {
          const hoist_gdb::Waiting program(argv);
          ASSERT_TRUE(program.ready());
          const auto dump =
              run_gdb({"-p", program.pid()}, {"generate-core-file " + core.path}, {});
          if (dump.err.find("ptrace: Operation not permitted") != std::string::npos) {
            GTEST_SKIP() << "this user may not attach to its own child";
          }
          ASSERT_NE(dump.out.find("Saved corefile"), std::string::npos) << dump.out << dump.err;
        }
        auto options = load;
        options.insert(options.end(), {argv[0], core.path});
        const auto r = run_gdb(options, kLook, {});
        seen[hoist] = std::string(route.name) == "PT_INTERP" ? looked(r.out)
                                                             : lines_matching(looked(r.out), "^#");
        if (load[0] == "-iex") {
          EXPECT_EQ(r.out.substr(0, r.out.find("looking\n")).find("?? ()"), std::string::npos)
              << r.out;
        }
        EXPECT_NE(seen[hoist].find("in late_wait () at "), std::string::npos) << r.out << r.err;
        EXPECT_NE(seen[hoist].find("in main ("), std::string::npos) << r.out << r.err;
      }
      EXPECT_EQ(seen[1], seen[0]);
    }
  }
}

}  // namespace
