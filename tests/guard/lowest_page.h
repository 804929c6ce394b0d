// What the kernel lets a process map below hoist's text, found by trying,
// and the ways a test child gives up the right to map low pages.
#pragma once

#include <stdint.h>

#include <functional>

#include "hoist_layout.h"

namespace guard_test {

// Where the guard region ends: hoist's text starts there.
inline constexpr uint64_t kGuardEnd = HOIST_TEXT_START;

// /proc/sys/vm/mmap_min_addr.
uint64_t mmap_min_addr();

// In a forked child that first runs restrict, tries the guard's own request
// (PROT_NONE, private anonymous, no reserve, fixed) for [p, kGuardEnd) at
// p = 0 and then page by page up; returns the first p the kernel accepts, or
// kGuardEnd when it accepts none.
uint64_t lowest_mappable_page(const std::function<void()>& restrict);

// For a child before exec: removes CAP_SYS_RAWIO from the bounding set and
// from the effective, permitted and inheritable sets, so that neither this
// process nor what it execs holds it, even as root.  _exit(127) on failure.
void drop_sys_rawio();

// For a child before exec: becomes uid and gid 65534 with no groups.
// _exit(127) on failure.
void become_nobody();

}  // namespace guard_test
