// When does hoist's exec-time reservation matter?  A program can instead
// reserve the range itself, with MAP_FIXED_NOREPLACE, as soon as its main
// runs; that works as long as nothing the kernel and the dynamic linker
// placed at the start lies in the range.  This starts such a program
// (programs/self_reserve.c, a glibc PIE) many times for each top and each
// of the kernel's layouts, and counts the starts in which the range was
// already taken, with what lay in the way.
//
//   hoist_reserve_bench [--starts N | --quick]
//
// The range is [0x10000, T), all that hoist's image and reserve cover.
// Exit status 0 when every start ended with 0 (reserved) or 1 (in the way),
// 2 otherwise, 1 for a bad command line.
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

const uint64_t kTops[] = {
    1 * kGiB,  4 * kGiB,  64 * kGiB, 1 * kTiB,  16 * kTiB,       32 * kTiB,
    40 * kTiB, 42 * kTiB, 44 * kTiB, 64 * kTiB, 84 * kTiB,       85 * kTiB,
    86 * kTiB, 96 * kTiB, 126 * kTiB, 0x7ffbff6ff000 /* the greatest */};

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

}  // namespace

int main(int argc, char** argv) {
  int starts = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      starts = 25;
    } else if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--starts N | --quick]\n", argv[0]);
      return 1;
    }
  }
  if (starts < 1) return 1;

  std::printf("[0x10000, T) reserved with MAP_FIXED_NOREPLACE when main starts: starts in which "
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
