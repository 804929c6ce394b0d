// fill_in_template_digits and fill_template_arguments, called directly.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "loader/image.h"
#include "loader/templates.h"
#include "process.h"
#include "template_cases.h"

namespace guard_test {
namespace {

using hoist::fill_in_template_digits;
using hoist::fill_template_arguments;
using hoist::r_debug_address;
using hoist::reserve_top;
using hoist_test::hex16;

struct DigitCase {
  uint64_t value;
  int32_t num_digits;
  const char* digits;
};

// Room around the digits shows that nothing else is written, a terminator
// included.
constexpr char kFillByte = '#';
constexpr size_t kMargin = 8;

std::string around(const std::string& digits) {
  return std::string(kMargin, kFillByte) + digits + std::string(kMargin, kFillByte);
}

// GoogleTest calls this to show the parameter. Without std::dec the count would print in
// hexadecimal too, 16 digits as 10.
void PrintTo(const DigitCase& c, std::ostream* os) {
  *os << std::hex << "0x" << c.value << std::dec << " in " << c.num_digits << " digits";
}

class DigitsWritten : public ::testing::TestWithParam<DigitCase> {};

TEST_P(DigitsWritten, ExactlyNumDigitsLowercaseMostSignificantFirst) {
  const DigitCase& c = GetParam();
  // For 4 digits this is 8 + 4 + 8 = 20 bytes of '#'. Comparing the whole buffer afterwards
  // catches a stray write on either side as well as wrong digits.
  std::string buffer(2 * kMargin + static_cast<size_t>(c.num_digits), kFillByte);
  fill_in_template_digits(buffer.data() + kMargin, c.num_digits, c.value);
  EXPECT_EQ(buffer, around(c.digits));
}

// The last case is the lower limit: 0 fits in no digits at all and must leave the buffer as it
// was, whereas 1 in 0 digits is among the overflow cases.
INSTANTIATE_TEST_SUITE_P(
    Values, DigitsWritten,
    ::testing::Values(DigitCase{0, 16, "0000000000000000"},
                      DigitCase{~uint64_t{0}, 16, "ffffffffffffffff"},
                      DigitCase{0x0123456789abcdef, 16, "0123456789abcdef"},
                      DigitCase{0xfedcba9876543210, 16, "fedcba9876543210"},
                      DigitCase{0x213000, 16, "0000000000213000"},
                      DigitCase{0x8000000000000000, 16, "8000000000000000"},
                      DigitCase{0xbeef, 4, "beef"}, DigitCase{0xa, 1, "a"},
                      DigitCase{0, 0, ""}));

class DigitsOverflow : public ::testing::TestWithParam<DigitCase> {};

// For 0x1beef in 4 digits the buffer must end up holding beef, and the leftover 1 must then end
// the process with status 2. The call runs in a child because it would otherwise end the test
// program.
TEST_P(DigitsOverflow, FailsAfterWritingTheLowDigits) {
  const DigitCase& c = GetParam();
  // Shared with the child, which ends inside the call.
  const size_t size = 2 * kMargin + static_cast<size_t>(c.num_digits);
  // With private memory the child would write to its own copy, and the parent would still find
  // only '#' here.
  void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  char* buffer = static_cast<char*>(shared);
  std::memset(buffer, kFillByte, size);

  const hoist_test::RunResult r = hoist_test::run_in_child(
      [&] { fill_in_template_digits(buffer + kMargin, c.num_digits, c.value); });
  EXPECT_EQ(r.status, 2) << hoist_test::describe(r);
  EXPECT_EQ(r.err, "hoist: fill_in_template_digits: fill has significant digits beyond num_digits\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::string(buffer, size), around(c.digits));
  munmap(shared, size);
}

INSTANTIATE_TEST_SUITE_P(Values, DigitsOverflow,
                         ::testing::Values(DigitCase{0x1beef, 4, "beef"},
                                           DigitCase{0x123456789abcdef0, 15, "23456789abcdef0"},
                                           DigitCase{1, 0, ""},
                                           DigitCase{0x10, 1, "0"}));

class TemplateScan : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateScan, FillsTheFrontRunInPlace) {
  const TemplateCase& c = GetParam();
  // The scan writes into the argument strings, so it gets copies. The pointers are taken once the
  // vector is complete, since growing it could move the characters of short strings.
  std::vector<std::string> args = c.args;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  // Copied before the terminator is added, so it has one entry per argument. Comparing against it
  // later shows that the scan edits the characters and leaves the pointers alone.
  const std::vector<char*> before = pointers;
  pointers.push_back(nullptr);

  fill_template_arguments(pointers.data(), static_cast<int32_t>(args.size()));

  std::vector<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(pointers[i], before[i]);
    seen.emplace_back(pointers[i]);
  }
  // The addresses are asked of the code linked into this test, because they depend on where that
  // code lies and cannot be written out as constants.
  EXPECT_EQ(seen, filled(c.expected, hex16(r_debug_address()), hex16(reserve_top())));
}

// The case name becomes part of the test name, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, TemplateScan, ::testing::ValuesIn(template_cases()),
                         [](const ::testing::TestParamInfo<TemplateCase>& i) {
                           return std::string(i.param.name);
                         });

// The second argument is a template directly behind a filled one, so a scan that ran on to the
// null pointer instead of stopping at the count of 1 would fill it too.
TEST(TemplateScanCount, ArgumentsPastTheCountAreNotRead) {
  std::string first = kRDebugArg;
  std::string second = kReservedArg;
  char* args[] = {first.data(), second.data(), nullptr};
  fill_template_arguments(args, 1);
  EXPECT_EQ(first, "--r_debug=0x" + hex16(r_debug_address()));
  EXPECT_EQ(second, kReservedArg);
}

}  // namespace
}  // namespace guard_test
