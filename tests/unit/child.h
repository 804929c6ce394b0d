// Runs a piece of the loader's code in a forked child, so that its fatal
// paths (one line on standard error, exit_group(2)) can be watched from the
// test, and shares memory with it, so that what the code left in memory can
// be inspected after the child is gone.
#pragma once

#include <stddef.h>

#include <functional>

#include "process.h"

namespace hoist_unit {

// Exit status of a child whose body returned.
constexpr int kBodyReturned = 125;

// What the child did; its writes to standard error are kept apart, one
// entry per system call.
using ChildOutcome = hoist_test::RunResult;
using hoist_test::describe;

inline ChildOutcome run_in_child(const std::function<void()>& body, int timeout_seconds = 30) {
  return hoist_test::run_in_child(
      body, {.timeout_seconds = timeout_seconds, .returned_status = kBodyReturned,
             .separate_writes = true});
}

// Anonymous memory shared with children forked after it is made; a child
// sees it at the same address.
struct SharedMemory {
  explicit SharedMemory(size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  void* data;
  size_t size;
};

}  // namespace hoist_unit
