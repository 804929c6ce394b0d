// The system calls of one start, as the kernel sees them: hoist traced from
// its exec to the end of a program whose only call is exit_group.  The
// same calls in the same order on every architecture, open being openat
// where there is no open.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "hoist_test/paths.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

struct Call {
  uint64_t nr;
  uint64_t arg3;
};

// The calls argv[0] makes after its exec, up to its exit, in order.
std::vector<Call> traced_calls(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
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

TEST(SystemCalls, OneStartIsGuardCheckOpenReadMapCloseThenTheProgram) {
  TempDir dir;
  const std::string program = dir.file("exit7");
  write_file(program, build_elf(exit_program(7)));

  const std::vector<Call> calls = traced_calls({kHoist, program});
  // The guard: one mmap with its flag word per page the kernel refuses,
  // and the one that it takes (all of them when none is taken).
  size_t guard = 0;
  while (guard < calls.size() && calls[guard].nr == SYS_mmap && calls[guard].arg3 == 0x4032)
    ++guard;
  EXPECT_GE(guard, 1u);
  std::vector<uint64_t> rest;
  for (size_t i = guard; i < calls.size(); ++i) rest.push_back(calls[i].nr);
  // The checks the kernel's exec makes: a regular file before the open,
  // executable for this process once open.
  const std::vector<uint64_t> expected = {SYS_newfstatat, static_cast<uint64_t>(kSysOpenFile),
                                          SYS_faccessat2, SYS_pread64, SYS_mmap, SYS_close,
                                          SYS_exit_group};
  EXPECT_EQ(rest, expected);
  std::cout << "system calls per start: " << calls.size() - 1 << " of hoist (" << guard
            << " for the guard), then the program's exit_group\n";
}

}  // namespace
}  // namespace hoist_test
