// Runs a program in a child process and collects what it did: exit status or
// signal, standard output and standard error.  The child can be restricted
// before it execs (seccomp filters, capabilities, another uid).
#pragma once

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

// Runs body in a forked child with the same collection; the child exits 0
// when body returns.  For code that ends the process itself.
RunResult run_in_child(const std::function<void()>& body, int timeout_seconds = 30);

// How it ended ("exit N", "signal N") and what it printed, for assertion
// messages.
std::string describe(const RunResult& r);

// One condition on a system-call argument (its full 64 bits).
struct ArgCondition {
  enum Op { kEq, kLt, kGe } op;
  int arg;         // 0..5
  uint64_t value;  // kLt and kGe take values below 2^32
  uint64_t mask = ~uint64_t{0};  // applied before kEq
};

// A system call to fail with errno when all its conditions hold.
struct SeccompRule {
  int syscall_nr;
  int error_number;
  std::vector<ArgCondition> args;
  // Only calls made from instructions in [ip_begin, ip_end), when set.
  std::optional<std::pair<uint64_t, uint64_t>> ip_range;
};

// Sets no_new_privs and installs a filter that fails the matching calls
// with SECCOMP_RET_ERRNO and allows everything else.  For in_child.
void install_seccomp(const std::vector<SeccompRule>& rules);

}  // namespace hoist_test
