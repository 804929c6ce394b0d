// Runs a program in a child process and collects what it did: exit status or
// signal, standard output and standard error.  The child can be restricted
// before it execs (seccomp filters, capabilities, another uid).
#pragma once

#include <linux/seccomp.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hoist_test {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
  // With ChildOptions::separate_writes, each write the child made to
  // standard error, one entry per system call (err holds them joined).
  std::vector<std::string> writes;
};

struct RunOptions {
  // Path to exec; argv[0] when not given.
  std::optional<std::string> exec_path;
  // Environment; the test's own when not given.
  std::optional<std::vector<std::string>> env;
  // Runs in the child just before execve; a failure should _exit(127).
  std::function<void()> in_child;
  int timeout_seconds = 30;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct ChildOptions {
  int timeout_seconds = 30;
  // The exit status of a child whose body returned.
  int returned_status = 0;
  // Standard error is a datagram socket, so that the writes the child makes
  // are not merged (RunResult::writes).
  bool separate_writes = false;
};

// The exit status of a child whose body threw.
inline constexpr int kBodyThrew = 126;

// Runs body in a forked child with the same collection as run: standard
// input from /dev/null, no other descriptor above 2.  For code that ends the
// process itself.
RunResult run_in_child(const std::function<void()>& body, const ChildOptions& options = {});

// How it ended ("exit N", "signal N") and what it printed (each write,
// where they were kept apart), for assertion messages.
std::string describe(const RunResult& r);

// One condition on a system-call argument (its full 64 bits).
struct ArgCondition {
  enum Op { kEq, kLt, kGe } op;
  int arg;         // 0..5
  uint64_t value;  // kLt and kGe take values below 2^32
  uint64_t mask = ~uint64_t{0};  // applied before kEq
};

// Any system call, for SeccompRule::syscall_nr.
inline constexpr int kAnySyscall = -1;

// What a filter does with a system call when all the conditions hold: by
// default, fail it with error_number.
struct SeccompRule {
  int syscall_nr;
  int error_number;
  std::vector<ArgCondition> args;
  // Only calls made from instructions in [ip_begin, ip_end), when set;
  // both below 2^32.
  std::optional<std::pair<uint64_t, uint64_t>> ip_range;
  // A SECCOMP_RET_ action; with SECCOMP_RET_ERRNO, error_number is its data.
  uint32_t action = SECCOMP_RET_ERRNO;
};

// Sets no_new_privs and installs a filter in which the first rule that
// matches a call decides it, and otherwise decides every other call; a call
// of another architecture's ABI ends the process.  For in_child (or a forked
// child); _exit(126) when the kernel refuses the filter.
void install_seccomp(const std::vector<SeccompRule>& rules,
                     uint32_t otherwise = SECCOMP_RET_ALLOW);

}  // namespace hoist_test
