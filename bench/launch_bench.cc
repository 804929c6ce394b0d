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
//
// This file reads the command line and names the programs and pairs; run.cc
// runs and times the commands, statistics.cc takes their figures, stages.cc
// makes and prints the stage tables, report.cc the table of pairs and the
// image's sizes, syscalls.cc the check of hoist's system calls.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report.h"
#include "run.h"
#include "stages.h"
#include "syscalls.h"

namespace {

struct Options {
  int runs = 3000;
  std::string hoist = HOIST_BENCH_HOIST;
  std::vector<std::string> baselines;  // other hoists to set side by side
  bool stages = false;
  bool strace = true;
  bool require_targets = false;
  uint32_t seed = 0;
};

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

  const NamedArgvs programs = {
      {"minimal, 4 segments", {HOIST_BENCH_MINIMAL4}},
      {"minimal, 2 segments", {HOIST_BENCH_MINIMAL}},
      {"glibc static-pie", {HOIST_BENCH_GLIBC_STATIC_PIE}},
      {"ld.so P", {HOIST_BENCH_LDSO, HOIST_BENCH_DYNAMIC}},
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
      // The 64-entry image linked with 64 GiB reserved at zero, against
      // the same image without: what the reservation costs.
      {"64 GiB reserved", under(HOIST_BENCH_HOIST_PHNUM64, minimal),
       under(HOIST_BENCH_HOIST_64G, minimal), 1.05},
      // The delivered image with ranges added by hoist-reserve, against it.
      {"1 range added", under(o.hoist, minimal), under(HOIST_BENCH_HOIST_RANGES1, minimal), 0},
      {"4 ranges added", under(o.hoist, minimal), under(HOIST_BENCH_HOIST_RANGES4, minimal), 0},
      {"8 ranges added", under(o.hoist, minimal), under(HOIST_BENCH_HOIST_RANGES8, minimal), 0},
      // The kernel starts the program, with hoist as its interpreter
      // before the dynamic linker or the program itself: only PT_INTERP
      // differs from A.
      {"dynamic PIE, hoist as interpreter", {HOIST_BENCH_DYNAMIC},
       {HOIST_BENCH_DYNAMIC_INTERP}, 1.03},
      {"glibc static-pie, hoist as interpreter", glibc, {HOIST_BENCH_STATIC_PIE_INTERP}, 1.05},
      {"64 GiB reserved, as interpreter", {HOIST_BENCH_STATIC_PIE_INTERP},
       {HOIST_BENCH_STATIC_PIE_INTERP_64G}, 1.01},
      // An unprivileged start where the kernel refuses the whole guard
      // region, as vm.mmap_min_addr 65536 does: the guard's calls.
      {"minimal, low 64 KiB refused", low_pages_refused(minimal),
       low_pages_refused(under(o.hoist, minimal)), 1.12},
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
    pairs.push_back({"minimal, low 64 KiB refused, hoist/" + label,
                     low_pages_refused(under(baseline, minimal)),
                     low_pages_refused(under(o.hoist, minimal)), 0});
  }

  Run run;
  for (const Pair& p : pairs) {
    add_command(&run, p.a);
    add_command(&run, p.b);
  }
  std::vector<NamedArgvs> stage_tables;
  if (o.stages) {
    for (const auto& [name, program] : programs) {
      stage_tables.push_back(stage_rows(o.hoist, program));
      for (const auto& row : stage_tables.back()) add_command(&run, row.second);
    }
  }

  if (!run_rounds(&run, o.runs, o.seed)) return 2;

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
