// gdb debugging a program that hoist starts.  gdb takes hoist, the
// process's static executable, as the main program; with hoist's extension
// it must show the program as it does when the kernel starts it, on every
// route.  Without the extension it sees only what a program publishes in
// hoist's _r_debug.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "gdb_support.h"
#include "helpers.h"
#include "hoist_test/paths.h"

namespace {

using hoist_gdb::comparable;
using hoist_gdb::expect_match;
using hoist_gdb::have_gdb;
using hoist_gdb::hoisted;
using hoist_gdb::kLdSo;
using hoist_gdb::library_table;
using hoist_gdb::program;
using hoist_gdb::run_gdb;
using hoist_test::kHoist;

constexpr const char* kTemplate = "--r_debug=0xXXXXXXXXXXXXXXXX";

std::string filled_r_debug() {
  return "--r_debug=0x" + hoist_test::hex16(hoist_test::symbol_value(kHoist, "_r_debug"));
}

const std::vector<std::string>& kExtension = hoist_gdb::extension();

int line_of(const std::string& file, const std::string& text) {
  return hoist_gdb::line_of("programs/" + file, text);
}

// --- one gdb run, three routes ---------------------------------------

// Which files gdb has read symbols from more than once (it should not).
constexpr const char* kLoadedTwice =
    "python import collections, os; "
    "n = collections.Counter(os.path.realpath(o.filename) for o in gdb.objfiles() "
    "if os.path.exists(o.filename)); "
    "print('loaded twice:', sorted(f for f in n if n[f] > 1))";

// What a user does: breakpoints before run, in the program, in libc and in
// a library loaded later; then stepping and looking around in the program.
const std::vector<std::string> kSession = {
    "break main",
    "break puts",
    "break late_answer",
    "run",
    "step",
    "bt",
    "finish",
    "next",
    "info locals",
    "print local * 2",
    "continue",
    "bt 2",
    "continue",
    "bt",
    "info sharedlibrary",
    kLoadedTwice,
    "continue",
};

struct Route {
  const char* name;
  std::vector<std::string> (*hoist_argv)();
  std::vector<std::string> (*direct_argv)();
  bool shared_libc;  // false: puts is the program's own
};

std::vector<std::string> static_pie() {
  return {program("gdb_target_static"), program("libgdb_late.so")};
}
std::vector<std::string> dynamic_pie() {
  return {program("gdb_target_dynamic"), program("libgdb_late.so")};
}

const Route kRoutes[] = {
    {"StaticPie",
     [] {
       auto argv = static_pie();
       argv.insert(argv.begin(), kHoist);
       return argv;
     },
     static_pie, false},
    {"PtInterp",
     [] {
       auto argv = dynamic_pie();
       argv.insert(argv.begin(), kHoist);
       return argv;
     },
     dynamic_pie, true},
    // Compared with the program started directly: gdb started on the
    // dynamic linker itself does not see the program's symbols at all.  An
    // option of the linker's stands between it and the program.
    {"DynamicLinker",
     [] {
       auto argv = dynamic_pie();
       argv.insert(argv.begin(), {kHoist, kLdSo, "--library-path", hoist_test::kProgramsDir});
       return argv;
     },
     dynamic_pie, true},
};

// Each point of the run, as gdb shows it for a direct start.
void expect_transcript(const hoist_test::RunResult& r, bool shared_libc) {
  const std::string target = "gdb_target\\.c:";
  const std::string main_line = std::to_string(line_of("gdb_target.c", "int local = doubled"));
  const std::string puts_line = std::to_string(line_of("gdb_target.c", "puts("));
  expect_match(r.out, "Breakpoint 1, main \\(argc=2, argv=0x[0-9a-f]+\\) at .*" + target + main_line);
  expect_match(r.out, "#0  doubled \\(value=21\\) at .*" + target +
                    std::to_string(line_of("gdb_target.c", "int result")) +
                    "\n#1  0x[0-9a-f]+ in main \\(argc=2, argv=0x[0-9a-f]+\\) at .*" + target +
                    main_line + "\n");
  expect_match(r.out, "Value returned is \\$1 = 42\n");
  expect_match(r.out, "\n" + puts_line + "\t  puts\\(");
  expect_match(r.out, "\nlocal = 42\n");
  expect_match(r.out, "\n\\$2 = 84\n");
  expect_match(r.out, "Breakpoint 2, .*puts");
  expect_match(r.out, "\n#1  0x[0-9a-f]+ in main \\(.*\\) at .*" + target + puts_line + "\n");
  expect_match(r.out, "Breakpoint 3, late_answer \\(value=42\\) at .*gdb_late\\.c:" +
                    std::to_string(line_of("gdb_late.c", "int answer")));
  const std::string table = library_table(r.out);
  expect_match(table, "Yes( \\(\\*\\))? +\\S*/libgdb_late\\.so\n");
  if (shared_libc) expect_match(table, "Yes( \\(\\*\\))? +\\S*/libc\\.so\\.6\n");
  expect_match(r.out, "\nloaded twice: \\[\\]\n");
  expect_match(r.out, "exited normally");
  expect_match(r.out, "gdb_target: late_answer gave 43");
}

class GdbWithExtension : public testing::TestWithParam<Route> {};

TEST_P(GdbWithExtension, ShowsTheProgramAsADirectStartDoes) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const Route& route = GetParam();
  const auto direct = run_gdb({}, kSession, route.direct_argv());
  ASSERT_FALSE(direct.timed_out) << direct.out << direct.err;
  {
    SCOPED_TRACE("started directly");
    expect_transcript(direct, route.shared_libc);
  }
  const auto hoisted = run_gdb(kExtension, kSession, route.hoist_argv());
  ASSERT_FALSE(hoisted.timed_out) << hoisted.out << hoisted.err;
  {
    SCOPED_TRACE("started by hoist");
    expect_transcript(hoisted, route.shared_libc);
  }
  EXPECT_EQ(comparable(hoisted.out), comparable(direct.out));
  EXPECT_EQ(comparable(hoisted.err), comparable(direct.err));
}

INSTANTIATE_TEST_SUITE_P(Routes, GdbWithExtension, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route>& p) {
                           return std::string(p.param.name);
                         });

// The first call of a lazily bound function runs through the dynamic
// linker's resolver; "step" must not stop there.  (Where the library has
// line information, a direct start steps into puts; under hoist the step
// goes over the first call.)
TEST(GdbWithExtension, StepNeverStopsInTheResolver) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  auto argv = dynamic_pie();
  argv.insert(argv.begin(), kHoist);
  const auto r = run_gdb(kExtension, {"break main", "run", "next", "step", "bt 1"}, argv);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  const std::string next_line = std::to_string(line_of("gdb_target.c", "if (argc != 2)"));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n(" + next_line + "\t|#0  .*puts)")))
      << r.out << r.err;
  EXPECT_EQ(r.out.find("_dl_runtime_resolve"), std::string::npos) << r.out << r.err;
}

// A second run starts from nothing: symbols added for the first, at
// addresses that change with address-space randomisation, are gone.
TEST(GdbWithExtension, FollowsASecondRun) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  auto argv = dynamic_pie();
  argv.insert(argv.begin(), kHoist);
  const auto r = run_gdb(kExtension,
                         {"set disable-randomization off", "break main", "break late_answer", "run",
                          "kill", "run", "continue", "bt 1", kLoadedTwice},
                         argv);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_NE(r.out.find("#0  late_answer (value=42)"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("loaded twice: []"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("Cannot insert breakpoint"), std::string::npos) << r.err;
}

// A record that the program published itself (not the dynamic linker's, as
// rdebug_example's is) stays as the program left it: here gdb plays the
// program and changes r_ldbase before the dlopen's events.
TEST(GdbWithExtension, LeavesARecordTheProgramPublished) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const uint64_t ldbase = hoist_test::symbol_value(kHoist, "_r_debug") + 32;
  char set[96], show[96];
  snprintf(set, sizeof set, "set var *(long *)0x%llx = 12345",
           static_cast<unsigned long long>(ldbase));
  snprintf(show, sizeof show, "print *(long *)0x%llx", static_cast<unsigned long long>(ldbase));
  auto argv = dynamic_pie();
  argv.insert(argv.begin(), kHoist);
  const auto r = run_gdb(
      kExtension,
      {"break main", "break late_answer", "run", set, "continue", show, "info sharedlibrary"},
      argv);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_NE(r.out.find("Breakpoint 2, late_answer"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("$1 = 12345\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(library_table(r.out).find("libgdb_late.so"), std::string::npos) << r.out;
}

// --- a program that publishes its libraries itself --------------------------

hoist_test::RunResult run_until_trap(const std::vector<std::string>& options,
                                     const std::vector<std::string>& argv) {
  return run_gdb(options, {"run", "info sharedlibrary"}, argv);
}

struct PublishingRoute {
  const char* name;
  std::vector<std::string> (*argv)();
};

// The example fits hoist's table, so it can be started directly, where hoist
// fills the template; through the dynamic linker the template is not first
// among the program's arguments, so the address comes from hoist's symbols.
const PublishingRoute kPublishingRoutes[] = {
    {"direct",
     [] {
       return std::vector<std::string>{kHoist, HOIST_RDEBUG_EXAMPLE, kTemplate, "--trap"};
     }},
    {"through ld.so",
     [] {
       return std::vector<std::string>{kHoist, kLdSo, HOIST_RDEBUG_EXAMPLE, filled_r_debug(),
                                       "--trap"};
     }},
};

// With or without the extension: gdb without it finds the libraries only in
// the published record; with it the publishing changes nothing.
TEST(GdbThroughRDebug, ListsTheExamplesLibrariesOnEveryRoute) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const auto& options : {std::vector<std::string>{}, kExtension}) {
    for (const PublishingRoute& route : kPublishingRoutes) {
      SCOPED_TRACE(std::string(route.name) + (options.empty() ? "" : ", with the extension"));
      const auto r = run_until_trap(options, route.argv());
      ASSERT_FALSE(r.timed_out) << r.out << r.err;
      EXPECT_NE(r.out.find("rdebug_example: copied r_debug"), std::string::npos) << r.out << r.err;
      EXPECT_NE(r.out.find("SIGTRAP"), std::string::npos) << r.out << r.err;
      const std::string table = library_table(r.out);
      EXPECT_NE(table.find("libc.so.6"), std::string::npos) << r.out << r.err;
      EXPECT_NE(table.find("ld-linux-x86-64.so.2"), std::string::npos) << r.out << r.err;
    }
  }
}

// Without the copy or the extension hoist's record stays empty and gdb sees
// no libraries: what the test above finds comes from the record.
TEST(GdbThroughRDebug, SeesNoLibrariesWhileTheRecordIsEmpty) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const auto r = run_until_trap({}, {kHoist, kLdSo, HOIST_RDEBUG_EXAMPLE, "--trap"});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_NE(r.out.find("nothing copied"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("SIGTRAP"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("No shared libraries loaded"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("libc.so.6"), std::string::npos) << r.out << r.err;
}

// The example must find the filled template, and refuse one hoist left alone.
TEST(GdbThroughRDebug, ExampleNeedsAFilledTemplate) {
  const auto filled = hoist_test::run({kHoist, HOIST_RDEBUG_EXAMPLE, kTemplate});
  EXPECT_EQ(filled.status, 0) << hoist_test::describe(filled) << filled.err;
  char where[32];
  snprintf(where, sizeof where, "to 0x%llx\n",
           static_cast<unsigned long long>(hoist_test::symbol_value(kHoist, "_r_debug")));
  EXPECT_NE(filled.out.find(where), std::string::npos) << filled.out;
  const auto unfilled = hoist_test::run({kHoist, kLdSo, HOIST_RDEBUG_EXAMPLE, kTemplate});
  EXPECT_EQ(unfilled.status, 2) << hoist_test::describe(unfilled);
  EXPECT_NE(unfilled.err.find(std::string(kTemplate) + " was not filled"), std::string::npos)
      << unfilled.err;
}

// --- installed ------------------------------------------------------------

// The install tree holds the header and the extension where the
// documentation says, and gdb loads the extension by itself for the
// installed hoist with the two lines the documentation gives for the
// user's gdb init file.
TEST(InstalledExtension, GdbLoadsItForTheInstalledHoist) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const hoist_test::TempDir dir;
  const std::string prefix = dir.path + "/prefix";
  const auto install =
      hoist_test::run({HOIST_CMAKE_COMMAND, "--install", HOIST_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* file : {"/include/hoist.h", "/share/hoist/hoist-gdb.py"}) {
    EXPECT_EQ(access((prefix + file).c_str(), R_OK), 0) << file;
  }
  const std::string home = dir.path + "/home";
  std::filesystem::create_directories(home + "/.config/gdb");
  std::ofstream(home + "/.config/gdb/gdbinit")
      << "add-auto-load-scripts-directory " << prefix << "/share/gdb/auto-load\n"
      << "add-auto-load-safe-path " << prefix << "/share/gdb/auto-load\n"
      << "set debuginfod enabled off\n";
  auto argv = dynamic_pie();
  argv.insert(argv.begin(), prefix + "/bin/hoist");
  std::vector<std::string> gdb = {hoist_gdb::tool_path("gdb"), "-batch", "-ex", "break main",
                                  "-ex",  "run",  "-ex", "bt 1", "--args"};
  gdb.insert(gdb.end(), argv.begin(), argv.end());
  hoist_test::RunOptions options;
  options.env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  options.timeout_seconds = 120;
  const auto r = hoist_test::run(gdb, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("#0  main \\(argc=2, .*gdb_target\\.c:")))
      << r.out << r.err;
}

}  // namespace
