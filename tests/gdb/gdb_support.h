// Driving gdb (and lldb) as users do, and comparing what it shows for a
// program started by hoist with what it shows for a direct start.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace hoist_gdb {

inline constexpr const char* kLdSo = "/lib64/ld-linux-x86-64.so.2";

// A debugger's path from PATH, or empty when it is not installed.
std::string tool_path(const std::string& name);
inline bool have_gdb() { return !tool_path("gdb").empty(); }

// A file in the test's temporary directory, removed whatever the test's
// outcome.
struct ScratchFile {
  explicit ScratchFile(const std::string& name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  std::string path;
};

// A test program of tests/programs, or of this directory's build.
std::string program(const std::string& name);
std::string flows(const std::string& name);

// gdb in batch mode without the user's init files or the network: the
// options, then each command, then the program and its arguments (none:
// gdb is started on nothing, or the options name what it debugs).  A
// breakpoint gdb cannot place yet is made pending, as a user answers gdb's
// question (batch mode would answer no).
hoist_test::RunResult run_gdb(const std::vector<std::string>& options,
                              const std::vector<std::string>& commands,
                              const std::vector<std::string>& argv);

// The same on a pseudo-terminal, as a user types: each command after gdb's
// prompt, then quit.  Styling and paging are off; gdb asks nothing.
hoist_test::RunResult run_gdb_on_terminal(const std::vector<std::string>& options,
                                          const std::vector<std::string>& commands,
                                          const std::vector<std::string>& argv);

// The options that load the extension.
const std::vector<std::string>& extension();

// A program started in the background (gdb_flows wait), waiting in its
// late library until it is killed; ready() once it said so.
class Waiting {
 public:
  explicit Waiting(const std::vector<std::string>& argv);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  bool ready() const { return ready_; }
  std::string pid() const { return std::to_string(pid_); }

 private:
  int pid_ = -1;
  bool ready_ = false;
};

// A core file of a Waiting program, written by gdb, in the test's
// temporary directory; empty when this user may not attach.
std::string dump_core(const Waiting& program, const std::string& path);

// argv with hoist in front.
std::vector<std::string> hoisted(std::vector<std::string> argv);

// The part of gdb's output from its shared-library table header on.
std::string library_table(const std::string& out);

// The number of the first line of a source file under tests/ that contains
// text.
int line_of(const std::string& file, const std::string& text);

// gdb's output with what differs between runs and starts taken out: the
// addresses and the process and thread ids.
std::string comparable(const std::string& text);

// Whether out matches the regular expression; the test fails with both
// texts when not.
void expect_match(const std::string& out, const std::string& pattern);

}  // namespace hoist_gdb
