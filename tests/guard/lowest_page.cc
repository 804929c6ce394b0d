/*
 * Finds by trial how low the kernel lets a process map memory, and gives test children two ways to
 * shed privilege first. The trial runs in a child, so neither the restriction nor the mapping
 * reaches the caller, and the answer comes back as text on the child's stdout. The privilege
 * functions change the calling process itself and end it on failure, so they belong in a child.
 */
#include "lowest_page.h"

#include <grp.h>
#include <inttypes.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "helpers.h"
#include "process.h"

namespace guard_test {

uint64_t mmap_min_addr() {
  std::ifstream in("/proc/sys/vm/mmap_min_addr");
  uint64_t v = 0;
  if (!(in >> v)) throw std::runtime_error("cannot read /proc/sys/vm/mmap_min_addr");
  return v;
}

uint64_t lowest_mappable_page(const std::function<void()>& restrict) {
  const hoist_test::RunResult r = hoist_test::run_in_child([&restrict] {
    if (restrict) restrict();
    const uint64_t page = hoist_test::page_size();
    uint64_t found = kGuardEnd;
    for (uint64_t p = 0; p < kGuardEnd; p += page) {
      void* want = reinterpret_cast<void*>(p);
      void* got = mmap(want, kGuardEnd - p, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
      // elsewhere, so the result must equal the request.
      if (got == want) {
        found = p;
        break;
      }
    }
    std::printf("%llu\n", static_cast<unsigned long long>(found));
    std::fflush(stdout);
  });
  uint64_t found = 0;
  if (r.status != 0 || std::sscanf(r.out.c_str(), "%" SCNu64, &found) != 1) {
    throw std::runtime_error("probe child for the lowest page failed: " + hoist_test::describe(r));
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
  // The uid goes last: once it is no longer root's, setgroups and setgid would be refused.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(127);
}

}  // namespace guard_test
