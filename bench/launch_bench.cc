// Launch latency of programs started directly and under hoist, where hoist's
// time goes, the system calls it makes for one start, and its image's size.
//
//   hoist_bench [--runs N | --quick] [--hoist PATH] [--baseline PATH]...
//               [--stages] [--seed N] [--no-strace] [--require-targets]
//
// Every round runs each distinct command once, in a fresh random order, from
// posix_spawn to the end of waitpid.  A pair's figure is the median over the
// rounds of its per-round ratio B/A: both sides of a ratio come from the same
// moment of a shared, noisy machine, and the order inside a round changes so
// that neither side always follows the other.
//
// Exit status: 0 when every run ended as expected and every check held,
// whether or not the targets were met (the table says); 1 for a bad command
// line; 2 when a run failed or a check did not hold; 3 only with
// --require-targets, when all ran and held but a target was missed.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kWarmupRounds = 30;

struct Options {
  int runs = 3000;
  std::string hoist = HOIST_BENCH_HOIST;
  std::vector<std::string> baselines;  // other hoists to set side by side
  bool stages = false;
  bool strace = true;
  bool require_targets = false;
  uint32_t seed = 0;
};

using Argv = std::vector<std::string>;

// One command as run in every round, with its time in each round.
struct Command {
  Argv argv;
  int status;  // the exit status it must end with
  std::vector<int64_t> times;
  std::vector<int64_t> faults;  // minor page faults of the process
};

struct Pair {
  std::string name;
  Argv a;         // baseline: the kernel starts the program
  Argv b;         // the same program under hoist
  double target;  // largest acceptable median ratio B/A; 0 for none
};

// The commands of a run, each once however many pairs and stage rows
// share it.
struct Run {
  std::vector<Command> commands;
  std::map<Argv, size_t> index;
};

size_t add_command(Run* run, const Argv& argv, int status = 0) {
  const auto found = run->index.find(argv);
  if (found != run->index.end()) return found->second;
  run->commands.push_back(Command{argv, status, {}, {}});
  run->index[argv] = run->commands.size() - 1;
  return run->commands.size() - 1;
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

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

std::string join(const Argv& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs warm-up rounds (not recorded), then the measured ones.  False, with
// the command named, when any run fails.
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

// The median and a distribution-free 95% confidence interval for it: the
// order statistics n/2 -+ 0.98 sqrt(n).
struct Estimate {
  double median, low, high;
};

Estimate estimate(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  const double reach = 0.98 * std::sqrt(double(n));
  const auto at = [&](double rank) { return v[size_t(std::clamp(rank, 0.0, double(n - 1)))]; };
  return {mid, at(std::floor(double(n) / 2 - reach)), at(std::ceil(double(n) / 2 + reach))};
}

double median_us(const Command& c) {
  std::vector<double> v(c.times.begin(), c.times.end());
  return estimate(v).median / 1000.0;
}

// The mean, not the median: a fault that comes in some starts only (the
// stack's next page, say) shows as a fraction.
double mean_faults(const Command& c) {
  double sum = 0;
  for (int64_t f : c.faults) sum += double(f);
  return sum / double(c.faults.size());
}

// A figure per round from two commands' times in that round.
template <typename F>
Estimate per_round(const Command& a, const Command& b, F f) {
  std::vector<double> v;
  for (size_t i = 0; i < a.times.size(); ++i)
    v.push_back(f(double(a.times[i]), double(b.times[i])));
  return estimate(v);
}

// Prints one row per pair; false when a target was missed.
bool report_pairs(const Run& run, const std::vector<Pair>& pairs, int rounds) {
  std::printf("launch latency, spawn to exit, %d rounds in shuffled order, microseconds\n", rounds);
  std::printf("%-40s %9s %9s %8s %17s %7s %6s\n", "", "A median", "B median", "B/A", "95% interval",
              "faults", "target");
  bool all_met = true;
  for (const Pair& p : pairs) {
    const Command& a = run.commands[run.index.at(p.a)];
    const Command& b = run.commands[run.index.at(p.b)];
    const Estimate r = per_round(a, b, [](double x, double y) { return y / x; });
    std::printf("%-40s %9.1f %9.1f %8.3f   [%.3f, %.3f] %+7.2f", p.name.c_str(), median_us(a),
                median_us(b), r.median, r.low, r.high, mean_faults(b) - mean_faults(a));
    if (p.target > 0) {
      const bool met = r.median <= p.target;
      all_met = all_met && met;
      std::printf(" %7.2f  %s", p.target, met ? "met" : "missed");
    }
    std::printf("\n");
  }
  std::printf(
      "B/A is the median of the per-round ratios; faults, the mean minor page faults\n"
      "of B less those of A.  Commands:\n");
  for (const Pair& p : pairs) {
    std::printf("  %s\n    A: %s\n    B: %s\n", p.name.c_str(), join(p.a).c_str(),
                join(p.b).c_str());
  }
  return all_met;
}

// ---- Stage mode: hoist cut short after each stage ----

std::vector<std::string> stage_names() {
  std::vector<std::string> names;
  std::stringstream list(HOIST_BENCH_STAGES);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string stage_image(const std::string& stage) {
  return std::string(HOIST_BENCH_STAGE_DIR) + "/hoist_stage_" + stage;
}

// The rows of one program's stage table: the program directly, hoist ended
// after each stage, hoist starting it.
std::vector<std::pair<std::string, Argv>> stage_rows(const Options& o, const Argv& program) {
  std::vector<std::pair<std::string, Argv>> rows = {{"directly", program}};
  for (const auto& stage : stage_names()) {
    Argv argv = {stage_image(stage)};
    argv.insert(argv.end(), program.begin(), program.end());
    rows.emplace_back("ended after " + stage, argv);
  }
  Argv full = {o.hoist};
  full.insert(full.end(), program.begin(), program.end());
  rows.emplace_back("hoist starts it", full);
  return rows;
}

void report_stages(const Run& run, const std::string& name,
                   const std::vector<std::pair<std::string, Argv>>& rows) {
  std::printf(
      "\nwhere the time goes: %s (median microseconds; step = median of the per-round\n"
      "difference to the row above, and as a share of the direct start)\n",
      name.c_str());
  const Command& direct = run.commands[run.index.at(rows[0].second)];
  const double base = median_us(direct);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Command& c = run.commands[run.index.at(rows[i].second)];
    std::printf("  %-26s %9.1f %6.2f faults", rows[i].first.c_str(), median_us(c), mean_faults(c));
    if (i > 0) {
      const Command& above = run.commands[run.index.at(rows[i - 1].second)];
      const Estimate d = per_round(above, c, [](double x, double y) { return (y - x) / 1000.0; });
      std::printf("  %+7.1f  %+6.1f%%", d.median, 100.0 * d.median / base);
    }
    std::printf("\n");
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

int prot_of(uint32_t flags) {
  return ((flags & PF_R) ? 1 : 0) | ((flags & PF_W) ? 2 : 0) | ((flags & PF_X) ? 4 : 0);
}

// The system calls, by name, that hoist's plan needs for one file, worked
// out here from the file itself: open; one pread for the header and a table
// right behind it (two when the table lies elsewhere); fstat only when
// hoist itself clears a bss tail or uses an interpreter path in place; the
// reservation; per later PT_LOAD that covers a page, nothing, an mprotect or
// a fixed mmap (below); one mmap per bss beyond the last file page; one
// mprotect per hole; close.
//
// A later segment is left in the reservation when the reservation already
// maps its file bytes at its place (the same distance between address and
// offset as the first segment) and no earlier segment shares its first
// page; then only a protection that differs from the first segment's costs
// an mprotect.  Otherwise it is mapped anew.
std::map<std::string, int> plan_calls(const std::string& path, uint64_t page) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  std::map<std::string, int> n = {{"open", 1}, {"close", 1}, {"pread64", 2}};
  if (eh.e_phoff == sizeof(Elf64_Ehdr) &&
      sizeof(Elf64_Ehdr) + uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) <= bytes.size()) {
    n["pread64"] = 1;
  }
  const auto down = [page](uint64_t v) { return v & ~(page - 1); };
  const auto up = [page](uint64_t v) { return (v + page - 1) & ~(page - 1); };
  bool first = true, touches_file = false;
  uint64_t first_shift = 0, prev_end = 0;
  int first_prot = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf64_Phdr>(bytes, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_INTERP) touches_file = true;
    if (ph.p_type != PT_LOAD) continue;
    // A segment without file bytes is anonymous from its first page.
    const bool all_bss = ph.p_filesz == 0 && ph.p_memsz > 0;
    const uint64_t start = down(ph.p_vaddr), mem_end = up(ph.p_vaddr + ph.p_memsz);
    const uint64_t file_end = all_bss ? start : up(ph.p_vaddr + ph.p_filesz);
    const int prot = prot_of(ph.p_flags);
    if (first) {
      ++n["mmap"];
      first_shift = ph.p_vaddr - ph.p_offset;
      first_prot = prot;
    } else {
      if (start > prev_end) ++n["mprotect"];
      const bool in_place = ph.p_vaddr - ph.p_offset == first_shift && start >= prev_end;
      if (mem_end > start && !all_bss) {
        if (!in_place) {
          ++n["mmap"];
        } else if (prot != first_prot) {
          ++n["mprotect"];
        }
      }
    }
    if (mem_end > file_end) ++n["mmap"];
    if (!all_bss && ph.p_memsz > ph.p_filesz && (ph.p_flags & PF_W) != 0 &&
        ((ph.p_vaddr + ph.p_filesz) & (page - 1)) != 0) {
      touches_file = true;
    }
    first = false;
    prev_end = std::max(prev_end, mem_end);
  }
  if (touches_file) n["fstat"] = 1;
  return n;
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

// [begin, end) of hoist's first load segment, its text.
std::pair<uint64_t, uint64_t> text_range(const std::string& hoist) {
  const auto bytes = read_all(hoist);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf64_Phdr>(bytes, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_LOAD) return {ph.p_vaddr, ph.p_vaddr + ph.p_memsz};
  }
  return {0, 0};
}

// ---- System calls of one start, from strace ----

bool have_strace() { return system("command -v strace >/dev/null 2>&1") == 0; }

// The calls made from hoist's own text while it starts argv, by name; false
// when strace could not run it.
bool traced_calls(const std::string& hoist, const Argv& program, std::map<std::string, int>* n) {
  char trace[] = "/tmp/hoist_bench.XXXXXX";
  const int fd = mkstemp(trace);
  if (fd < 0) return false;
  close(fd);
  const std::string cmd = "strace -qq -i -o " + std::string(trace) + " " + hoist + " " +
                          join(program) + " >/dev/null 2>&1";
  const bool ran = system(cmd.c_str()) == 0;
  const auto [begin, end] = text_range(hoist);
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // "[00000000000101f3] mmap(...) = ..."
    unsigned long long ip = 0;
    char name[64];
    if (std::sscanf(line.c_str(), "[%llx] %63[a-z0-9_](", &ip, name) != 2) continue;
    if (ip >= begin && ip < end) ++(*n)[name];
  }
  unlink(trace);
  return ran;
}

std::string calls_text(const std::map<std::string, int>& n) {
  std::string s;
  for (const auto& [name, count] : n) s += " " + name + " " + std::to_string(count);
  return s;
}

// Compares hoist's calls for each program with what its plan needs; false
// when any differs.
bool report_syscalls(const std::string& hoist,
                     const std::vector<std::pair<std::string, Argv>>& programs) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // The guard tries page after page from 0 until the kernel accepts one;
  // the kernel refuses every page below mmap_min_addr.
  uint64_t min_addr = 0;
  std::ifstream("/proc/sys/vm/mmap_min_addr") >> min_addr;
  const int refused = int(std::min<uint64_t>((min_addr + page - 1) / page, 0x10000 / page));
  std::printf(
      "\nsystem calls hoist makes to start each program (guard: %d refused below "
      "mmap_min_addr=%llu, then 1)\n",
      refused, static_cast<unsigned long long>(min_addr));
  bool all_match = true;
  for (const auto& [name, program] : programs) {
    std::map<std::string, int> seen;
    if (!traced_calls(hoist, program, &seen)) {
      std::printf("  %-22s FAILED under strace\n", name.c_str());
      all_match = false;
      continue;
    }
    std::map<std::string, int> plan = plan_calls(program[0], page);
    plan["mmap"] += refused + 1;
    const bool match = seen == plan;
    all_match = all_match && match;
    std::printf(
        "  %-22s%s: %s\n", name.c_str(), calls_text(seen).c_str(),
        match ? "the plan's minimum" : ("DIFFERS from the plan's" + calls_text(plan)).c_str());
  }
  return all_match;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--runs N | --quick] [--hoist PATH] [--baseline PATH]... [--stages]\n"
               "       [--seed N] [--no-strace] [--require-targets]\n",
               self);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = uint32_t(now_ns());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--runs" && has_value) {
      o.runs = std::atoi(argv[++i]);
    } else if (a == "--quick") {
      o.runs = 200;
    } else if (a == "--hoist" && has_value) {
      o.hoist = argv[++i];
    } else if (a == "--baseline" && has_value) {
      o.baselines.push_back(argv[++i]);
    } else if (a == "--stages") {
      o.stages = true;
    } else if (a == "--seed" && has_value) {
      o.seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--no-strace") {
      o.strace = false;
    } else if (a == "--require-targets") {
      o.require_targets = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (o.runs < 1) return usage(argv[0]);

  const std::vector<std::pair<std::string, Argv>> programs = {
      {"minimal, 4 segments", {HOIST_BENCH_MINIMAL4}},
      {"minimal, 2 segments", {HOIST_BENCH_MINIMAL}},
      {"glibc static-pie", {HOIST_BENCH_GLIBC_STATIC_PIE}},
      {"ld.so P", {HOIST_BENCH_LDSO, HOIST_BENCH_DYNAMIC}},
  };
  const auto under = [](const std::string& hoist, const Argv& program) {
    Argv started = {hoist};
    started.insert(started.end(), program.begin(), program.end());
    return started;
  };
  const Argv& minimal4 = programs[0].second;
  const Argv& minimal = programs[1].second;
  const Argv& glibc = programs[2].second;
  const Argv& ldso = programs[3].second;
  // The pairs, one per line; a pair added here is measured and reported
  // like the others.
  std::vector<Pair> pairs = {
      {"minimal static-pie, 4 segments", minimal4, under(o.hoist, minimal4), 1.10},
      {"minimal static-pie, 2 segments", minimal, under(o.hoist, minimal), 1.12},
      {"glibc static-pie", glibc, under(o.hoist, glibc), 1.08},
      {"ld.so P", ldso, under(o.hoist, ldso), 1.05},
      // The same objects linked with 64 GiB reserved at zero, against the
      // delivered image: what the reservation costs.
      {"64 GiB reserved", under(o.hoist, minimal), under(HOIST_BENCH_HOIST_64G, minimal), 1.05},
  };
  // Each baseline, named by its file's name, against the direct start and
  // against the hoist measured.
  for (const std::string& baseline : o.baselines) {
    const std::string label = baseline.substr(baseline.rfind('/') + 1);
    for (const auto& [name, program] : programs) {
      pairs.push_back({name + ", " + label, program, under(baseline, program), 0});
    }
    for (const auto& [name, program] : programs) {
      pairs.push_back(
          {name + ", hoist/" + label, under(baseline, program), under(o.hoist, program), 0});
    }
  }

  Run run;
  for (const Pair& p : pairs) {
    add_command(&run, p.a);
    add_command(&run, p.b);
  }
  std::vector<std::vector<std::pair<std::string, Argv>>> stage_tables;
  if (o.stages) {
    for (const auto& [name, program] : programs) {
      stage_tables.push_back(stage_rows(o, program));
      for (const auto& row : stage_tables.back()) add_command(&run, row.second);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool ran = run_rounds(&run, o.runs, o.seed, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!ran) return 2;

  std::printf("seed %u\n", o.seed);
  const bool all_met = report_pairs(run, pairs, o.runs);
  for (size_t i = 0; i < stage_tables.size(); ++i) {
    report_stages(run, programs[i].first, stage_tables[i]);
  }

  bool checks_hold = true;
  if (o.strace && have_strace()) {
    checks_hold = report_syscalls(o.hoist, programs);
  } else {
    std::printf("\nsystem calls: strace not run\n");
  }
  report_sizes(o.hoist);
  if (!checks_hold) return 2;
  if (o.require_targets && !all_met) return 3;
  return 0;
}
