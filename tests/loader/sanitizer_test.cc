// A sanitizer's report of a program started under hoist.  The sanitizer
// names the program's module after /proc/PID/exe, which stays hoist's on
// this way in, so its symbolizer looks the program's offsets up in hoist's
// file: none of them may come back named after one of hoist's symbols.
// The frames keep the program's offsets and build ID, for a symbolizer
// given the program itself.  (Names by the program's own symbols, and the
// suppressions that match them, need /proc/PID/exe to be the program:
// hoist(1) says so.)
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

struct Frame {
  std::string name;    // "" when the symbolizer named none
  std::string offset;  // "+0x..." within its module, "" when not shown
};

// The frames of the first report in a sanitizer's output.
std::vector<Frame> frames_of(const std::string& report) {
  static const std::regex frame(R"(#\d+ 0x[0-9a-f]+ (?:in (\S+) )?(?:.*\(\S*?(\+0x[0-9a-f]+)\))?)");
  std::vector<Frame> frames;
  for (std::sregex_iterator i(report.begin(), report.end(), frame), end; i != end; ++i) {
    frames.push_back({(*i)[1].str(), (*i)[2].str()});
  }
  return frames;
}

TEST(SanitizerReport, NamesNoFrameAfterHoistsSymbols) {
  RunOptions options;
  options.env = std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=1", "PATH=/usr/bin:/bin"};
  const RunResult direct = run({HOIST_LEAK_PROBE}, options);
  ASSERT_EQ(direct.status, 1) << describe(direct) << direct.err;
  const RunResult hoisted = run({kHoistPhnum64, HOIST_LEAK_PROBE}, options);
  ASSERT_EQ(hoisted.status, 1) << describe(hoisted) << hoisted.err;
  EXPECT_EQ(hoisted.out, "leaked\n");

  const std::vector<Frame> d = frames_of(direct.err);
  const std::vector<Frame> h = frames_of(hoisted.err);
  ASSERT_GE(d.size(), 3u) << direct.err;
  EXPECT_EQ(d[1].name, "work") << direct.err;
  ASSERT_EQ(h.size(), d.size()) << hoisted.err;

  std::set<std::string> hoist_names;
  for (const Symbol& s : read_elf_image(kHoistPhnum64).symbols) {
    if (!s.name.empty()) hoist_names.insert(s.name);
  }
  for (const Frame& f : h) {
    EXPECT_EQ(hoist_names.count(f.name), 0u) << "a frame named " << f.name << ":\n" << hoisted.err;
  }
  // The allocator's frame, which no symbolizer names on either start,
  // lies at the same offset in the program's module.
  EXPECT_NE(d[0].offset, "") << direct.err;
  EXPECT_EQ(h[0].offset, d[0].offset) << hoisted.err;
  const std::string build_id = direct.err.substr(direct.err.find("BuildId: "), 49);
  EXPECT_NE(hoisted.err.find(build_id), std::string::npos) << "the program's build ID\n" << hoisted.err;
}

}  // namespace
}  // namespace hoist_test
