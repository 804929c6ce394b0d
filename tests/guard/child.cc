/*
 * Forks a child whose standard output and error feed two pipes, drains both in the parent, then
 * reaps the child and records how it ended. Draining comes before waitpid because a child blocked
 * on a full pipe would never exit.
 */
#include "child.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace guard_test {

ChildResult run_in_child(const std::function<void()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    body();
    // _exit skips stdio flushing, so body must flush buffered output itself.
    _exit(0);
  }
  // While the parent holds a write end, read never reports end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ChildResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup sets revents too, and read then returns 0; poll ignores entries whose fd is
      // negative.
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
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 6 keeps status -1 and gets signal 6.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}

std::string describe(const ChildResult& r) {
  std::string s = r.signal != 0 ? "signal " + std::to_string(r.signal)
                                : "exit " + std::to_string(r.status);
  return s + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

}  // namespace guard_test
