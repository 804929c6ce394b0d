#include "process.h"

#include "test_arch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

#include "helpers.h"

extern char** environ;

namespace hoist_test {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there into *text: from a pipe, one read (false at its
// end); from a datagram socket, every datagram waiting, each also kept in
// *writes.
bool collect(int fd, bool datagrams, std::string* text, std::vector<std::string>* writes) {
  if (!datagrams) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text->append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  }
  // Larger than any datagram the socket's send buffer lets through.
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return true;
    writes->emplace_back(buffer.data(), static_cast<size_t>(n));
    *text += writes->back();
  }
}

// Forks; the child points stdin at /dev/null and stdout and stderr at a
// pipe each (stderr at a datagram socket for separate writes), then runs
// body.  The parent collects both until the child has ended and the pipes
// are closed, or the time is up, and reaps the child.
RunResult run_forked(const std::function<void()>& body, const ChildOptions& options) {
  int out_pipe[2];
  int err_pair[2];
  const bool datagrams = options.separate_writes;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (datagrams ? socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, err_pair)
                 : pipe2(err_pair, O_CLOEXEC)) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pair[1], 2);
    // The child starts with 0, 1 and 2 only, whatever the test runner left
    // open: the probes report any other descriptor they find.
    close_range(3, ~0u, 0);
    try {
      body();
    } catch (...) {
      _exit(kBodyThrew);
    }
    _exit(options.returned_status);
  }
  close(out_pipe[1]);
  close(err_pair[1]);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");

  RunResult r;
  // stdout, stderr, the child's end; -1 once done with.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pair[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  const double deadline = now_seconds() + options.timeout_seconds;
  for (;;) {
    const bool ended = fds[2].fd < 0;
    if (ended && fds[0].fd < 0 && (fds[1].fd < 0 || datagrams)) break;
    const double left = deadline - now_seconds();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 3, static_cast<int>(left * 1000) + 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 && !collect(fds[0].fd, false, &r.out, nullptr)) fds[0].fd = -1;
    if (fds[1].revents != 0) {
      // A socket whose other end is gone has nothing more to come.
      const bool more = collect(fds[1].fd, datagrams, &r.err, &r.writes);
      if (!more || (datagrams && (fds[1].revents & POLLHUP) != 0)) fds[1].fd = -1;
    }
    if (fds[2].revents != 0) fds[2].fd = -1;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (datagrams) collect(err_pair[0], true, &r.err, &r.writes);
  for (int fd : {out_pipe[0], err_pair[0], pidfd}) close(fd);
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
      ChildOptions{options.timeout_seconds});
}

RunResult run_in_child(const std::function<void()>& body, const ChildOptions& options) {
  return run_forked(body, options);
}

std::string describe(const RunResult& r) {
  std::string how = r.timed_out    ? "timed out"
                    : r.signal != 0 ? "signal " + std::to_string(r.signal)
                                    : "exit " + std::to_string(r.status);
  std::string s = how + "\nstdout:\n" + r.out + "\nstderr:\n";
  if (r.writes.empty()) return s + r.err;
  for (const std::string& w : r.writes) s += "  write: [" + w + "]\n";
  return s;
}

namespace {

// A filter's code, with the jumps out of the rule being built kept to be
// patched once the rule's end is known.
struct FilterBuilder {
  std::vector<sock_filter> code;
  std::vector<size_t> to_next_rule;

  void load(uint32_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(uint32_t action) { code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Goes on when the accumulator (masked first) holds value, else to the
  // next rule.
  void require_equal(uint32_t value, uint32_t mask = ~0u) {
    if (mask != ~0u) code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    to_next_rule.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value & mask, 0, 0));
  }
  void require_at_least(uint32_t value) {
    to_next_rule.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 0));
  }
  void require_below(uint32_t value) {
    // At or above value: on to the jump that leaves the rule.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
    to_next_rule.push_back(code.size());
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
  }
  // A 64-bit word at offset, below value (< 2^32): its high half 0.
  void require_word_below(uint32_t offset, uint32_t value) {
    load(offset + 4);
    require_equal(0);
    load(offset);
    require_below(value);
  }
  // Points every jump out of the rule just built at the code after it.
  void end_rule() {
    for (size_t at : to_next_rule) {
      sock_filter& j = code[at];
      const uint32_t distance = static_cast<uint32_t>(code.size() - at - 1);
      if (BPF_OP(j.code) == BPF_JA) {
        j.k = distance;
      } else {
        j.jf = static_cast<uint8_t>(distance);
      }
    }
    to_next_rule.clear();
  }
};

constexpr uint32_t arg_offset(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(i));
}

void add_condition(FilterBuilder* f, const ArgCondition& c) {
  const uint32_t low = arg_offset(c.arg);
  const uint32_t high = low + 4;
  const uint32_t value = static_cast<uint32_t>(c.value);
  switch (c.op) {
    case ArgCondition::kEq:
      f->load(high);
      f->require_equal(static_cast<uint32_t>(c.value >> 32), static_cast<uint32_t>(c.mask >> 32));
      f->load(low);
      f->require_equal(value, static_cast<uint32_t>(c.mask));
      break;
    case ArgCondition::kLt:
      f->require_word_below(low, value);
      break;
    case ArgCondition::kGe:
      // Anything in the high half, or the low half at least value.
      f->load(high);
      f->code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
      f->load(low);
      f->require_at_least(value);
      break;
  }
}

}  // namespace

void install_seccomp(const std::vector<SeccompRule>& rules, uint32_t otherwise) {
  FilterBuilder f;
  f.load(offsetof(seccomp_data, arch));
  f.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  f.ret(SECCOMP_RET_KILL_PROCESS);
  for (const SeccompRule& rule : rules) {
    if (rule.syscall_nr != kAnySyscall) {
      f.load(offsetof(seccomp_data, nr));
      f.require_equal(static_cast<uint32_t>(rule.syscall_nr));
    }
    for (const ArgCondition& c : rule.args) add_condition(&f, c);
    if (rule.ip_range) {
      const uint32_t ip = offsetof(seccomp_data, instruction_pointer);
      f.load(ip + 4);
      f.require_equal(0);
      f.load(ip);
      f.require_at_least(static_cast<uint32_t>(rule.ip_range->first));
      f.require_below(static_cast<uint32_t>(rule.ip_range->second));
    }
    const uint32_t data = rule.action == SECCOMP_RET_ERRNO
                              ? static_cast<uint32_t>(rule.error_number) & SECCOMP_RET_DATA
                              : 0;
    f.ret(rule.action | data);
    f.end_rule();
  }
  f.ret(otherwise);

  sock_fprog prog{static_cast<unsigned short>(f.code.size()), f.code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(126);
  }
}

}  // namespace hoist_test
