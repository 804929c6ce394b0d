// When does hoist's exec-time reservation matter?  A program can instead
// reserve the range itself, with MAP_FIXED_NOREPLACE, as soon as its main
// runs; that works as long as nothing the kernel and the dynamic linker
// placed at the start lies in the range.  This starts such a program
// (programs/self_reserve.c, a glibc PIE) many times for each top and each
// of the kernel's layouts, and counts the starts in which the range was
// already taken, with what lay in the way.
//
//   hoist_reserve_bench [--starts N | --quick]
//   hoist_reserve_bench --phases [--rounds N]
//
// The range is [0x10000, T), all that hoist's image and reserve cover.
//
// --phases asks where the time of a reservation at exec goes.  It starts a
// program of one page at 0x10000 (programs/stamp.S) that writes the time at
// its entry and exits, linked with a reserve header of several extents and
// filled by segfill like hoist's, all in each round in alternating order,
// and gives the medians of the time from posix_spawn to the entry (the
// exec) and from the entry to the end of wait4 (the exit and its teardown),
// with their differences to the image without a reserve.
//
// Exit status 0 when every start ended with 0 (reserved) or 1 (in the way),
// or every stamp ran; 2 otherwise, 1 for a bad command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kLow = 0x10000;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

struct Layout {
  const char* name;
  void (*in_child)();
};

const Layout kLayouts[] = {
    {"default", [] {}},
    {"ulimit -s unlimited",
     [] {
       const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
       if (setrlimit(RLIMIT_STACK, &unlimited) != 0) _exit(3);
     }},
    {"setarch -L", [] { personality(ADDR_COMPAT_LAYOUT); }},
    {"setarch -R", [] { personality(ADDR_NO_RANDOMIZE); }},
};

// Below every base the kernel starts mappings from, then around each of
// them: the top-down mmap base with no stack limit (about 21 TiB), the
// bottom-up one (about 42.7 TiB), and the base of a PIE (about 85.3 TiB).
const uint64_t kTops[] = {
    1 * kGiB,  4 * kGiB,  64 * kGiB, 1 * kTiB,   16 * kTiB,     20 * kTiB,
    21 * kTiB, 22 * kTiB, 42 * kTiB, 43 * kTiB,  44 * kTiB,     64 * kTiB,
    85 * kTiB, 86 * kTiB, 96 * kTiB, 126 * kTiB, 0x7ffbff6ff000 /* the greatest */};

struct Tally {
  int reserved = 0;
  int in_the_way = 0;
  int failed = 0;
  std::map<std::string, int> what;  // first mapping in the way
};

// One start: fork, set the layout, exec; the first line of its output.
int start_once(const Layout& layout, const std::string& low, const std::string& top,
               std::string* first_line) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    layout.in_child();
    execl(HOIST_BENCH_SELF_RESERVE, HOIST_BENCH_SELF_RESERVE, low.c_str(), top.c_str(),
          static_cast<char*>(nullptr));
    _exit(3);
  }
  close(out[1]);
  char buffer[512];
  std::string text;
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  *first_line = text.substr(0, text.find('\n'));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "%llx", static_cast<unsigned long long>(v));
  return s;
}

std::string size_name(uint64_t top) {
  char s[32];
  if (top % kTiB == 0) {
    std::snprintf(s, sizeof s, "%llu TiB", static_cast<unsigned long long>(top / kTiB));
  } else if (top % kGiB == 0) {
    std::snprintf(s, sizeof s, "%llu GiB", static_cast<unsigned long long>(top / kGiB));
  } else {
    std::snprintf(s, sizeof s, "0x%s", hex(top).c_str());
  }
  return s;
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Stamp {
  std::string name;
  std::string path;
  std::vector<int64_t> exec_ns;  // posix_spawn to the program's entry
  std::vector<int64_t> exit_ns;  // the entry to the end of wait4
};

// One start of a stamp image; false when it did not run as it should.
bool time_stamp(Stamp* s) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {s->path.data(), nullptr};
  pid_t pid = 0;
  const int64_t before = now_ns();
  const int spawned = posix_spawn(&pid, s->path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  timespec entry{};
  const bool read_all = spawned == 0 && read(out[0], &entry, sizeof entry) == sizeof entry;
  close(out[0]);
  int status = 0;
  const bool waited = spawned == 0 && wait4(pid, &status, 0, nullptr) == pid;
  const int64_t after = now_ns();
  if (!read_all || !waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const int64_t at = int64_t{entry.tv_sec} * 1000000000 + entry.tv_nsec;
  s->exec_ns.push_back(at - before);
  s->exit_ns.push_back(after - at);
  return true;
}

double median_us(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]) / 1000.0;
}

int phases(int rounds) {
  std::vector<Stamp> stamps;
  std::istringstream list(HOIST_BENCH_STAMPS);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t eq = item.find('=');
    stamps.push_back({item.substr(0, eq), item.substr(eq + 1), {}, {}});
  }
  constexpr int kWarmup = 100;
  for (int round = 0; round < kWarmup + rounds; ++round) {
    for (size_t k = 0; k < stamps.size(); ++k) {
      Stamp& s = stamps[round % 2 == 0 ? k : stamps.size() - 1 - k];
      if (!time_stamp(&s)) {
        std::fprintf(stderr, "%s did not run\n", s.path.c_str());
        return 2;
      }
      if (round < kWarmup) s.exec_ns.pop_back(), s.exit_ns.pop_back();
    }
  }
  std::printf("one-page program at 0x10000 with a reserve, %d rounds, medians in microseconds\n\n",
              rounds);
  std::printf("| reserve | exec | exit | exec more | exit more |\n|---|---|---|---|---|\n");
  const double exec0 = median_us(stamps[0].exec_ns);
  const double exit0 = median_us(stamps[0].exit_ns);
  for (const Stamp& s : stamps) {
    const double exec = median_us(s.exec_ns);
    const double exit = median_us(s.exit_ns);
    std::printf("| %s | %.2f | %.2f | %+.2f | %+.2f |\n", s.name.c_str(), exec, exit, exec - exec0,
                exit - exit0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 200;
  int rounds = 20000;
  bool timing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      starts = 25;
      rounds = 2000;
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (a == "--phases") {
      timing = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--starts N | --quick]\n       %s --phases [--rounds N]\n",
                   argv[0], argv[0]);
      return 1;
    }
  }
  if (starts < 1 || rounds < 1) return 1;
  if (timing) return phases(rounds);

  std::printf(
      "[0x10000, T) reserved with MAP_FIXED_NOREPLACE when main starts: starts in which "
      "it was taken, of %d\n\n",
      starts);
  std::printf("| T |");
  for (const Layout& l : kLayouts) std::printf(" %s |", l.name);
  std::printf("\n|---|");
  for (size_t i = 0; i < std::size(kLayouts); ++i) std::printf("---|");
  std::printf("\n");
  bool all_ran = true;
  for (const uint64_t top : kTops) {
    std::printf("| %s |", size_name(top).c_str());
    for (const Layout& layout : kLayouts) {
      Tally t;
      for (int i = 0; i < starts; ++i) {
        std::string line;
        const int status = start_once(layout, hex(kLow), hex(top), &line);
        if (status == 0) {
          ++t.reserved;
        } else if (status == 1) {
          ++t.in_the_way;
          ++t.what[line];
        } else {
          ++t.failed;
        }
      }
      all_ran &= t.failed == 0;
      std::printf(" %d", t.in_the_way);
      if (!t.what.empty()) {
        std::string most;
        int count = 0;
        for (const auto& [name, n] : t.what) {
          if (n > count) most = name, count = n;
        }
        std::printf(" (%s)", most.c_str());
      }
      if (t.failed != 0) std::printf(", %d failed", t.failed);
      std::printf(" |");
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return all_ran ? 0 : 2;
}
