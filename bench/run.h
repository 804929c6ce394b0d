// Running and timing: the commands of one benchmark run, each spawned once
// per round in a fresh random order, with its time and page faults in each
// round.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using Argv = std::vector<std::string>;
// Commands each with its name: the programs, the rows of a table.
using NamedArgvs = std::vector<std::pair<std::string, Argv>>;

// One command as run in every round, with its time in each round.
struct Command {
  Argv argv;
  int status;  // the exit status it must end with
  std::vector<int64_t> times;
  std::vector<int64_t> faults;  // minor page faults of the process
};

// The commands of a run, each once however many pairs and stage rows
// share it.
struct Run {
  std::vector<Command> commands;
  std::map<Argv, size_t> index;
};

// The index of argv's command in run, added when it is not there yet.
size_t add_command(Run* run, const Argv& argv, int status = 0);

// The command of argv, which must have been added.
const Command& command_of(const Run& run, const Argv& argv);

// PROGRAM (its argv) started by hoist.
Argv under(const std::string& hoist, const Argv& program);

// argv started where the kernel refuses every fixed mapping below 64 KiB,
// as vm.mmap_min_addr 65536 (the common distributions' default) refuses it
// to an unprivileged process: a seccomp filter stands in for the kernel's
// refusal (EPERM), whatever this machine's own setting.  Marked by a first
// word of its own, which the tables show.
Argv low_pages_refused(const Argv& argv);

// argv as one line, words separated by spaces.
std::string join(const Argv& argv);

int64_t now_ns();

// Runs warm-up rounds (not recorded), then the measured ones, standard
// streams on /dev/null.  False, with the command named, when any run fails.
bool run_rounds(Run* run, int rounds, uint32_t seed);
