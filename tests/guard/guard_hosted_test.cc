// ReserveBottomPages called directly in a child whose guard calls trap into
// a recorder: every attempt is written down as it is made, and the kernel
// (for the attempts let through) or the test's policy answers it.  Page
// sizes that do not divide 0x10000 or exceed it are shown here, where the
// test picks the page size.
#include <errno.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "loader/guard.h"
#include "low_view.h"
#include "lowest_page.h"
#include "process.h"
#include "test_arch.h"

namespace guard_test {
namespace {

using hoist::ReserveBottomPages;

constexpr uint64_t kGuardFlags = 0x4032;
// Guard calls are trapped below this address: far above any attempt the
// guard should make, and below everything the test process maps itself.
constexpr uint32_t kTrapBelow = 0x1000000;

// Answers for trapped calls: the first entry whose bound lies above the
// address decides.  0 lets the call through to the kernel; kPretend reports
// success without mapping anything.
constexpr int kPretend = -1;
struct Answer {
  uint64_t below;
  int error_number;
};

Answer g_answers[8];
size_t g_answer_count;

void put_hex(char*& p, uint64_t v) {
  for (int shift = 60; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(v >> shift) & 15];
}

void on_sigsys(int, siginfo_t*, void* context) {
  ucontext_t* call = static_cast<ucontext_t*>(context);
  const uint64_t addr = hoist_test::syscall_arg(call, 0);
  const uint64_t len = hoist_test::syscall_arg(call, 1);
  const uint64_t prot = hoist_test::syscall_arg(call, 2);
  const uint64_t flags = hoist_test::syscall_arg(call, 3);

  char line[96] = "attempt ";
  char* p = line + 8;
  for (uint64_t v : {addr, len, prot, flags}) {
    put_hex(p, v);
    *p++ = ' ';
  }
  p[-1] = '\n';
  if (write(1, line, static_cast<size_t>(p - line)) < 0) _exit(120);

  int answer = 0;
  for (size_t i = 0; i < g_answer_count; ++i) {
    if (addr < g_answers[i].below) {
      answer = g_answers[i].error_number;
      break;
    }
  }
  if (answer == kPretend) {
    hoist_test::set_syscall_result(call, static_cast<int64_t>(addr));
  } else if (answer != 0) {
    hoist_test::set_syscall_result(call, -answer);
  } else {
    // The same request without MAP_NORESERVE, which the filter lets pass;
    // for an inaccessible mapping it changes nothing.
    const long mapped = syscall(SYS_mmap, addr, len, prot, flags & ~uint64_t{MAP_NORESERVE}, -1, 0);
    hoist_test::set_syscall_result(call, mapped == -1 ? -errno : mapped);
  }
}

void install_recorder() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_sigsys;
  sa.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &sa, nullptr) != 0) _exit(121);

  // The guard's own requests below kTrapBelow trap; everything else passes.
  using hoist_test::ArgCondition;
  hoist_test::install_seccomp({hoist_test::SeccompRule{
      SYS_mmap,
      0,
      {{ArgCondition::kEq, 3, kGuardFlags}, {ArgCondition::kLt, 0, kTrapBelow}},
      std::nullopt,
      SECCOMP_RET_TRAP}});
}

void print_low_mappings() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) _exit(123);
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[8] = "";
    if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && start < kGuardEnd) {
      std::printf("map %lx %lx %s\n", start, end, perms);
    }
  }
  std::fclose(maps);
  std::fflush(stdout);
}

struct Attempt {
  uint64_t addr, len, prot, flags;
};

std::vector<Attempt> parse_attempts(const std::string& out) {
  std::vector<Attempt> v;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word != "attempt") continue;
    Attempt a{};
    in >> std::hex >> a.addr >> a.len >> a.prot >> a.flags >> std::dec;
    v.push_back(a);
  }
  return v;
}

struct GuardCase {
  const char* name;
  uint64_t page_size;
  std::vector<Answer> answers;
  std::vector<uint64_t> attempts;  // addresses, in order
  // The mapping below 0x10000 starts here afterwards (kGuardEnd: none), or
  // the call fails with this errno (0: it returns).
  uint64_t mapped_from;
  int fatal_errno;
};

// Page 0, the page after it and the last page come first: a privileged
// process, vm.mmap_min_addr 4096 and 65536 take one, two and three calls.
// Any other bound is found by halving the pages left between the highest
// refused and the lowest granted.
const GuardCase kGuardCases[] = {
    {"Page4kAcceptedAtOnce", 0x1000, {{kGuardEnd, kPretend}}, {0}, kGuardEnd, 0},
    {"Page4kRefusedBelow1000", 0x1000, {{0x1000, EPERM}}, {0, 0x1000}, 0x1000, 0},
    {"Page4kRefusedEverywhere", 0x1000, {{kGuardEnd, EPERM}}, {0, 0x1000, 0xf000}, kGuardEnd, 0},
    {"Page4kRefusedBelow5000", 0x1000, {{0x5000, EPERM}},
     {0, 0x1000, 0xf000, 0x8000, 0x5000, 0x3000, 0x4000}, 0x5000, 0},
    {"Page4kOnlyTheLastPage", 0x1000, {{0xf000, EACCES}},
     {0, 0x1000, 0xf000, 0x8000, 0xc000, 0xe000}, 0xf000, 0},
    {"Page12kRefusedEverywhere", 0x3000, {{kGuardEnd, EPERM}}, {0, 0x3000, 0xf000}, kGuardEnd, 0},
    {"Page12kRefusedBelow6000", 0x3000, {{0x6000, EACCES}},
     {0, 0x3000, 0xf000, 0x9000, 0x6000}, 0x6000, 0},
    {"Page12kLastPagePartly", 0x3000, {{0xf000, EPERM}},
     {0, 0x3000, 0xf000, 0x9000, 0xc000}, 0xf000, 0},
    {"Page24kRefusedEverywhere", 0x6000, {{kGuardEnd, EACCES}}, {0, 0x6000, 0xc000}, kGuardEnd, 0},
    {"Page24kEinvalAtZeroThenAccepted", 0x6000, {{1, EINVAL}}, {0, 0x6000}, 0x6000, 0},
    {"Page64kRefused", 0x10000, {{kGuardEnd, EPERM}}, {0}, kGuardEnd, 0},
    {"Page128kRefused", 0x20000, {{kGuardEnd, EPERM}}, {0}, kGuardEnd, 0},
    {"Page128kEinvalAtZero", 0x20000, {{1, EINVAL}}, {0}, kGuardEnd, 0},
    {"Page4kEinvalAtSecondPage", 0x1000, {{kGuardEnd, EINVAL}}, {0, 0x1000}, kGuardEnd, EINVAL},
    // The lowest page not refused decides, as when the pages are tried in
    // turn: its error, not that of a higher page tried before it.
    {"Page12kEinvalAfterRefusals", 0x3000, {{0x6000, EPERM}, {kGuardEnd, EINVAL}},
     {0, 0x3000, 0xf000, 0x9000, 0x6000}, kGuardEnd, EINVAL},
    {"Page4kEnomemAtZero", 0x1000, {{1, ENOMEM}}, {0}, kGuardEnd, ENOMEM},
    {"Page12kEbadfAfterRefusals", 0x3000, {{0x6000, EPERM}, {kGuardEnd, EBADF}},
     {0, 0x3000, 0xf000, 0x9000, 0x6000}, kGuardEnd, EBADF},
    {"Page4kEnomemFromLastPageOnly", 0x1000, {{0x4000, EPERM}, {0xf000, 0}, {kGuardEnd, ENOMEM}},
     {0, 0x1000, 0xf000, 0x8000, 0x5000, 0x3000, 0x4000}, 0x4000, 0},
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class ReserveBottomPagesCalls : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ReserveBottomPagesCalls, AttemptsAndOutcome) {
  const GuardCase& c = GetParam();
  if (c.mapped_from < kGuardEnd && c.mapped_from < lowest_mappable_page({})) {
    GTEST_SKIP() << "this process may not map 0x" << std::hex << c.mapped_from;
  }
  // The one attempt let through to the kernel is the one that maps; a
  // kernel with larger pages than the case's refuses it as misaligned.
  const uint64_t kernel_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (c.mapped_from < kGuardEnd && c.mapped_from % kernel_page != 0) {
    GTEST_SKIP() << "this kernel maps in pages of 0x" << std::hex << kernel_page;
  }
  const hoist_test::RunResult r = hoist_test::run_in_child([&c] {
    g_answer_count = c.answers.size();
    for (size_t i = 0; i < c.answers.size(); ++i) g_answers[i] = c.answers[i];
    install_recorder();
    ReserveBottomPages(c.page_size);
    print_low_mappings();
  });

  std::vector<uint64_t> addresses;
  for (const Attempt& a : parse_attempts(r.out)) {
    addresses.push_back(a.addr);
    EXPECT_EQ(a.len, kGuardEnd - a.addr) << "every attempt asks for the rest of the region";
    EXPECT_EQ(a.prot, 0u);
    EXPECT_EQ(a.flags, kGuardFlags);
  }
  EXPECT_EQ(addresses, c.attempts) << hoist_test::describe(r);

  if (c.fatal_errno != 0) {
    EXPECT_EQ(r.status, 2) << hoist_test::describe(r);
    EXPECT_EQ(r.err, "hoist: ReserveBottomPages: NULL pointer guard page errno=" +
                         std::to_string(c.fatal_errno) + "\n");
    return;
  }
  ASSERT_EQ(r.status, 0) << hoist_test::describe(r);
  EXPECT_EQ(r.err, "");
  std::vector<Mapping> expected;
  if (c.mapped_from < kGuardEnd) expected.push_back({c.mapped_from, kGuardEnd, "---p"});
  EXPECT_EQ(parse_low_view(r.out).low, expected) << hoist_test::describe(r);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, ReserveBottomPagesCalls, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& i) {
                           return std::string(i.param.name);
                         });

// Every lower bound on every page size the kernels use and some they do
// not: the guard begins at the first page at or above the bound, exactly
// where trying every page in turn from 0 would have it begin, each page is
// tried at most once, and the count stays at three plus the halvings.
TEST(ReserveBottomPagesBounds, StartWhereAWalkUpFromZeroWould) {
  const uint64_t lowest = lowest_mappable_page({});
  const uint64_t kernel_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (uint64_t page_size : {uint64_t{0x1000}, uint64_t{0x3000}, uint64_t{0x4000}}) {
    const uint64_t pages = (kGuardEnd + page_size - 1) / page_size;
    uint64_t most = 3;
    for (uint64_t n = pages; n > 1; n = (n + 1) / 2) ++most;
    for (uint64_t bound = 0; bound <= pages * page_size; bound += page_size) {
      const uint64_t first = bound < kGuardEnd ? bound : kGuardEnd;
      if (first < kGuardEnd && (first < lowest || first % kernel_page != 0)) continue;
      SCOPED_TRACE("page size 0x" + std::to_string(page_size) + ", bound " + std::to_string(bound));
      const hoist_test::RunResult r = hoist_test::run_in_child([bound, page_size] {
        g_answer_count = 1;
        g_answers[0] = Answer{bound, EPERM};
        install_recorder();
        ReserveBottomPages(page_size);
        print_low_mappings();
      });
      ASSERT_EQ(r.status, 0) << hoist_test::describe(r);
      std::vector<uint64_t> tried;
      for (const Attempt& a : parse_attempts(r.out)) tried.push_back(a.addr);
      EXPECT_LE(tried.size(), most);
      std::vector<uint64_t> sorted = tried;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a page tried twice";
      std::vector<Mapping> expected;
      if (first < kGuardEnd) expected.push_back({first, kGuardEnd, "---p"});
      EXPECT_EQ(parse_low_view(r.out).low, expected) << hoist_test::describe(r);
    }
  }
}

}  // namespace
}  // namespace guard_test
