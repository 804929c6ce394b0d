// Launch latency of programs started directly and under hoist, the system
// calls hoist makes for one start, and the size of its image.
//
//   hoist_bench [--runs N] [--hoist PATH] [--no-strace] [--decompose]
//
// Each pair is timed interleaved (A B A B ...) from posix_spawn to the end of
// waitpid, so that drift in the machine's state falls on both sides alike.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
  int runs = 2000;
  std::string hoist = HOIST_BENCH_HOIST;
  bool strace = true;
  bool decompose = false;
};

struct Pair {
  std::string name;
  std::vector<std::string> a;  // baseline
  std::vector<std::string> b;  // under hoist
  double target;               // largest acceptable ratio of medians
};

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Spawns argv with standard streams on /dev/null and returns the time to
// its end, or -1 if it did not exit with the expected status.
int64_t time_one(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
                 int expected_status = 0) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const int64_t end = now_ns();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) return -1;
  return end - start;
}

double median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2.0;
}

double quantile(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  return double(v[size_t(q * double(v.size() - 1))]);
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool measure(const Pair& p, int runs, posix_spawn_file_actions_t* actions) {
  std::vector<int64_t> a, b;
  for (int i = 0; i < 50; ++i) {  // warm the page cache and the spawn path
    if (time_one(p.a, actions) < 0 || time_one(p.b, actions) < 0) {
      std::printf("%-22s FAILED to run: %s  |  %s\n", p.name.c_str(), join(p.a).c_str(),
                  join(p.b).c_str());
      return false;
    }
  }
  for (int i = 0; i < runs; ++i) {
    a.push_back(time_one(p.a, actions));
    b.push_back(time_one(p.b, actions));
  }
  if (std::count(a.begin(), a.end(), -1) + std::count(b.begin(), b.end(), -1) != 0) {
    std::printf("%-22s FAILED during the runs\n", p.name.c_str());
    return false;
  }
  const double ma = median(a) / 1000.0, mb = median(b) / 1000.0;
  const double ratio = mb / ma;
  std::printf("%-22s %9.1f %9.1f %9.1f %9.1f %8.3f %7.2f  %s\n", p.name.c_str(), ma,
              quantile(a, 0.9) / 1000.0, mb, quantile(b, 0.9) / 1000.0, ratio, p.target,
              ratio <= p.target ? "met" : "MISSED");
  std::printf("%-22s   A: %s\n%-22s   B: %s\n", "", join(p.a).c_str(), "", join(p.b).c_str());
  return ratio <= p.target;
}

// Where hoist's extra time goes: the same runs cut short at each stage,
// timed interleaved like the pairs.  Differences of medians are the cost of
// the stage between two rows.
void decompose(const std::string& hoist, const std::string& minimal, int runs,
               posix_spawn_file_actions_t* actions) {
  struct Stage {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::vector<int64_t> times;
  };
  std::vector<Stage> stages = {
      {"minimal, directly", {minimal}, 0, {}},
      {"hoist, usage line only", {hoist}, 2, {}},
      {"hoist, guard + failed open", {hoist, "/nonexistent"}, 2, {}},
      {"hoist, minimal", {hoist, minimal}, 0, {}},
  };
  for (int i = 0; i < runs; ++i) {
    for (auto& s : stages) {
      const int64_t t = time_one(s.argv, actions, s.status);
      if (t < 0) {
        std::printf("\nstage %s FAILED\n", s.name);
        return;
      }
      s.times.push_back(t);
    }
  }
  std::printf("\nwhere the time goes, %d interleaved runs, median microseconds\n", runs);
  double previous = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    const double m = median(stages[i].times) / 1000.0;
    if (i == 0) {
      std::printf("  %-28s %9.1f\n", stages[i].name, m);
    } else {
      std::printf("  %-28s %9.1f  (%+.1f over the row above)\n", stages[i].name, m, m - previous);
    }
    previous = m;
  }
}

// ---- ELF reading, for the mapping plan and the image's sizes ----

std::vector<char> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

template <typename T>
T at(const std::vector<char>& bytes, uint64_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

struct PlanCount {
  int loads = 0, bss = 0, holes = 0, reads = 2, stats = 0;
};

// What hoist's mapping plan needs for one file: one read for the header and
// a table right behind it (two when the table lies elsewhere), an fstat only
// when hoist clears a bss tail itself or uses an interpreter path in place,
// one mmap per PT_LOAD that covers a page, one anonymous mmap per bss tail
// beyond the file's last page, one mprotect per gap between segments.
PlanCount plan_count(const std::string& path, uint64_t page) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  PlanCount c;
  if (eh.e_phoff == sizeof(Elf64_Ehdr) &&
      sizeof(Elf64_Ehdr) + uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) <= bytes.size()) {
    c.reads = 1;
  }
  uint64_t prev_end = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf64_Phdr>(bytes, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_INTERP) c.stats = 1;
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = ph.p_vaddr & ~(page - 1);
    if (c.loads > 0 && start > prev_end) ++c.holes;
    const uint64_t file_end = (ph.p_vaddr + ph.p_filesz + page - 1) & ~(page - 1);
    const uint64_t mem_end = (ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if (mem_end > file_end) ++c.bss;
    const bool tail = ph.p_memsz > ph.p_filesz && (ph.p_flags & PF_W) != 0 &&
                      ((ph.p_vaddr + ph.p_filesz) & (page - 1)) != 0;
    if (tail) c.stats = 1;
    prev_end = mem_end;
    if (c.loads == 0 || mem_end > start) ++c.loads;
  }
  return c;
}

void report_sizes(const std::string& path) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  const auto names = at<Elf64_Shdr>(bytes, eh.e_shoff + uint64_t(eh.e_shstrndx) * eh.e_shentsize);
  std::printf("\nhoist image %s: file %zu bytes\n", path.c_str(), bytes.size());
  for (int i = 0; i < eh.e_shnum; ++i) {
    const auto sh = at<Elf64_Shdr>(bytes, eh.e_shoff + uint64_t(i) * eh.e_shentsize);
    if (!(sh.sh_flags & SHF_ALLOC)) continue;
    const char* name = bytes.data() + names.sh_offset + sh.sh_name;
    std::printf("  %-12s %7llu bytes at 0x%llx\n", name,
                static_cast<unsigned long long>(sh.sh_size),
                static_cast<unsigned long long>(sh.sh_addr));
  }
}

// ---- System calls of one start, from strace ----

bool have_strace() { return system("command -v strace >/dev/null 2>&1") == 0; }

void report_syscalls(const std::string& hoist, const std::string& program) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  char trace[] = "/tmp/hoist_bench.XXXXXX";
  const int fd = mkstemp(trace);
  if (fd < 0) return;
  close(fd);
  const std::string cmd = "strace -qq -o " + std::string(trace) + " " + hoist + " " + program;
  if (system(cmd.c_str()) != 0) {
    std::printf("\nstrace run failed: %s\n", cmd.c_str());
    unlink(trace);
    return;
  }
  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || line.rfind("+++", 0) == 0) continue;
    calls.push_back(line.substr(0, paren));
  }
  unlink(trace);
  // The first call is the execve of hoist, the last the program's own
  // exit_group (its only call): hoist's calls lie between them.
  if (calls.size() < 2 || calls.front() != "execve" || calls.back() != "exit_group") {
    std::printf("\nunexpected trace of %s\n", cmd.c_str());
    return;
  }
  std::map<std::string, int> by_name;
  for (size_t i = 1; i + 1 < calls.size(); ++i) ++by_name[calls[i]];
  const int hoist_calls = int(calls.size()) - 2;

  // The guard tries page after page from 0 until the kernel accepts one;
  // the kernel refuses every page below mmap_min_addr.
  uint64_t min_addr = 0;
  std::ifstream("/proc/sys/vm/mmap_min_addr") >> min_addr;
  const int refused = int(std::min<uint64_t>((min_addr + page - 1) / page, 0x10000 / page));
  const PlanCount c = plan_count(program, page);
  const int guard = refused + 1;
  const int minimum = guard + 1 /*open*/ + c.reads + c.stats + c.loads + c.bss + c.holes +
                      1 /*close*/;
  std::printf("\nsystem calls hoist makes to start %s: %d\n  ", program.c_str(), hoist_calls);
  for (const auto& [name, n] : by_name) std::printf(" %s %d", name.c_str(), n);
  std::printf(
      "\n  minimum of the mapping plan: %d = guard %d (%d refused below mmap_min_addr=%llu) "
      "+ open 1 + pread %d + fstat %d + mmap %d PT_LOAD + %d bss + mprotect %d hole + close 1"
      "\n  %s\n",
      minimum, guard, refused, static_cast<unsigned long long>(min_addr), c.reads, c.stats,
      c.loads, c.bss, c.holes, hoist_calls == minimum ? "matches the minimum" : "DIFFERS from the minimum");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      o.runs = std::atoi(argv[++i]);
    } else if (a == "--hoist" && i + 1 < argc) {
      o.hoist = argv[++i];
    } else if (a == "--no-strace") {
      o.strace = false;
    } else if (a == "--decompose") {
      o.decompose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--hoist PATH] [--no-strace] [--decompose]\n",
                   argv[0]);
      return 1;
    }
  }
  if (o.runs < 1) o.runs = 1;

  const std::string ldso = HOIST_BENCH_LDSO;
  const std::string minimal = HOIST_BENCH_MINIMAL;
  const std::string glibc = HOIST_BENCH_GLIBC_STATIC_PIE;
  const std::string dynamic = HOIST_BENCH_DYNAMIC;
  const std::vector<Pair> pairs = {
      {"minimal static-pie", {minimal}, {o.hoist, minimal}, 1.10},
      {"glibc static-pie", {glibc}, {o.hoist, glibc}, 1.05},
      {"ld.so route", {ldso, dynamic}, {o.hoist, ldso, dynamic}, 1.05},
      // The same objects linked with 64 GiB reserved at zero, against the
      // delivered image: what the reservation costs.
      {"64 GiB reserved", {o.hoist, minimal}, {HOIST_BENCH_HOIST_64G, minimal}, 1.05},
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::printf("launch latency, spawn to exit, %d interleaved runs each, microseconds\n", o.runs);
  std::printf("%-22s %9s %9s %9s %9s %8s %7s\n", "", "A median", "A p90", "B median", "B p90",
              "B/A", "target");
  bool all_met = true;
  for (const auto& p : pairs) all_met = measure(p, o.runs, &actions) && all_met;
  if (o.decompose) decompose(o.hoist, minimal, o.runs, &actions);
  posix_spawn_file_actions_destroy(&actions);

  if (o.strace && have_strace()) {
    report_syscalls(o.hoist, minimal);
  } else {
    std::printf("\nsystem calls: strace not run\n");
  }
  report_sizes(o.hoist);
  return all_met ? 0 : 3;
}
