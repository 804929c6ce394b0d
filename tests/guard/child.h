// Runs a piece of code in a forked child and collects what it wrote to
// standard output and standard error and how it ended, so that code which
// ends the process (the loader's fail) can be watched from a test.
#pragma once

#include <functional>
#include <string>

namespace guard_test {

struct ChildResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The child runs body and exits with status 0 when body returns.
ChildResult run_in_child(const std::function<void()>& body);

std::string describe(const ChildResult& r);

}  // namespace guard_test
