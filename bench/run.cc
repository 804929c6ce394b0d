/*
 * Runs a list of distinct commands round after round and stores each one's elapsed time and page
 * faults. Commands are entered first, keyed by their whole argv; each measured round then appends
 * one entry to every command's vectors, so entry i of two commands comes from the same round. A
 * start goes through posix_spawn or, when the first word is the marker for refused low pages,
 * through a vfork whose child installs a seccomp filter before it execs.
 */
#include "run.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

extern char** environ;

namespace {

constexpr int kWarmupRounds = 30;

// Spawns argv with standard streams on /dev/null and returns the time to
// its end, or -1 when it could not be started or ended otherwise than with
// the expected status.  Its page faults go to *faults.
const char kLowPagesRefused[] = "[mmap_min_addr=65536]";

// mmap with MAP_FIXED below 0x10000 fails with EPERM; every other call
// passes.
constexpr uint32_t kArg0 = offsetof(seccomp_data, args[0]);
constexpr uint32_t kArg3 = offsetof(seccomp_data, args[3]);
// A jump's last two numbers say how many instructions to skip when its test is true and when it is
// false. BPF loads 32 bits at a time, so the address is checked in halves, the upper one (kArg0 +
// 4, little-endian) first: 0x100001000 has 1 there and is allowed at once, while 0x1000 with
// MAP_FIXED goes through every test to the EPERM return.
sock_filter kLowPagesFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 6),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0 + 4),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x10000, 2, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg3),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_FIXED, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),  // EPERM
};

// posix_spawn's way, a child sharing the parent's memory until it execs,
// with the filter installed first; only system calls run in the child.
pid_t spawn_low_pages_refused(char* const* args) {
  static sock_fprog program = {sizeof kLowPagesFilter / sizeof kLowPagesFilter[0],
                               kLowPagesFilter};
  // The parent stays suspended until the child execs or exits. A failed vfork's -1 also returns
  // below, for time_one to check.
  const pid_t pid = vfork();
  if (pid != 0) return pid;
  const int null_in = open("/dev/null", O_RDONLY);
  const int null_out = open("/dev/null", O_WRONLY);
  // Without no_new_privs an unprivileged process may not install a filter. The filter survives
  // execve, so it covers hoist and the program it starts.
  if (null_in < 0 || null_out < 0 || dup2(null_in, 0) < 0 || dup2(null_out, 1) < 0 ||
      dup2(null_out, 2) < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    _exit(127);
  }
  close(null_in);
  close(null_out);
  execve(args[0], args, environ);
  _exit(127);
}

int64_t time_one(const Command& c, posix_spawn_file_actions_t* actions, int64_t* faults) {
  const bool refused = !c.argv.empty() && c.argv[0] == kLowPagesRefused;
  std::vector<char*> args;
  for (size_t i = refused ? 1 : 0; i < c.argv.size(); ++i) {
    args.push_back(const_cast<char*>(c.argv[i].c_str()));
  }
  args.push_back(nullptr);
  // The clock starts once args is built, so that copying pointers is not timed.
  const int64_t start = now_ns();
  pid_t pid = 0;
  if (refused) {
    pid = spawn_low_pages_refused(args.data());
    if (pid < 0) return -1;
  } else if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const int64_t end = now_ns();
  *faults = usage.ru_minflt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) return -1;
  return end - start;
}

bool run_rounds(Run* run, int rounds, uint32_t seed, posix_spawn_file_actions_t* actions) {
  std::mt19937 random(seed);
  std::vector<size_t> order(run->commands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < kWarmupRounds + rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      Command& c = run->commands[i];
      int64_t faults = 0;
      const int64_t t = time_one(c, actions, &faults);
      if (t < 0) {
        std::printf("FAILED: %s did not end with status %d (round %d)\n", join(c.argv).c_str(),
                    c.status, round);
        return false;
      }
      // With 200 rounds asked for, 230 run and the first 30 leave no record; a failure in those
      // still ends the run.
      if (round >= kWarmupRounds) {
        c.times.push_back(t);
        c.faults.push_back(faults);
      }
    }
  }
  return true;
}

}  // namespace

size_t add_command(Run* run, const Argv& argv, int status) {
  const auto found = run->index.find(argv);
  if (found != run->index.end()) return found->second;
  // The index holds positions, not pointers, because push_back may move the commands.
  run->commands.push_back(Command{argv, status, {}, {}});
  run->index[argv] = run->commands.size() - 1;
  return run->commands.size() - 1;
}

// Throws for an argv never added; the reference holds until the next add_command.
const Command& command_of(const Run& run, const Argv& argv) {
  return run.commands[run.index.at(argv)];
}

Argv under(const std::string& hoist, const Argv& program) {
  Argv started = {hoist};
  started.insert(started.end(), program.begin(), program.end());
  return started;
}

// Must be applied outside under(): time_one looks for the marker in the first word only.
Argv low_pages_refused(const Argv& argv) {
  Argv marked = {kLowPagesRefused};
  marked.insert(marked.end(), argv.begin(), argv.end());
  return marked;
}

std::string join(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool run_rounds(Run* run, int rounds, uint32_t seed) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool ran = run_rounds(run, rounds, seed, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return ran;
}
