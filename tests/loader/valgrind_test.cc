// valgrind reads a program's symbols and line tables when it sees an
// executable mapping of the program's file made.  Its reports must name the
// program's own functions under hoist as in a direct start, on the three
// ways in.  The probe (tests/programs/valgrind_probe.c) makes one error in
// decide, called from main.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

// The frames of valgrind's reports that name a function of the probe's
// source, as "FUNCTION (valgrind_probe.c:LINE)" (clang names the file with
// its directory).
std::set<std::string> probe_frames(const std::string& err) {
  std::set<std::string> frames;
  static const std::regex frame(R"((at|by) 0x[0-9A-F]+: (\S+) \((\S*/)?(valgrind_probe\.c:\d+)\))");
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, frame)) frames.insert(m[2].str() + " (" + m[4].str() + ")");
  }
  return frames;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& f : s) out += "  " + f + "\n";
  return out;
}

struct ToolCase {
  const char* name;
  std::vector<std::string> argv;  // as the kernel would start it
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class Valgrind : public testing::TestWithParam<ToolCase> {};

TEST_P(Valgrind, NamesTheProgramsFunctions) {
  const ToolCase& c = GetParam();
  std::vector<std::string> direct = {HOIST_VALGRIND, "-q"};
  direct.insert(direct.end(), c.argv.begin(), c.argv.end());
  std::vector<std::string> hoisted = {HOIST_VALGRIND, "-q", kHoist};
  hoisted.insert(hoisted.end(), c.argv.begin(), c.argv.end());
  RunOptions slow;
  slow.timeout_seconds = 120;
  const RunResult d = run(direct, slow);
  ASSERT_EQ(d.status, 0) << describe(d);
  const std::set<std::string> expected = probe_frames(d.err);
  ASSERT_TRUE(expected.count("decide (valgrind_probe.c:6)") == 1 &&
              expected.count("main (valgrind_probe.c:13)") == 1)
      << joined(expected) << d.err;
  const RunResult h = run(hoisted, slow);
  ASSERT_EQ(h.status, 0) << describe(h);
  EXPECT_EQ(probe_frames(h.err), expected) << h.err;
  // hoist's own image reads as cleanly as the program: no warning of
  // valgrind's about it (its headers out of address order, say).
  EXPECT_EQ(h.err.find("WARNING"), std::string::npos) << h.err;
}

const std::string kPrograms = kProgramsDir;

INSTANTIATE_TEST_SUITE_P(
    Programs, Valgrind,
    testing::Values(ToolCase{"StaticPie", {kPrograms + "/valgrind_probe_static"}},
                    ToolCase{"ThroughInterp", {kPrograms + "/valgrind_probe_dynamic"}},
                    ToolCase{"LdSoAsProgram", {kDynamicLinker, kPrograms + "/valgrind_probe_dynamic"}}),
    [](const testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hoist_test
