// A debugger attached to a program started by hoist: gdb takes hoist, the
// process's static executable, as the main program and finds the shared
// libraries through hoist's _r_debug, once the example has copied its
// dynamic linker's record there.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace {

using hoist_test::kHoist;

constexpr const char* kLdSo = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kTemplate = "--r_debug=0xXXXXXXXXXXXXXXXX";

// gdb's path from PATH, or empty when it is not installed.
std::string gdb_path() {
  std::string path;
  if (FILE* p = popen("command -v gdb 2>/dev/null", "r")) {
    char line[4096];
    if (fgets(line, sizeof line, p) != nullptr) path = line;
    pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

bool have_gdb() { return !gdb_path().empty(); }

std::string filled_r_debug() {
  return "--r_debug=0x" + hoist_test::hex16(hoist_test::symbol_value(kHoist, "_r_debug"));
}

hoist_test::RunResult run_gdb(const std::vector<std::string>& program) {
  std::vector<std::string> argv = {gdb_path(), "-nx", "-batch", "-ex", "run",
                                   "-ex", "info sharedlibrary", "--args"};
  argv.insert(argv.end(), program.begin(), program.end());
  hoist_test::RunOptions options;
  options.timeout_seconds = 120;
  return hoist_test::run(argv, options);
}

// The part of gdb's output after its shared-library table header.
std::string library_table(const std::string& out) {
  const auto at = out.find("Shared Object Library");
  return at == std::string::npos ? std::string() : out.substr(at);
}

struct Route {
  const char* name;
  std::vector<std::string> (*argv)();
};

// The example fits hoist's table, so it can be started directly, where hoist
// fills the template; through the dynamic linker the template is not first
// among the program's arguments, so the address comes from hoist's symbols.
const Route kRoutes[] = {
    {"direct", [] {
       return std::vector<std::string>{kHoist, HOIST_RDEBUG_EXAMPLE, kTemplate, "--trap"};
     }},
    {"through ld.so", [] {
       return std::vector<std::string>{kHoist, kLdSo, HOIST_RDEBUG_EXAMPLE, filled_r_debug(),
                                       "--trap"};
     }},
};

TEST(GdbThroughRDebug, ListsTheExamplesLibrariesOnEveryRoute) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const auto r = run_gdb(route.argv());
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_NE(r.out.find("rdebug_example: copied r_debug"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("SIGTRAP"), std::string::npos) << r.out << r.err;
    const std::string table = library_table(r.out);
    EXPECT_NE(table.find("libc.so.6"), std::string::npos) << r.out << r.err;
    EXPECT_NE(table.find("ld-linux-x86-64.so.2"), std::string::npos) << r.out << r.err;
  }
}

// Without the copy hoist's record stays empty and gdb sees no libraries:
// what the test above finds comes from the record, not from anywhere else.
TEST(GdbThroughRDebug, SeesNoLibrariesWhileTheRecordIsEmpty) {
  if (!have_gdb()) GTEST_SKIP() << "gdb is not installed";
  const auto r = run_gdb({kHoist, kLdSo, HOIST_RDEBUG_EXAMPLE, "--trap"});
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
  EXPECT_NE(unfilled.err.find("unfilled or bad"), std::string::npos) << unfilled.err;
}

}  // namespace
