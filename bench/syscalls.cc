#include "syscalls.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "elf_file.h"

namespace {

// The system calls, by name, that hoist's plan needs for one file, worked
// out here from the file itself: the checks exec makes (newfstatat for a
// regular file before the open, faccessat2 for execute permission after),
// open; one pread for the header and a table right behind it (two when the
// table lies elsewhere); fstat only when hoist itself clears a bss tail or
// uses an interpreter path in place; the reservation, and an mprotect that
// makes a writable first segment's file pages writable (the reservation is
// mapped without write); per later PT_LOAD with file bytes a fixed mmap, as
// the kernel maps each (tools such as valgrind find a program's segments by
// their mappings); one mmap per bss beyond the last file page; one mprotect
// per hole (an empty segment's page is part of the hole); close.
std::map<std::string, int> plan_calls(const std::string& path, uint64_t page) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  std::map<std::string, int> n = {
      {"newfstatat", 1}, {"faccessat2", 1}, {"open", 1}, {"close", 1}, {"pread64", 2}};
  if (eh.e_phoff == sizeof(Elf64_Ehdr) &&
      sizeof(Elf64_Ehdr) + uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) <= bytes.size()) {
    n["pread64"] = 1;
  }
  const auto down = [page](uint64_t v) { return v & ~(page - 1); };
  const auto up = [page](uint64_t v) { return (v + page - 1) & ~(page - 1); };
  bool first = true, touches_file = false;
  uint64_t prev_end = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf64_Phdr>(bytes, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_INTERP) touches_file = true;
    if (ph.p_type != PT_LOAD) continue;
    // A segment without file bytes is anonymous from its first page.
    const bool all_bss = ph.p_filesz == 0 && ph.p_memsz > 0;
    const uint64_t start = down(ph.p_vaddr), mem_end = up(ph.p_vaddr + ph.p_memsz);
    const uint64_t file_end = all_bss ? start : up(ph.p_vaddr + ph.p_filesz);
    if (first) {
      ++n["mmap"];
      // Made writable after a reservation mapped without write.
      if ((ph.p_flags & PF_W) != 0 && ph.p_filesz != 0) ++n["mprotect"];
    } else {
      const bool empty = ph.p_memsz == 0;
      if ((empty ? mem_end : start) > prev_end) ++n["mprotect"];
      if (!all_bss && !empty) ++n["mmap"];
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

// The guard's calls where the pages below refused_pages of pages are
// refused: page 0, the one after it, the last, then halving what is left
// between the highest refused and the lowest granted (loader/guard.cc).
int guard_calls(uint64_t refused_pages, uint64_t pages) {
  uint64_t lo = 0;
  uint64_t hi = pages;
  int made = 0;
  for (; lo < hi; ++made) {
    const uint64_t p = made == 0 ? 0 : made == 1 ? lo : made == 2 ? hi - 1 : lo + (hi - lo) / 2;
    if (p < refused_pages) {
      lo = p + 1;
    } else {
      hi = p;
    }
  }
  return made;
}

}  // namespace

bool have_strace() { return system("command -v strace >/dev/null 2>&1") == 0; }

bool report_syscalls(const std::string& hoist, const NamedArgvs& programs) {
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // The kernel refuses every page below mmap_min_addr.
  uint64_t min_addr = 0;
  std::ifstream("/proc/sys/vm/mmap_min_addr") >> min_addr;
  const int guard = guard_calls((min_addr + page - 1) / page, 0x10000 / page);
  std::printf(
      "\nsystem calls hoist makes to start each program (guard: %d below "
      "mmap_min_addr=%llu; records: prctl twice, brk)\n",
      guard, static_cast<unsigned long long>(min_addr));
  bool all_match = true;
  for (const auto& [name, program] : programs) {
    std::map<std::string, int> seen;
    if (!traced_calls(hoist, program, &seen)) {
      std::printf("  %-22s FAILED under strace\n", name.c_str());
      all_match = false;
      continue;
    }
    std::map<std::string, int> plan = plan_calls(program[0], page);
    plan["mmap"] += guard;
    plan["prctl"] += 2;
    plan["brk"] += 1;
    const bool match = seen == plan;
    all_match = all_match && match;
    std::printf(
        "  %-22s%s: %s\n", name.c_str(), calls_text(seen).c_str(),
        match ? "the plan's minimum" : ("DIFFERS from the plan's" + calls_text(plan)).c_str());
  }
  return all_match;
}
