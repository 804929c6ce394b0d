#include "run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>

extern char** environ;

namespace {

constexpr int kWarmupRounds = 30;

// Spawns argv with standard streams on /dev/null and returns the time to
// its end, or -1 when it could not be started or ended otherwise than with
// the expected status.  Its page faults go to *faults.
int64_t time_one(const Command& c, posix_spawn_file_actions_t* actions, int64_t* faults) {
  std::vector<char*> args;
  for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const int64_t end = now_ns();
  *faults = usage.ru_minflt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) return -1;
  return end - start;
}

bool run_rounds(Run* run, int rounds, uint32_t seed, posix_spawn_file_actions_t* actions) {
  std::mt19937 random(seed);
  std::vector<size_t> order(run->commands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < kWarmupRounds + rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      Command& c = run->commands[i];
      int64_t faults = 0;
      const int64_t t = time_one(c, actions, &faults);
      if (t < 0) {
        std::printf("FAILED: %s did not end with status %d (round %d)\n", join(c.argv).c_str(),
                    c.status, round);
        return false;
      }
      if (round >= kWarmupRounds) {
        c.times.push_back(t);
        c.faults.push_back(faults);
      }
    }
  }
  return true;
}

}  // namespace

size_t add_command(Run* run, const Argv& argv, int status) {
  const auto found = run->index.find(argv);
  if (found != run->index.end()) return found->second;
  run->commands.push_back(Command{argv, status, {}, {}});
  run->index[argv] = run->commands.size() - 1;
  return run->commands.size() - 1;
}

const Command& command_of(const Run& run, const Argv& argv) {
  return run.commands[run.index.at(argv)];
}

Argv under(const std::string& hoist, const Argv& program) {
  Argv started = {hoist};
  started.insert(started.end(), program.begin(), program.end());
  return started;
}

std::string join(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool run_rounds(Run* run, int rounds, uint32_t seed) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool ran = run_rounds(run, rounds, seed, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return ran;
}
