// hoist in a hostile environment, each case started under hoist and by the
// kernel directly: what exec allows to run (file types, execute permission,
// sealed memfds, leases), the limits the kernel meets differently, the
// descriptor hoist opens, the smallest stacks, and the commit charge of a
// file's gaps.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "crafted.h"
#include "hoist_test/paths.h"
#include "test_arch.h"

namespace hoist_test::crafted {
namespace {

// A child that cannot set up its environment ends with this, and the case
// is skipped.
constexpr int kNoSuchEnvironment = 125;
// What the child's execve failing gives (process.cc).
constexpr int kExecFailed = 127;

const std::string kNotExecutable = "Cannot execute ELF file!  errno=13";

// One environment: the file to start, made in dir, and what runs in the
// child before its exec, for both starts alike.
struct EnvCase {
  std::string name;
  std::function<std::string(const TempDir&)> make;
  std::function<void()> in_child;
  // hoist's line after "PATH: " (the path its subject names), or empty
  // when hoist starts the program.
  std::string hoist_text;
  bool kernel_runs;
  // The subject of hoist's line when it is not the path started.
  std::function<std::string(const TempDir&)> subject = nullptr;
};

std::string exit_file(const TempDir& d, mode_t mode = 0755) {
  write_file(d.file("program"), build_elf(exit_program(0)), mode);
  return d.file("program");
}

Bytes exec_stack_program() {
  ElfSpec s = exit_program(0);
  s.phdrs.push_back(PhdrSpec{PT_GNU_STACK, PF_R | PF_W | PF_X, 0, 0, 0, 0, 0, 16});
  return build_elf(s);
}

// A program whose PT_INTERP, in place, names interp.
Bytes program_with_interp(const std::string& interp) {
  ElfSpec s = exit_program(0);
  s.phdrs[0].filesz = s.phdrs[0].memsz = 0x300;
  Bytes p = text_bytes(interp);
  p.push_back(0);
  s.phdrs.push_back(PhdrSpec{PT_INTERP, PF_R, 0x280, 0x280, 0, p.size(), p.size(), 1});
  s.blobs.emplace_back(0x280, p);
  return build_elf(s);
}

// A memfd holding the exit program as descriptor 10, made with flags.
std::function<void()> memfd_at_10(unsigned flags) {
  return [flags] {
    const Bytes program = build_elf(exit_program(0));
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "program", flags));
    if (fd < 0) _exit(kNoSuchEnvironment);  // a kernel without the flag
    if (write(fd, program.data(), program.size()) != static_cast<ssize_t>(program.size()) ||
        dup2(fd, 10) != 10) {
      _exit(kNoSuchEnvironment);
    }
  };
}

// Runs as nobody, which the tests' files are not owned by.
void as_nobody() {
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(kNoSuchEnvironment);
}

std::vector<EnvCase> environments() {
  constexpr unsigned kMfdNoexecSeal = 0x8;
  constexpr unsigned kMfdExec = 0x10;
  std::vector<EnvCase> c;
  c.push_back(
      {"executable_file", [](const TempDir& d) { return exit_file(d); }, nullptr, "", true});
  // exec's checks, made before the file is opened.
  c.push_back({"without_execute_permission", [](const TempDir& d) { return exit_file(d, 0644); },
               nullptr, kNotExecutable, false});
  c.push_back(
      {"directory", [](const TempDir& d) { return d.path; }, nullptr, kNotExecutable, false});
  c.push_back({"character_device", [](const TempDir&) { return std::string("/dev/null"); }, nullptr,
               kNotExecutable, false});
  c.push_back({"memfd_sealed_against_exec",
               [](const TempDir&) { return std::string("/proc/self/fd/10"); },
               memfd_at_10(kMfdNoexecSeal), kNotExecutable, false});
  c.push_back({"memfd_made_executable",
               [](const TempDir&) { return std::string("/proc/self/fd/10"); },
               memfd_at_10(kMfdExec), "", true});
  // Without faccessat2 (kernels before 5.8, or a filter that refuses it),
  // faccessat makes the check; exec needs neither.
  for (const int error : {ENOSYS, EPERM}) {
    const auto without_faccessat2 = [error] {
      install_seccomp({SeccompRule{SYS_faccessat2, error, {}, std::nullopt}});
    };
    const std::string name = error == ENOSYS ? "no_faccessat2" : "faccessat2_refused";
    c.push_back({name + "_executable", [](const TempDir& d) { return exit_file(d); },
                 without_faccessat2, "", true});
    c.push_back({name + "_without_execute_permission",
                 [](const TempDir& d) { return exit_file(d, 0644); }, without_faccessat2,
                 kNotExecutable, false});
  }
  // The interpreter is checked as the kernel checks it.
  c.push_back({"interpreter_without_execute_permission",
               [](const TempDir& d) {
                 write_file(d.file("interp"), build_elf(exit_program(0)), 0644);
                 write_file(d.file("program"), program_with_interp(d.file("interp")));
                 return d.file("program");
               },
               nullptr, kNotExecutable, false, [](const TempDir& d) { return d.file("interp"); }});
  // What remains different: hoist reads the file, exec needs no read
  // permission.
  c.push_back({"execute_only",
               [](const TempDir& d) {
                 chmod(d.path.c_str(), 0755);
                 return exit_file(d, 0711);
               },
               [] {
                 if (geteuid() == 0) as_nobody();
               },
               "Cannot open ELF file!  errno=13", true});
  // Limits the kernel meets differently: exec needs no descriptor, hoist
  // one; the kernel gives an executable stack under MDWE, hoist's
  // mprotect is refused.
  c.push_back({"descriptor_limit_reached", [](const TempDir& d) { return exit_file(d); },
               [] {
                 const rlimit three{3, 3};
                 if (setrlimit(RLIMIT_NOFILE, &three) != 0) _exit(kNoSuchEnvironment);
               },
               "Cannot open ELF file!  errno=24", true});
  c.push_back({"memory_deny_write_execute",
               [](const TempDir& d) {
                 write_file(d.file("program"), exec_stack_program());
                 return d.file("program");
               },
               [] {
                 constexpr int kPrSetMdwe = 65;
                 constexpr unsigned long kRefuseExecGain = 1;
                 if (prctl(kPrSetMdwe, kRefuseExecGain, 0, 0, 0) != 0) _exit(kNoSuchEnvironment);
               },
               "Failed to make stack executable!  errno=13", true});
  return c;
}

inline void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
class Environment : public testing::TestWithParam<EnvCase> {};

TEST_P(Environment, HoistAsTheKernelsExecOrTheDocumentedLine) {
  const EnvCase& c = GetParam();
  TempDir dir;
  const std::string path = c.make(dir);
  RunOptions options;
  options.in_child = c.in_child;
  const RunResult direct = run({path}, options);
  if (direct.status == kNoSuchEnvironment) GTEST_SKIP() << c.name << ": no such environment here";
  if (c.kernel_runs) {
    EXPECT_EQ(direct.status, 0) << "started by the kernel: " << describe(direct);
  } else {
    EXPECT_EQ(direct.status, kExecFailed) << "started by the kernel: " << describe(direct);
  }
  const RunResult hoisted = run({kHoist, path}, options);
  EXPECT_EQ(hoisted.out, "");
  if (c.hoist_text.empty()) {
    EXPECT_EQ(hoisted.status, 0) << describe(hoisted);
    EXPECT_EQ(hoisted.err, "");
    return;
  }
  EXPECT_EQ(hoisted.status, 2) << describe(hoisted);
  EXPECT_EQ(hoisted.err, line(c.subject ? c.subject(dir) : path, c.hoist_text));
}

INSTANTIATE_TEST_SUITE_P(Started, Environment, testing::ValuesIn(environments()), CaseName());

// A FIFO is refused before it is opened, as exec refuses it: a writer
// blocked in its open stays blocked.
TEST(HostileEnvironment, FifoIsRefusedUnopenedAndItsWriterStaysBlocked) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd < 0 ? 1 : 0);
  }
  const RunResult direct = run({fifo});
  EXPECT_EQ(direct.status, kExecFailed) << describe(direct);
  RunOptions bounded;
  bounded.timeout_seconds = 10;
  const RunResult hoisted = run({kHoist, fifo}, bounded);
  EXPECT_FALSE(hoisted.timed_out);
  EXPECT_EQ(hoisted.status, 2) << describe(hoisted);
  EXPECT_EQ(hoisted.err, line(fifo, kNotExecutable));
  // The same as an interpreter.
  write_file(dir.file("program"), program_with_interp(fifo));
  const RunResult via = run({kHoist, dir.file("program")}, bounded);
  EXPECT_EQ(via.err, line(fifo, kNotExecutable));

  int status = 0;
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO's writer was released";
  kill(writer, SIGKILL);
  waitpid(writer, &status, 0);
}

// Under a write lease exec waits until the lease is broken, then runs; so
// does hoist (an open without O_NONBLOCK), rather than fail with EAGAIN.
// The holder gives the lease up only once it has seen the break.
TEST(HostileEnvironment, WriteLeaseIsWaitedForAsExecWaits) {
  TempDir dir;
  const std::string path = exit_file(dir);
  const sighandler_t old = signal(SIGIO, SIG_IGN);
  for (const bool under_hoist : {false, true}) {
    SCOPED_TRACE(under_hoist ? "under hoist" : "started by the kernel");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      close(fd);
      signal(SIGIO, old);
      GTEST_SKIP() << "no write lease on this file system: " << strerror(errno);
    }
    std::atomic<bool> broken{false};
    std::thread holder([&] {
      for (int i = 0; i < 2000 && fcntl(fd, F_GETLEASE) == F_WRLCK; ++i) usleep(5000);
      broken = fcntl(fd, F_GETLEASE) != F_WRLCK;
      fcntl(fd, F_SETLEASE, F_UNLCK);
    });
    const RunResult r = under_hoist ? run({kHoist, path}) : run({path});
    holder.join();
    close(fd);
    EXPECT_TRUE(broken) << "the start did not break the lease";
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
  }
  signal(SIGIO, old);
}

// The descriptor hoist reads the file through is close-on-exec: when its
// close fails, the program still finds it so, and its own exec would not
// pass it on.  Without the failure it is closed, as in a direct start.
TEST(HostileEnvironment, ProgramFileDescriptorIsCloseOnExec) {
  TempDir dir;
  ElfSpec s = exit_program(0);
  const Bytes code = arch_exit_with_fd_flags_code(3);
  s.blobs = {{0x200, code}};
  s.phdrs[0].filesz = s.phdrs[0].memsz = 0x200 + code.size();
  const std::string path = dir.file("program");
  write_file(path, build_elf(s));
  constexpr int kNoDescriptor = 256 - EBADF;
  EXPECT_EQ(run({path}).status, kNoDescriptor);
  EXPECT_EQ(run_hoist({path}).status, kNoDescriptor);
  const RunResult kept = run_hoist({path}, {from_hoist(SYS_close, EIO, {})});
  EXPECT_EQ(kept.status, FD_CLOEXEC) << describe(kept);
}

// RLIMIT_STACK: the kernel starts a process whose stack can hardly grow
// past what exec put there.  hoist's line needs no more stack than a start
// does.  With address randomization on, a row is run several times, as the
// start-up record lands anywhere within 8 KiB.
TEST(StackLimit, EveryFailureWritesItsLineWhereTheProgramStarts) {
  struct Row {
    const char* name;
    rlim_t limit;
    size_t environment;  // bytes of one variable
  };
  const Row rows[] = {
      {"16_KiB", 16 << 10, 0},
      {"20_KiB", 20 << 10, 0},
      {"24_KiB", 24 << 10, 0},
      {"64_KiB_with_44_kB_environment", 64 << 10, 44000},
  };
  TempDir dir;
  const std::string program = exit_file(dir);
  const std::string missing = dir.file("missing");
  write_file(dir.file("short"), text_bytes("#!/bin/sh\n"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options;
    options.env = std::vector<std::string>{"PAD=" + std::string(row.environment, 'x')};
    // The record lands anywhere within 8 KiB on x86-64, within a page on
    // arm64: larger pages take that much more.
    const rlim_t bytes = row.limit + 3 * (kPage - 4096);
    options.in_child = [bytes] {
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(kNoSuchEnvironment);
    };
    for (int i = 0; i < 10; ++i) {
      const RunResult direct = run({program}, options);
      EXPECT_EQ(direct.status, 0) << "started by the kernel: " << describe(direct);
      const RunResult started = run({kHoist, program}, options);
      EXPECT_EQ(started.status, 0) << describe(started);
      const RunResult refused = run({kHoist, missing}, options);
      EXPECT_EQ(refused.status, 2) << describe(refused);
      EXPECT_EQ(refused.err, line(missing, "Cannot open ELF file!  errno=2"));
      const RunResult short_file = run({kHoist, dir.file("short")}, options);
      EXPECT_EQ(short_file.err,
                line(dir.file("short"), "Failed to read ELF header from file!  read count=10"));
    }
  }
}

// The smallest stacks: address randomization off, so that a start is laid
// out alike every time, and the record moved 16 bytes at a time by an
// environment variable until hoist's own start no longer fits the limit.
// Wherever hoist starts the program with kSpare bytes of stack to spare, it
// writes its line for a path of the same length that names no file, for a
// file it refuses, and for the program when mapping its second segment
// fails, the deepest of its calls.
TEST(StackLimit, AFailureNeedsLittleMoreStackThanAStart) {
  using Op = ArgCondition::Op;
  constexpr rlim_t kLimit = 16 << 10;
  // What a failure may need beyond a start: a refusal built in the frame of
  // the call that fails, and fail's own calls (128 to 192 bytes with clang,
  // less with gcc).
  constexpr size_t kSpare = 256;
  TempDir dir;
  ElfSpec s = exit_program(0);
  s.phdrs.push_back(PhdrSpec{PT_LOAD, PF_R, kPage, kPage, 0, 0x10, 0x10, kPage});
  s.min_size = kPage + 0x10;
  const std::string program = dir.file("program");
  write_file(program, build_elf(s));
  const std::string missing = dir.file("missinG");  // as long as "program"
  const std::string refused_file = dir.file("refused");
  write_file(refused_file, text_bytes("#!/bin/sh\n"));
  const std::vector<SeccompRule> no_second = {from_hoist(SYS_mmap, ENOMEM, {{Op::kEq, 3, 0x12}})};
  const auto at = [&](size_t pad, const std::string& path,
                      const std::vector<SeccompRule>& rules = {}) {
    RunOptions options;
    options.env = std::vector<std::string>{"PAD=" + std::string(pad, 'x')};
    options.in_child = [&rules] {
      const rlimit limit{kLimit, kLimit};
      if (personality(ADDR_NO_RANDOMIZE) < 0 || setrlimit(RLIMIT_STACK, &limit) != 0) {
        _exit(kNoSuchEnvironment);
      }
      if (!rules.empty()) install_seccomp(rules);
    };
    return run({kHoist, path}, options);
  };
  if (at(0, program).status == kNoSuchEnvironment) GTEST_SKIP() << "no fixed layout here";
  // The largest environment under which hoist still starts the program.
  size_t fits = 0;
  size_t dies = kLimit;
  while (dies - fits > 16) {
    const size_t mid = (fits + dies) / 2 / 16 * 16;
    (at(mid, program).signal == 0 ? fits : dies) = mid;
  }
  int started = 0;
  for (size_t pad = fits > 512 ? fits - 512 : 0; pad + kSpare <= fits; pad += 16) {
    SCOPED_TRACE("environment of " + std::to_string(pad) + " bytes");
    const RunResult start = at(pad, program);
    if (start.signal != 0) continue;
    started += start.status == 0;
    for (const auto& [path, rules] :
         {std::pair{missing, std::vector<SeccompRule>{}},
          std::pair{refused_file, std::vector<SeccompRule>{}}, std::pair{program, no_second}}) {
      const RunResult failed = at(pad, path, rules);
      EXPECT_EQ(failed.status, 2) << path << ": " << describe(failed);
      EXPECT_EQ(failed.err.rfind("hoist: " + path + ": ", 0), 0u) << failed.err;
    }
  }
  EXPECT_GT(started, 0);
}

// The VmFlags of each mapping in [begin, end) of the stopped process pid,
// with its length: "ac" marks one charged against the commit limit.
uint64_t charged_bytes(pid_t pid, uint64_t begin, uint64_t end) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t charged = 0;
  uint64_t start = 0;
  uint64_t stop = 0;
  for (std::string l; std::getline(in, l);) {
    unsigned long long s = 0;
    unsigned long long e = 0;
    if (std::sscanf(l.c_str(), "%llx-%llx ", &s, &e) == 2) {
      start = s;
      stop = e;
    } else if (l.rfind("VmFlags:", 0) == 0 && start >= begin && stop <= end &&
               (" " + l.substr(8) + " ").find(" ac ") != std::string::npos) {
      charged += stop - start;
    }
  }
  return charged;
}

// Starts argv under ptrace and returns the bytes charged against the commit
// limit in the span of span bytes from the page of the program's code, at
// its exit_group, the one call it makes.
uint64_t charge_at_first_call(const std::vector<std::string>& argv, uint64_t span,
                              std::string* why) {
  std::vector<char*> c_args;
  std::vector<std::string> args = argv;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(c_args[0], c_args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  uint64_t charged = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      *why = "the process did not reach its exit";
      break;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_exit_group) continue;
    // The code runs at its load bias + 0x200: the span lies from the
    // page below it.
    const uint64_t base = info.instruction_pointer & ~(kPage - 1);
    charged = charged_bytes(pid, base, base + span);
    break;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return charged;
}

// A writable first segment and 1 GiB to the next: the gap costs no commit
// charge under hoist, as it costs none when the kernel leaves it unmapped,
// so strict overcommit refuses no program the kernel runs.  Compared
// mapping by mapping, in the program's own span.
TEST(CommitCharge, GapsAfterAWritableFirstSegmentCostNothing) {
  constexpr uint64_t kGap = uint64_t{1} << 30;
  ElfSpec s = exit_program(0);
  s.phdrs[0].flags = PF_R | PF_W | PF_X;
  s.phdrs.push_back(PhdrSpec{PT_LOAD, PF_R | PF_W, kPage, kGap, 0, 0x10, 0x10, kPage});
  s.min_size = kPage + 0x10;
  TempDir dir;
  const std::string path = dir.file("program");
  write_file(path, build_elf(s));
  const uint64_t span = kGap + kPage;
  std::string why;
  const uint64_t direct = charge_at_first_call({path}, span, &why);
  const uint64_t hoisted = charge_at_first_call({kHoist, path}, span, &why);
  EXPECT_EQ(why, "");
  EXPECT_EQ(direct, 2 * kPage) << "the two segments' pages";
  EXPECT_EQ(hoisted, direct);
}

}  // namespace
}  // namespace hoist_test::crafted
