/*
 * Turns recorded times into a table of pairs with a verdict on each target, and lists what a hoist
 * image takes up in memory. Both commands of a pair are looked up by their argv, so they must have
 * been added and run before the table is made. The image's sizes come from its ELF section headers
 * and need no run.
 */
#include "report.h"

#include <cstdio>

#include "elf_file.h"
#include "statistics.h"

bool report_pairs(const Run& run, const std::vector<Pair>& pairs, int rounds) {
  std::printf("launch latency, spawn to exit, %d rounds in shuffled order, microseconds\n", rounds);
  std::printf("%-40s %9s %9s %8s %17s %7s %6s\n", "", "A median", "B median", "B/A", "95% interval",
              "faults", "target");
  bool all_met = true;
  for (const Pair& p : pairs) {
    const Command& a = command_of(run, p.a);
    const Command& b = command_of(run, p.b);
    const Estimate r = per_round(a, b, [](double x, double y) { return y / x; });
    std::printf("%-40s %9.1f %9.1f %8.3f   [%.3f, %.3f] %+7.2f", p.name.c_str(), median_us(a),
                median_us(b), r.median, r.low, r.high, mean_faults(b) - mean_faults(a));
    if (p.target > 0) {
      // Compares the unrounded median: against a target of 1.05, 1.0504 is printed as 1.050 and
      // still missed.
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

void report_sizes(const std::string& path) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  // The section picked by e_shstrndx holds the names; each sh_name below is an offset into it.
  const auto names = at<Elf64_Shdr>(bytes, eh.e_shoff + uint64_t(eh.e_shstrndx) * eh.e_shentsize);
  std::printf("\nhoist image %s: file %zu bytes\n", path.c_str(), bytes.size());
  for (int i = 0; i < eh.e_shnum; ++i) {
    const auto sh = at<Elf64_Shdr>(bytes, eh.e_shoff + uint64_t(i) * eh.e_shentsize);
    // Keeps what occupies memory at run time, .bss included, though that takes no bytes in the
    // file.
    if (!(sh.sh_flags & SHF_ALLOC)) continue;
    const char* name = bytes.data() + names.sh_offset + sh.sh_name;
    std::printf("  %-12s %7llu bytes at 0x%llx\n", name,
                static_cast<unsigned long long>(sh.sh_size),
                static_cast<unsigned long long>(sh.sh_addr));
  }
}
