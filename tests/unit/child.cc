#include "child.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace hoist_unit {

namespace {

void drain(int fd, std::vector<std::string>* writes) {
  // Larger than any datagram the socket's send buffer lets through.
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return;
    writes->emplace_back(buffer.data(), static_cast<size_t>(n));
  }
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

ChildOutcome run_in_child(const std::function<void()>& body, int timeout_seconds) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(sockets[0]);
    if (dup2(sockets[1], 2) != 2) _exit(127);
    close(sockets[1]);
    try {
      body();
    } catch (...) {
      _exit(126);
    }
    _exit(kBodyReturned);
  }
  close(sockets[1]);
  ChildOutcome c;
  const double deadline = now_seconds() + timeout_seconds;
  int wstatus = 0;
  for (;;) {
    pollfd p{sockets[0], POLLIN, 0};
    poll(&p, 1, 50);
    drain(sockets[0], &c.writes);
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (now_seconds() > deadline) {
      c.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
  }
  drain(sockets[0], &c.writes);
  close(sockets[0]);
  if (WIFEXITED(wstatus)) c.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) c.signal = WTERMSIG(wstatus);
  return c;
}

std::string describe(const ChildOutcome& c) {
  std::string s = c.timed_out ? "timed out"
                  : c.signal != 0 ? "signal " + std::to_string(c.signal)
                                  : "exit " + std::to_string(c.status);
  for (const std::string& w : c.writes) s += "\n  stderr write: [" + w + "]";
  return s;
}

SharedMemory::SharedMemory(size_t bytes) : size(bytes) {
  data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::runtime_error("shared mmap failed");
}

SharedMemory::~SharedMemory() { munmap(data, size); }

}  // namespace hoist_unit
