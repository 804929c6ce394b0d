// The guard region as the program that hoist starts finds it: one
// inaccessible mapping from the lowest page this process may map up to
// hoist's text, and what the guard does when the kernel refuses its call.
#include <errno.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "helpers.h"
#include "low_view.h"
#include "lowest_page.h"
#include "process.h"

namespace guard_test {
namespace {

using hoist_test::ArgCondition;
using hoist_test::describe;
using hoist_test::page_size;
using hoist_test::RunOptions;
using hoist_test::RunResult;
using hoist_test::SeccompRule;

constexpr uint64_t kGuardFlags = 0x4032;  // private, fixed, anonymous, no reserve
constexpr uint64_t kCapSysRawio = 17;

// hoist and low_view copied where any uid may run them.
struct OpenCopies {
  hoist_test::TempDir dir;
  std::string hoist = dir.file("hoist");
  std::string low_view = dir.file("low_view");
  OpenCopies() {
    chmod(dir.path.c_str(), 0755);
    hoist_test::write_file(hoist, hoist_test::read_file(hoist_test::kHoist), 0755);
    hoist_test::write_file(low_view, hoist_test::read_file(GUARD_LOW_VIEW), 0755);
  }
};

TEST(GuardImage, TextStartsWhereTheGuardEnds) {
  EXPECT_EQ(hoist_test::symbol_value(hoist_test::kHoist, "TEXT_START"), kGuardEnd);
}

struct Restriction {
  const char* name;
  std::function<void()> apply;
  bool needs_root;
};

void PrintTo(const Restriction& c, std::ostream* os) { *os << c.name; }

class GuardSeen : public ::testing::TestWithParam<Restriction> {};

TEST_P(GuardSeen, OneInaccessibleMappingFromTheLowestPageToText) {
  const Restriction& how = GetParam();
  if (how.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give up privilege";
  const uint64_t lowest = lowest_mappable_page(how.apply);
  std::printf("[ lowest page %s: 0x%llx, mmap_min_addr %llu ]\n", how.name,
              static_cast<unsigned long long>(lowest),
              static_cast<unsigned long long>(mmap_min_addr()));

  OpenCopies copies;
  RunOptions options;
  options.in_child = how.apply;
  const RunResult r = hoist_test::run({copies.hoist, copies.low_view}, options);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const LowView view = parse_low_view(r.out);

  std::vector<Mapping> expected;
  if (lowest < kGuardEnd) expected.push_back({lowest, kGuardEnd, "---p"});
  EXPECT_EQ(view.low, expected) << "seen:\n" << to_string(view.low) << "stdout:\n" << r.out;

  if (how.needs_root) {
    // The program itself runs without the right to map low pages, so the
    // kernel's lower bound applies to it.
    EXPECT_EQ(view.capeff & (uint64_t{1} << kCapSysRawio), 0u) << r.out;
    const uint64_t page = page_size();
    EXPECT_GE(lowest, (mmap_min_addr() + page - 1) / page * page);
  }

  // The kernel starting the same program directly leaves that range empty:
  // the mapping is hoist's.
  const RunResult direct = hoist_test::run({copies.low_view}, options);
  ASSERT_EQ(direct.status, 0) << describe(direct);
  EXPECT_EQ(parse_low_view(direct.out).low, std::vector<Mapping>{}) << direct.out;
}

INSTANTIATE_TEST_SUITE_P(
    Privilege, GuardSeen,
    ::testing::Values(Restriction{"AsStarted", {}, false},
                      Restriction{"WithoutCapSysRawio", drop_sys_rawio, true},
                      Restriction{"AsNobody", become_nobody, true}),
    [](const ::testing::TestParamInfo<Restriction>& i) {
                           return std::string(i.param.name); });

// Refusals and failures of the guard's own call, made by a seccomp filter
// that matches its flag word and an address below hoist's text.  A chosen
// page P, at or above the lowest page the kernel allows, stands for the
// kernel's lower bound.
struct Refusal {
  const char* name;
  std::vector<SeccompRule> (*rules)(uint64_t p);
  // The guard starts at P; or there is none; or hoist fails with errno.
  enum { kFromP, kNone, kFatal } outcome;
  int error_number;
};

SeccompRule guard_call(int error_number, ArgCondition where) {
  return SeccompRule{SYS_mmap, error_number, {{ArgCondition::kEq, 3, kGuardFlags}, where}, {}};
}
ArgCondition below(uint64_t p) { return {ArgCondition::kLt, 0, p}; }
ArgCondition at_zero() { return {ArgCondition::kEq, 0, 0}; }

const Refusal kRefusals[] = {
    {"EpermBelowP", [](uint64_t p) { return std::vector{guard_call(EPERM, below(p))}; },
     Refusal::kFromP, 0},
    {"EaccesBelowP", [](uint64_t p) { return std::vector{guard_call(EACCES, below(p))}; },
     Refusal::kFromP, 0},
    {"EinvalAtZeroThenEpermBelowP",
     [](uint64_t p) {
       return std::vector{guard_call(EINVAL, at_zero()), guard_call(EPERM, below(p))};
     },
     Refusal::kFromP, 0},
    {"EpermEverywhere",
     [](uint64_t) { return std::vector{guard_call(EPERM, below(kGuardEnd))}; },
     Refusal::kNone, 0},
    {"EaccesEverywhere",
     [](uint64_t) { return std::vector{guard_call(EACCES, below(kGuardEnd))}; },
     Refusal::kNone, 0},
    {"EinvalAtZeroThenEpermEverywhere",
     [](uint64_t) {
       return std::vector{guard_call(EINVAL, at_zero()), guard_call(EPERM, below(kGuardEnd))};
     },
     Refusal::kNone, 0},
    {"EinvalAtP",
     [](uint64_t p) {
       return std::vector{guard_call(EPERM, below(p)), guard_call(EINVAL, below(kGuardEnd))};
     },
     Refusal::kFatal, EINVAL},
    {"EnomemAtZero", [](uint64_t) { return std::vector{guard_call(ENOMEM, at_zero())}; },
     Refusal::kFatal, ENOMEM},
    {"EnomemAtP",
     [](uint64_t p) {
       return std::vector{guard_call(EPERM, below(p)), guard_call(ENOMEM, below(kGuardEnd))};
     },
     Refusal::kFatal, ENOMEM},
    {"EexistAtZero", [](uint64_t) { return std::vector{guard_call(EEXIST, at_zero())}; },
     Refusal::kFatal, EEXIST},
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class GuardRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(GuardRefused, StartsAtThePageAllowedOrFails) {
  const Refusal& c = GetParam();
  const uint64_t page = page_size();
  const uint64_t p = std::max(lowest_mappable_page({}), 4 * page);
  if (p + page > kGuardEnd) GTEST_SKIP() << "no room below 0x10000 for a chosen page";

  RunOptions options;
  const std::vector<SeccompRule> rules = c.rules(p);
  options.in_child = [&rules] { hoist_test::install_seccomp(rules); };
  const RunResult r = hoist_test::run({hoist_test::kHoist, GUARD_LOW_VIEW}, options);

  if (c.outcome == Refusal::kFatal) {
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, "hoist: ReserveBottomPages: NULL pointer guard page errno=" +
                         std::to_string(c.error_number) + "\n");
    EXPECT_EQ(r.out, "") << "the program must not have started";
    return;
  }
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  std::vector<Mapping> expected;
  if (c.outcome == Refusal::kFromP) expected.push_back({p, kGuardEnd, "---p"});
  EXPECT_EQ(parse_low_view(r.out).low, expected)
      << "P = 0x" << std::hex << p << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Seccomp, GuardRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                           return std::string(i.param.name);
                         });

// The guard comes before PROGRAM is opened: a fatal guard call is reported
// even when PROGRAM does not exist.
TEST(GuardOrder, GuardFailsBeforeProgramIsOpened) {
  hoist_test::TempDir dir;
  RunOptions options;
  const std::vector<SeccompRule> rules{guard_call(ENOMEM, at_zero())};
  options.in_child = [&rules] { hoist_test::install_seccomp(rules); };
  const RunResult r = hoist_test::run({hoist_test::kHoist, dir.file("missing")}, options);
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_EQ(r.err, "hoist: ReserveBottomPages: NULL pointer guard page errno=12\n");
}

}  // namespace
}  // namespace guard_test
