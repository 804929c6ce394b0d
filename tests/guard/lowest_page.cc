#include "lowest_page.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "helpers.h"

namespace guard_test {

uint64_t mmap_min_addr() {
  std::ifstream in("/proc/sys/vm/mmap_min_addr");
  uint64_t v = 0;
  if (!(in >> v)) throw std::runtime_error("cannot read /proc/sys/vm/mmap_min_addr");
  return v;
}

uint64_t lowest_mappable_page(const std::function<void()>& restrict) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const uint64_t page = hoist_test::page_size();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (restrict) restrict();
    uint64_t found = kGuardEnd;
    for (uint64_t p = 0; p < kGuardEnd; p += page) {
      void* want = reinterpret_cast<void*>(p);
      void* got = mmap(want, kGuardEnd - p, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (got == want) {
        found = p;
        break;
      }
    }
    const bool ok = write(fds[1], &found, sizeof found) == static_cast<ssize_t>(sizeof found);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  uint64_t found = 0;
  const ssize_t n = read(fds[0], &found, sizeof found);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof found) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("probe child for the lowest page failed");
  }
  return found;
}

void drop_sys_rawio() {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0) _exit(127);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) _exit(127);
  const uint32_t bit = 1u << (CAP_SYS_RAWIO % 32);
  __user_cap_data_struct& word = data[CAP_SYS_RAWIO / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) _exit(127);
}

void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(127);
}

}  // namespace guard_test
