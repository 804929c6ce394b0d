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

#include "elf_reader.h"
#include "helpers.h"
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
}

const std::string kPrograms = kProgramsDir;

INSTANTIATE_TEST_SUITE_P(
    Programs, Valgrind,
    testing::Values(ToolCase{"StaticPie", {kPrograms + "/valgrind_probe_static"}},
                    ToolCase{"ThroughInterp", {kPrograms + "/valgrind_probe_dynamic"}},
                    ToolCase{"LdSoAsProgram", {kDynamicLinker, kPrograms + "/valgrind_probe_dynamic"}}),
    [](const testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

// hoist clears the rest of a writable segment's last file page itself,
// where the kernel's zeroing is no access at all to valgrind: stored a byte
// at a time, helgrind takes each variable there for four one-byte ones and
// reports a race on it four times over, at size 1.
std::vector<std::string> race_lines(const std::string& err) {
  std::vector<std::string> lines;
  static const std::regex race(R"((Possible data race during \S+ of size \d+)|(ERROR SUMMARY: \d+ errors))");
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, race)) lines.push_back(m[0].str());
  }
  return lines;
}

TEST(Helgrind, ReportsARaceInTheClearedTailAsOnADirectStart) {
  const std::string probe = kPrograms + "/race_probe";
  // The fixture: the racy int lies where hoist clears.
  const ElfImage image = read_elf_image(probe);
  const uint64_t counter = image.symbol("racy_counter")->sym.st_value;
  const Elf64_Phdr* data = nullptr;
  for (const Elf64_Phdr& ph : image.phdrs) {
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) data = &ph;
  }
  ASSERT_NE(data, nullptr);
  const uint64_t file_end = data->p_vaddr + data->p_filesz;
  ASSERT_TRUE(counter >= file_end && counter < page_up(file_end)) << "racy_counter at " << hex(counter);

  RunOptions slow;
  slow.timeout_seconds = 120;
  const RunResult d = run({HOIST_VALGRIND, "--tool=helgrind", probe}, slow);
  ASSERT_EQ(d.status, 0) << describe(d);
  const std::vector<std::string> expected = race_lines(d.err);
  ASSERT_EQ(expected.size(), 3u) << d.err;
  const RunResult h = run({HOIST_VALGRIND, "--tool=helgrind", kHoist, probe}, slow);
  ASSERT_EQ(h.status, 0) << describe(h);
  EXPECT_EQ(race_lines(h.err), expected) << h.err;
}

}  // namespace
}  // namespace hoist_test
