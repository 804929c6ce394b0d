// The template arguments as the program that hoist starts receives them,
// and the record one of them points to.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "low_view.h"
#include "process.h"
#include "template_cases.h"

namespace guard_test {
namespace {

using hoist_test::describe;
using hoist_test::RunResult;

// front is taken by value, so appending to it changes no list of the caller's.
std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string>& rest) {
  front.insert(front.end(), rest.begin(), rest.end());
  return front;
}

class TemplatesSeen : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplatesSeen, FrontRunIsFilledAndTheRestUntouched) {
  const TemplateCase& c = GetParam();
  // Both values come from the symbol table of the hoist binary and are compared unshifted, so the
  // test relies on hoist running at the addresses it was linked for.
  const uint64_t r_debug = hoist_test::symbol_value(hoist_test::kHoist, "_r_debug");
  const uint64_t reserve_top = hoist_test::symbol_value(hoist_test::kHoist, "RESERVE_TOP");
  const std::vector<std::string> expected = filled(c.expected, hoist_test::hex16(r_debug), hoist_test::hex16(reserve_top));

  const RunResult r = hoist_test::run(with({hoist_test::kHoist, GUARD_LOW_VIEW}, c.args));
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const LowView view = parse_low_view(r.out);
  EXPECT_EQ(view.args, expected) << r.out;
  // The count includes the program's own name: two arguments give "argc 3". The newline in the
  // search keeps "argc 1" from matching "argc 12".
  EXPECT_NE(r.out.find("argc " + std::to_string(c.args.size() + 1) + "\n"), std::string::npos)
      << r.out;

  // Started directly, the program prints its arguments exactly as given.
  const RunResult direct = hoist_test::run(with({GUARD_LOW_VIEW}, c.args));
  ASSERT_EQ(direct.status, 0) << describe(direct);
  EXPECT_EQ(parse_low_view(direct.out).args, c.args);
}

INSTANTIATE_TEST_SUITE_P(Arguments, TemplatesSeen, ::testing::ValuesIn(template_cases()),
                         [](const ::testing::TestParamInfo<TemplateCase>& i) {
                           return std::string(i.param.name);
                         });

// Returns the rest of the first line that starts with name and a space. A missing line gives an
// empty string, which then fails the caller's comparison.
std::string field(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

TEST(RDebugRecord, ZeroAtStartAndWritable) {
  const RunResult r =
      hoist_test::run({hoist_test::kHoist, GUARD_R_DEBUG_POKE, kRDebugArg, "after"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  // The record is 40 bytes, printed as two hexadecimal digits each, hence 80 zeros.
  EXPECT_EQ(field(r.out, "before"), std::string(80, '0')) << r.out;
  std::string pattern;
  // hex16 gives 16 digits, and substr(14) keeps the last two, so 0xa0 adds "a0". The pattern runs
  // from a0 to c7, matching the bytes that the program writes.
  for (int i = 0; i < 40; ++i) pattern += hoist_test::hex16(static_cast<uint64_t>(0xa0 + i)).substr(14);
  EXPECT_EQ(field(r.out, "after"), pattern) << r.out;
  // The record lies in a writable private mapping of hoist's own file.
  std::istringstream mapping(field(r.out, "mapping"));
  // These are the blank-separated columns of a maps line. An anonymous mapping has no sixth
  // column, so path would stay empty and the comparison with hoist's path would fail.
  std::string range, perms, offset, device, inode, path;
  mapping >> range >> perms >> offset >> device >> inode >> path;
  EXPECT_EQ(perms, "rw-p") << r.out;
  EXPECT_EQ(path, hoist_test::kHoist) << r.out;
}

}  // namespace
}  // namespace guard_test
