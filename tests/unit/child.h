// Runs a piece of the loader's code in a forked child, so that its fatal
// paths (one line on standard error, exit_group(2)) can be watched from the
// test, and shares memory with it, so that what the code left in memory can
// be inspected after the child is gone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace hoist_unit {

// Exit status of a child whose body returned.
constexpr int kBodyReturned = 125;

struct ChildOutcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  // Each write the child made to its standard error, one entry per system
  // call: standard error is a datagram socket, so calls are not merged.
  std::vector<std::string> writes;
};

ChildOutcome run_in_child(const std::function<void()>& body, int timeout_seconds = 30);

// For assertion messages.
std::string describe(const ChildOutcome& c);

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
