// The system calls of one start, as the kernel sees them: hoist traced from
// its exec to the end of a program whose only call is exit_group.  The
// same calls in the same order on every architecture, open being openat
// where there is no open.
#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "helpers.h"
#include "lowest_page.h"
#include "process.h"
#include "hoist_test/paths.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

struct Call {
  uint64_t nr;
  uint64_t arg3;
};

// The calls argv[0] makes after its exec, up to its exit, in order; the
// child runs restrict before the exec.
std::vector<Call> traced_calls(const std::vector<std::string>& argv,
                               const std::function<void()>& restrict = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (restrict) restrict();
    execv(args[0], args.data());
    _exit(127);
  }
  std::vector<Call> calls;
  int status = 0;
  waitpid(pid, &status, 0);  // the stop after the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) calls.push_back({info.entry.nr, info.entry.args[3]});
  }
  return calls;
}

constexpr uint64_t kGuardFlags = 0x4032;

// The kernel's lower bound on mappings, stood in for by a seccomp filter
// that refuses the guard's calls below it as the kernel does (EPERM); 0 for
// none but the kernel's own.  The guard finds the lowest page it may map in
// one call where page 0 is granted (a privileged process), two where the
// bound is one page (vm.mmap_min_addr 4096) and three where it covers the
// whole guard region (65536, the default of the common distributions).
struct GuardBound {
  const char* name;
  uint64_t bound;
  size_t guard_calls;
};

void PrintTo(const GuardBound& c, std::ostream* os) { *os << c.name; }

class SystemCalls : public ::testing::TestWithParam<GuardBound> {};

TEST_P(SystemCalls, OneStartIsGuardOpenReadMapCloseRecordsThenTheProgram) {
  const GuardBound& c = GetParam();
  // What the kernel itself allows must lie at or below the bound.
  const uint64_t lowest = guard_test::lowest_mappable_page({});
  if (lowest > c.bound) GTEST_SKIP() << "this process may map nothing below " << hex(lowest);
  TempDir dir;
  const std::string program = dir.file("exit7");
  write_file(program, build_elf(exit_program(7)));

  const std::vector<Call> calls = traced_calls({kHoist, program}, [&c] {
    if (c.bound == 0) return;
    install_seccomp({SeccompRule{SYS_mmap,
                                 EPERM,
                                 {{ArgCondition::kEq, 3, kGuardFlags}, {ArgCondition::kLt, 0, c.bound}},
                                 {}}});
  });
  // The guard: its mmap calls with their flag word, then the load, then
  // the kernel's records of the process set for the program (its name,
  // hoist's own brk, the rest in one call).
  size_t guard = 0;
  while (guard < calls.size() && calls[guard].nr == SYS_mmap && calls[guard].arg3 == kGuardFlags)
    ++guard;
  // No more calls than the kernel has pages below 0x10000: one with 64 KiB
  // pages, whose refusal leaves the guard nothing to search.
  EXPECT_EQ(guard, std::min<size_t>(c.guard_calls, 0x10000 / page_size()));
  std::vector<uint64_t> rest;
  for (size_t i = guard; i < calls.size(); ++i) rest.push_back(calls[i].nr);
  // The checks the kernel's exec makes: a regular file before the open,
  // executable for this process once open.
  const std::vector<uint64_t> expected = {SYS_newfstatat, static_cast<uint64_t>(kSysOpenFile),
                                          SYS_faccessat2, SYS_pread64, SYS_mmap, SYS_close,
                                          SYS_prctl, SYS_brk, SYS_prctl,
                                          SYS_exit_group};
  EXPECT_EQ(rest, expected);
  std::cout << "system calls per start, " << c.name << ": " << calls.size() - 1 << " of hoist ("
            << guard << " for the guard), then the program's exit_group\n";
}

INSTANTIATE_TEST_SUITE_P(LowerBounds, SystemCalls,
                         ::testing::Values(GuardBound{"PageZeroGranted", 0, 1},
                                           GuardBound{"MinAddr4096", 0x1000, 2},
                                           GuardBound{"MinAddr65536", 0x10000, 3}),
                         [](const ::testing::TestParamInfo<GuardBound>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace hoist_test
