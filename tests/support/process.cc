#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace hoist_test {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Forks; the child points stdin at /dev/null and stdout and stderr at pipes,
// then runs body.  The parent collects both pipes until they close or the
// time is up, and reaps the child.
RunResult run_forked(const std::function<void()>& body, int timeout_seconds) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child starts with 0, 1 and 2 only, whatever the test runner left
    // open: the probes report any other descriptor they find.
    close_range(3, ~0u, 0);
    body();
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  const double deadline = now_seconds() + timeout_seconds;
  while (open_fds > 0) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv_in, const RunOptions& options) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  const std::string path = options.exec_path.value_or(argv.empty() ? "" : argv[0]);
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  return run_forked(
      [&] {
        if (options.in_child) options.in_child();
        execve(path.c_str(), c_argv.data(), c_env.data());
        _exit(127);
      },
      options.timeout_seconds);
}

RunResult run_in_child(const std::function<void()>& body, int timeout_seconds) {
  return run_forked(body, timeout_seconds);
}

std::string describe(const RunResult& r) {
  std::string how = r.timed_out    ? "timed out"
                    : r.signal != 0 ? "signal " + std::to_string(r.signal)
                                    : "exit " + std::to_string(r.status);
  return how + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

namespace {

struct FilterBuilder {
  std::vector<sock_filter> code;
  void stmt(uint16_t c, uint32_t k) { code.push_back(BPF_STMT(c, k)); }
  // Index of a jump to patch: its jf goes to the rule's end.
  size_t jump(uint16_t c, uint32_t k, uint8_t jt) {
    code.push_back(BPF_JUMP(c, k, jt, 0));
    return code.size() - 1;
  }
};

constexpr uint32_t kArgLow(int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); }

}  // namespace

void install_seccomp(const std::vector<SeccompRule>& rules) {
  FilterBuilder f;
  f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  for (const SeccompRule& rule : rules) {
    // Every failed test jumps to the end of this rule.
    std::vector<size_t> to_next;
    f.stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    to_next.push_back(f.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.syscall_nr), 0));
    for (const ArgCondition& c : rule.args) {
      const uint32_t low = kArgLow(c.arg);
      const uint32_t high = low + 4;
      if (c.op == ArgCondition::kEq) {
        f.stmt(BPF_LD | BPF_W | BPF_ABS, high);
        f.stmt(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(c.mask >> 32));
        to_next.push_back(f.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>((c.value & c.mask) >> 32), 0));
        f.stmt(BPF_LD | BPF_W | BPF_ABS, low);
        f.stmt(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(c.mask));
        to_next.push_back(f.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.value & c.mask), 0));
      } else if (c.op == ArgCondition::kLt) {
        f.stmt(BPF_LD | BPF_W | BPF_ABS, high);
        to_next.push_back(f.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0));
        f.stmt(BPF_LD | BPF_W | BPF_ABS, low);
        // low >= value fails the condition: jt to the end, jf on.
        f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(c.value), 0, 1));
        to_next.push_back(f.code.size());
        f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
      } else {
        // value >= 2^32 in the high word, or low >= value.
        f.stmt(BPF_LD | BPF_W | BPF_ABS, high);
        f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
        f.stmt(BPF_LD | BPF_W | BPF_ABS, low);
        to_next.push_back(f.jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(c.value), 0));
      }
    }
    if (rule.ip_range) {
      const uint32_t ip_low = offsetof(seccomp_data, instruction_pointer);
      f.stmt(BPF_LD | BPF_W | BPF_ABS, ip_low + 4);
      to_next.push_back(f.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0));
      f.stmt(BPF_LD | BPF_W | BPF_ABS, ip_low);
      to_next.push_back(f.jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(rule.ip_range->first), 0));
      f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(rule.ip_range->second), 0, 1));
      to_next.push_back(f.code.size());
      f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    }
    f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(rule.error_number) & SECCOMP_RET_DATA));
    const size_t end = f.code.size();
    for (size_t at : to_next) {
      sock_filter& j = f.code[at];
      const uint32_t distance = static_cast<uint32_t>(end - at - 1);
      if (BPF_OP(j.code) == BPF_JA) {
        j.k = distance;
      } else {
        j.jf = static_cast<uint8_t>(distance);
      }
    }
  }
  f.stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

  sock_fprog prog{static_cast<unsigned short>(f.code.size()), f.code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(126);
  }
}

}  // namespace hoist_test
