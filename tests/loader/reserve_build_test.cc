// HOIST_RESERVE_TOP as the build takes it: values that cannot be a top are
// refused when the build is configured, and a top below the image's real
// end, which only the link knows, is refused by the link.  Each case
// configures a private build tree of the same sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_builder.h"
#include "hoist_test/paths.h"
#include "private_build.h"
#include "process.h"

namespace hoist_test {
namespace {

RunResult configure(const std::string& tree, const std::string& top) {
  return configure_private_build(tree, {"-DHOIST_RESERVE_TOP=" + top});
}

struct ConfigureCase {
  const char* name;
  const char* top;
  const char* error;  // in the configure output; empty when it is accepted
};

void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

class ReserveTopOption : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(ReserveTopOption, IsRefusedWhenConfiguredUnlessItCanBeATop) {
  const ConfigureCase& c = GetParam();
  TempDir dir;
  const RunResult r = configure(dir.file("build"), c.top);
  const std::string output = r.out + r.err;
  if (std::string(c.error).empty()) {
    EXPECT_EQ(r.status, 0) << describe(r) << "\n" << output;
  } else {
    EXPECT_NE(r.status, 0) << describe(r) << "\n" << output;
    // The message may be wrapped across lines; its start is not.
    EXPECT_NE(output.find(std::string("HOIST_RESERVE_TOP (") + c.top + ") " + c.error),
              std::string::npos)
        << output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReserveTopOption,
    ::testing::Values(
        ConfigureCase{"NotANumber", "1GiB", "is not a number"},
        ConfigureCase{"Negative", "-4096", "is not a number"},
        ConfigureCase{"NotPageAligned", "0x40000800", "is not a multiple of the page size"},
        ConfigureCase{"BelowTheLeastEndOfTheImage", "0x200000",
                      "lies below the end of hoist's image"},
        ConfigureCase{"RDebugPagePastUserSpace", "0x7ffffffff000", "lies beyond user space"},
        ConfigureCase{"PastUserSpace", "0x800000000000", "lies beyond user space"},
        ConfigureCase{"PastSixtyFourBits", "0x10000000000000000", "lies beyond user space"},
        ConfigureCase{"HighestTop", "0x7fffffffe000", ""},
        ConfigureCase{"SixtyFourGiBInDecimal", "68719476736", ""}),
    [](const ::testing::TestParamInfo<ConfigureCase>& p) { return std::string(p.param.name); });

// 0x213000 passes the configure check, the least end an image could have.
// hoist's code is more than a page, so its .bss ends above 0x212000 and the
// image at 0x213000 or later: the link must refuse the top.
TEST(ReserveTopLink, RefusesATopAtTheEndOfTheImage) {
  TempDir dir;
  const std::string tree = dir.file("build");
  const RunResult configured = configure(tree, "0x213000");
  ASSERT_EQ(configured.status, 0) << describe(configured) << "\n"
                                  << configured.out << configured.err;
  const RunResult built = run_cmake({"--build", tree, "--target", "hoist_linked"});
  EXPECT_NE(built.status, 0) << describe(built);
  EXPECT_NE((built.out + built.err).find("RESERVE_TOP must lie above the end of hoist's image"),
            std::string::npos)
      << built.out << built.err;
}

}  // namespace
}  // namespace hoist_test
