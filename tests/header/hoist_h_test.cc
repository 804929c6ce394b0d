// hoist.h, the header for programs that hoist starts: reading a template
// argument strictly, and publishing the dynamic linker's record.
#include "hoist.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <ctype.h>
#include <sys/auxv.h>

#include <string>

#include "process.h"

namespace {

struct Case {
  const char* name;
  const char* arg;
  const char* option;
  hoist_template_result result;
  uint64_t value;  // when filled
};

constexpr const char* kRDebug = HOIST_R_DEBUG_OPTION;
constexpr const char* kZero = HOIST_RESERVED_AT_ZERO_OPTION;

const Case kCases[] = {
    {"AsHoistFillsIt", "--r_debug=0x0000000000213000", kRDebug, HOIST_TEMPLATE_FILLED, 0x213000},
    {"AllBitsSet", "--r_debug=0xffffffffffffffff", kRDebug, HOIST_TEMPLATE_FILLED, ~0ull},
    {"CapitalDigits", "--r_debug=0x00007FFFF7FC0ABC", kRDebug, HOIST_TEMPLATE_FILLED,
     0x7ffff7fc0abc},
    {"ZeroIsAValue", "--reserved_at_zero=0x0000000000000000", kZero, HOIST_TEMPLATE_FILLED, 0},
    {"Placeholders", "--r_debug=0xXXXXXXXXXXXXXXXX", kRDebug, HOIST_TEMPLATE_UNFILLED, 0},
    {"PlaceholdersOfTheOther", "--reserved_at_zero=0xXXXXXXXXXXXXXXXX", kZero,
     HOIST_TEMPLATE_UNFILLED, 0},
    {"PartlyFilled", "--r_debug=0x0000000000213XXX", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"FifteenDigits", "--r_debug=0x000000000021300", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"SeventeenDigits", "--r_debug=0x00000000002130000", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"SeventeenPlaceholders", "--r_debug=0xXXXXXXXXXXXXXXXXX", kRDebug, HOIST_TEMPLATE_MALFORMED,
     0},
    {"LowercasePlaceholders", "--r_debug=0xxxxxxxxxxxxxxxxx", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"NotHexadecimal", "--r_debug=0x00000000002130g0", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"TrailingText", "--r_debug=0x0000000000213000 ", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"NoZeroX", "--r_debug=0000000000213000", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"CapitalX", "--r_debug=0X0000000000213000", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"OtherLetterForX", "--r_debug=0y0000000000213000", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"NothingAfterTheOption", "--r_debug=", kRDebug, HOIST_TEMPLATE_MALFORMED, 0},
    {"TheOtherOption", "--reserved_at_zero=0x0000000000000000", kRDebug, HOIST_TEMPLATE_OTHER, 0},
    {"OptionWithoutValue", "--r_debug", kRDebug, HOIST_TEMPLATE_OTHER, 0},
    {"LongerOptionName", "--r_debugger=0x0000000000213000", kRDebug, HOIST_TEMPLATE_OTHER, 0},
    {"Empty", "", kRDebug, HOIST_TEMPLATE_OTHER, 0},
};

class TemplateArg : public testing::TestWithParam<Case> {};

TEST_P(TemplateArg, ReadsOnlyTheExactForm) {
  const Case& c = GetParam();
  const uint64_t untouched = 0x5a5a5a5a5a5a5a5aull;
  uint64_t value = untouched;
  EXPECT_EQ(hoist_template_arg(c.arg, c.option, &value), c.result);
  EXPECT_EQ(value, c.result == HOIST_TEMPLATE_FILLED ? c.value : untouched);
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateArg, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

// Every hexadecimal digit, in both cases, in every position it can take,
// and the characters just outside the digit ranges.
TEST(TemplateArg, EveryDigitInBothCases) {
  const std::string digits = "0123456789abcdef";
  for (size_t value = 0; value < 16; ++value) {
    for (const bool capital : {false, true}) {
      const char c = static_cast<char>(capital ? toupper(digits[value]) : digits[value]);
      for (size_t position = 0; position < 16; ++position) {
        std::string arg = "--r_debug=0x0000000000000000";
        arg[12 + position] = c;
        uint64_t read = ~0ull;
        ASSERT_EQ(hoist_template_arg(arg.c_str(), kRDebug, &read), HOIST_TEMPLATE_FILLED) << arg;
        EXPECT_EQ(read, uint64_t{value} << (4 * (15 - position))) << arg;
      }
    }
  }
  for (const char c : {'/', ':', '@', 'G', '`', 'g'}) {
    std::string arg = "--r_debug=0x0000000000000000";
    arg[20] = c;
    uint64_t read = 0;
    EXPECT_EQ(hoist_template_arg(arg.c_str(), kRDebug, &read), HOIST_TEMPLATE_MALFORMED) << arg;
  }
}

TEST(TemplateArg, EachRefusalHasItsOwnReason) {
  const std::string unfilled = hoist_template_error(HOIST_TEMPLATE_UNFILLED);
  const std::string malformed = hoist_template_error(HOIST_TEMPLATE_MALFORMED);
  EXPECT_NE(unfilled.find("not filled"), std::string::npos);
  EXPECT_NE(malformed.find("16 hexadecimal digits"), std::string::npos);
}

int count_objects(dl_phdr_info*, size_t, void* count) {
  ++*static_cast<int*>(count);
  return 0;
}

// This test is a dynamically linked program itself: the copy is its own
// dynamic linker's record, as the linker reports it elsewhere.  (Not as
// its _r_debug symbol shows: a PIE's reference to it reads a copy made
// when the program was relocated.)
TEST(PublishRDebug, CopiesTheDynamicLinkersRecord) {
  r_debug published{};
  const int objects = hoist_publish_r_debug(reinterpret_cast<uintptr_t>(&published));
  int reported = 0;
  dl_iterate_phdr(count_objects, &reported);
  EXPECT_EQ(objects, reported);
  link_map* main_map = nullptr;
  ASSERT_EQ(dlinfo(dlopen(nullptr, RTLD_NOW), RTLD_DI_LINKMAP, &main_map), 0) << dlerror();
  EXPECT_EQ(published.r_map, main_map);
  EXPECT_EQ(published.r_ldbase, getauxval(AT_BASE));
  EXPECT_EQ(published.r_state, r_debug::RT_CONSISTENT);
  EXPECT_GE(published.r_version, 1);
  EXPECT_NE(published.r_brk, 0u);
}

// A range header that the kernel did not make into an inaccessible view of
// hoist's file, or that does not stand alone, is refused with the reason.
TEST(RangeRefusal, NamesWhatIsWrongWithAHeader) {
  struct RangeCase {
    const char* name;
    Elf64_Phdr range;
    const char* reason;  // NULL: made
  };
  const Elf64_Phdr text = {PT_LOAD, PF_R | PF_X, 0, 0x10000, 0x10000, 0x3000, 0x3000, 0x1000};
  const RangeCase cases[] = {
      {"Made", {PT_LOAD, 0, 0x3000, 0x10000000, 0x10000000, 0x1000000, 0x1000000, 0x1000}, nullptr},
      {"NotFilled", {PT_LOAD, 0, 0x3000, 0x10000000, 0x10000000, 0, 0x1000000, 0x1000}, "not filled"},
      {"OffThePage", {PT_LOAD, 0, 0x3000, 0x10000800, 0x10000800, 0x1000, 0x1000, 0x1000},
       "not aligned"},
      {"OverHoistsText", {PT_LOAD, 0, 0x3000, 0x12000, 0x12000, 0x2000, 0x2000, 0x1000},
       "overlaps hoist's image or another range"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Elf64_Phdr table[] = {text, c.range};
    const char* why = hoist_range_refusal(table, 2, 1);
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_EQ(std::string(why).rfind(c.reason, 0), 0u) << why;
    }
  }
}

TEST(PublishRDebug, RefusesAddressZero) { EXPECT_EQ(hoist_publish_r_debug(0), -1); }

// A static program that is not position-independent has no _DYNAMIC: no
// record to publish, and no fault.
TEST(PublishRDebug, NothingInAStaticProgram) {
  const auto r = hoist_test::run({HOIST_HEADER_STATIC_PROBE});
  EXPECT_EQ(r.status, 0) << hoist_test::describe(r) << r.err;
  EXPECT_EQ(r.out, "own none, published -1\n");
}

}  // namespace
