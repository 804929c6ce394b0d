/*
 * Runs gdb and the programs it debugs as child processes, and cuts their output down to text that
 * tests can compare. run_gdb only builds an argument list and leaves the process to
 * hoist_test::run; run_gdb_on_terminal forks its own child and uses read_until to keep in step
 * with gdb's prompts. A Waiting object owns a background process from constructor to destructor,
 * and dump_core attaches a batch gdb to it in between.
 */
#include "gdb_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "hoist_test/paths.h"

namespace hoist_gdb {

// Asks the shell, whose built-in "command -v" prints nothing for an unknown name, so path stays
// empty then, as it does when popen fails.
std::string tool_path(const std::string& name) {
  std::string path;
  if (FILE* p = popen(("command -v " + name + " 2>/dev/null").c_str(), "r")) {
    char line[4096];
    if (fgets(line, sizeof line, p) != nullptr) path = line;
    pclose(p);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

// Only the name is made here, not the file. The process id keeps test processes running side by
// side apart; the same name twice in one process gives the same path.
ScratchFile::ScratchFile(const std::string& name)
    : path(testing::TempDir() + name + "_" + std::to_string(getpid())) {}

ScratchFile::~ScratchFile() {
  // With an error code remove does not throw for a failure, which in a destructor would end the
  // test program.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string program(const std::string& name) {
  return std::string(hoist_test::kProgramsDir) + "/" + name;
}

std::string flows(const std::string& name) { return std::string(HOIST_GDB_FLOWS_DIR) + "/" + name; }

hoist_test::RunResult run_gdb(const std::vector<std::string>& options,
                              const std::vector<std::string>& commands,
                              const std::vector<std::string>& argv) {
  std::vector<std::string> gdb = {tool_path("gdb"), "-nx", "-batch"};
  // -iex commands run before gdb loads the program, so the settings already hold while it reads
  // symbols.
  for (const char* setting : {"set debuginfod enabled off", "set breakpoint pending on"}) {
    gdb.push_back("-iex");
    gdb.push_back(setting);
  }
  gdb.insert(gdb.end(), options.begin(), options.end());
  for (const std::string& c : commands) {
    gdb.push_back("-ex");
    gdb.push_back(c);
  }
  if (!argv.empty()) gdb.push_back("--args");
  gdb.insert(gdb.end(), argv.begin(), argv.end());
  hoist_test::RunOptions run_options;
  run_options.timeout_seconds = 120;
  return hoist_test::run(gdb, run_options);
}

namespace {

// Reads from fd until text has appeared in out past at, or the time is up.
bool read_until(int fd, std::string& out, size_t at, const std::string& text, int seconds) {
  pollfd p = {fd, POLLIN, 0};
  char buffer[4096];
  // waited counts only polls that brought nothing, 100 ms each, so seconds limits the silence in
  // total and not the running time. Searching all of out from at also finds text split between two
  // reads.
  for (int waited = 0; out.find(text, at) == std::string::npos; ) {
    if (poll(&p, 1, 100) != 1) {
      if (++waited > seconds * 10) return false;
      continue;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

hoist_test::RunResult run_gdb_on_terminal(const std::vector<std::string>& options,
                                          const std::vector<std::string>& commands,
                                          const std::vector<std::string>& argv) {
  std::vector<std::string> gdb = {tool_path("gdb"), "-nx", "-q"};
  for (const char* setting : {"set debuginfod enabled off", "set style enabled off",
                              "set pagination off", "set confirm off", "set width 0",
                              "set breakpoint pending on"}) {
    gdb.push_back("-iex");
    gdb.push_back(setting);
  }
  gdb.insert(gdb.end(), options.begin(), options.end());
  if (!argv.empty()) gdb.push_back("--args");
  gdb.insert(gdb.end(), argv.begin(), argv.end());
  hoist_test::RunResult r;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : gdb) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, so that a failed exec does not run the test program's own exit handlers in the child.
    _exit(127);
  }
  if (pid < 0) return r;
  const std::string prompt = "(gdb) ";
  size_t at = 0;
  r.timed_out = !read_until(terminal, r.out, at, prompt, 60);
  // One round more than there are commands: with two, rounds 0 and 1 type them and round 2 types
  // quit, after which no prompt is awaited.
  for (size_t i = 0; i <= commands.size() && !r.timed_out; ++i) {
    const std::string line = (i < commands.size() ? commands[i] : std::string("quit")) + "\n";
    at = r.out.size();
    if (write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    // The terminal echoes what is typed, so the search skips that many characters. It starts past
    // the end of r.out at first, where find simply reports no match.
    if (i < commands.size()) r.timed_out = !read_until(terminal, r.out, at + line.size(), prompt, 60);
  }
  // This text is not expected to turn up, so the call reads until gdb closes the terminal or stays
  // silent for 5 seconds.
  read_until(terminal, r.out, r.out.size(), "\x04never", 5);  // to the end
  // Keeps waitpid from blocking on a gdb that did not quit. One that has already exited keeps its
  // status.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  // The terminal's line ends.
  std::string text;
  for (const char c : r.out) {
    if (c != '\r') text += c;
  }
  r.out = text;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Waiting::Waiting(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end too, read would not report the end of output if the program
  // exited early.
  close(out[1]);
  std::string seen;
  pollfd fd = {out[0], POLLIN, 0};
  char buffer[256];
  while (seen.find("ready\n") == std::string::npos && poll(&fd, 1, 10000) == 1) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  // The program has no reader from here on, so it must not write to standard output after "ready".
  close(out[0]);
  ready_ = seen.find("ready\n") != std::string::npos;
}

Waiting::~Waiting() {
  // pid_ is -1 when pipe or fork failed, and kill(-1, ...) would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string dump_core(const Waiting& program, const std::string& path) {
  const auto dump = run_gdb({"-p", program.pid()}, {"generate-core-file " + path}, {});
  // Success is judged by gdb's message, not by its exit status.
  return dump.out.find("Saved corefile") == std::string::npos ? std::string() : path;
}

const std::vector<std::string>& extension() {
  // Built on the first call, so it can be used while another file's globals are being initialised,
  // as gdb_test.cc does for kExtension.
  static const std::vector<std::string> options = {"-x", HOIST_GDB_EXTENSION};
  return options;
}

std::vector<std::string> hoisted(std::vector<std::string> argv) {
  argv.insert(argv.begin(), hoist_test::kHoist);
  return argv;
}

std::string library_table(const std::string& out) {
  // Empty when gdb printed no table. Otherwise the result runs to the end of the output, later
  // commands included.
  const auto at = out.find("Shared Object Library");
  return at == std::string::npos ? std::string() : out.substr(at);
}

int line_of(const std::string& file, const std::string& text) {
  std::ifstream in(std::string(hoist_test::kSourceDir) + "/tests/" + file);
  std::string line;
  // Counts from 1, as gdb does. The first match wins, so text must not occur earlier in the file.
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) return n;
  }
  // Also reached when the file cannot be opened. The test is marked failed but goes on with 0,
  // which is no line's number.
  ADD_FAILURE() << file << " has no line with " << text;
  return 0;
}

std::string comparable(const std::string& text) {
  static const std::regex address("0x[0-9a-f]+"), process("(process|LWP) [0-9]+");
  // "0x7ffe10" becomes "0x?" and "process 4242" becomes "process N"; $1 keeps the word that was
  // matched.
  return std::regex_replace(std::regex_replace(text, address, "0x?"), process, "$1 N");
}

void expect_match(const std::string& out, const std::string& pattern) {
  // The pattern may match anywhere in out, but "." does not match a line end, so a pattern over
  // several lines has to spell out \n.
  EXPECT_TRUE(std::regex_search(out, std::regex(pattern)))
      << "no match for " << pattern << " in\n"
      << out;
}

}  // namespace hoist_gdb
