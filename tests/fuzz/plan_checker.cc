#include "plan_checker.h"

#include <string.h>

#include <algorithm>
#include <sstream>

#include "helpers.h"

namespace hoist_fuzz {

namespace {

using namespace hoist;
using hoist_test::hex;

// The user spaces a file is planned for: x86-64's with 4-level paging (and
// its layout under 5 levels), and arm64's smallest, 39 bits.
constexpr uint64_t kUserSpaceEnds[] = {0x7ffffffff000, uint64_t{1} << 39};

std::string range(uint64_t start, uint64_t length) {
  return "[" + hex(start) + ", +" + hex(length) + ")";
}

const char* kind_name(StepKind k) {
  switch (k) {
    case kProtectHole: return "hole";
    case kMapSegment: return "segment";
    case kMapBss: return "bss";
    case kZeroTail: return "zero tail";
  }
  return "unknown step";
}

// What a page range of the address space holds after the executor's
// system calls.  Addresses are link-time (the bias is left out: every
// mapping lies inside the reservation, which the kernel placed).
enum class Backing { kFile, kAnonymous, kZeroed };

struct Region {
  uint64_t start;
  uint64_t end;
  Backing backing;
  int prot;
  uint64_t offset;  // file offset at start, for kFile
};

struct AddressSpace {
  std::vector<Region> regions;  // sorted and disjoint
};

// Drops [start, end) from every region, splitting those it cuts.
void unmap(AddressSpace* as, uint64_t start, uint64_t end) {
  std::vector<Region> kept;
  for (const Region& r : as->regions) {
    if (r.end <= start || r.start >= end) {
      kept.push_back(r);
      continue;
    }
    if (r.start < start) {
      Region left = r;
      left.end = start;
      kept.push_back(left);
    }
    if (r.end > end) {
      Region right = r;
      right.start = end;
      if (r.backing == Backing::kFile) right.offset = r.offset + (end - r.start);
      kept.push_back(right);
    }
  }
  as->regions = kept;
}

void map(AddressSpace* as, const Region& r) {
  unmap(as, r.start, r.end);
  as->regions.push_back(r);
  std::sort(as->regions.begin(), as->regions.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
}

const Region* find(const AddressSpace& as, uint64_t addr) {
  for (const Region& r : as.regions) {
    if (r.start <= addr && addr < r.end) return &r;
  }
  return nullptr;
}

// Whether every byte of [start, end) is mapped; mprotect fails otherwise.
bool fully_mapped(const AddressSpace& as, uint64_t start, uint64_t end) {
  uint64_t at = start;
  while (at < end) {
    const Region* r = find(as, at);
    if (r == nullptr) return false;
    at = r->end;
  }
  return true;
}

void protect(AddressSpace* as, uint64_t start, uint64_t end, int prot) {
  std::vector<Region> inside;
  for (const Region& r : as->regions) {
    if (r.end <= start || r.start >= end) continue;
    Region part = r;
    if (part.start < start) {
      if (part.backing == Backing::kFile) part.offset += start - part.start;
      part.start = start;
    }
    part.end = std::min(part.end, end);
    part.prot = prot;
    inside.push_back(part);
  }
  for (const Region& r : inside) map(as, r);
}

// One byte access by hoist: empty when it succeeds, else why it would
// fault.  *value receives the byte read.
std::string access(const AddressSpace& as, FileBytes file, uint64_t page_size, uint64_t addr,
                   int need, uint8_t* value) {
  const Region* r = find(as, addr);
  if (r == nullptr) return "unmapped byte at " + hex(addr);
  if ((r->prot & need) != need) return "byte without access at " + hex(addr);
  *value = 0;
  if (r->backing != Backing::kFile) return {};
  const uint64_t offset = r->offset + (addr - r->start);
  if (page_start(offset, page_size) >= file.size) {
    return "byte at " + hex(addr) + " is backed by file offset " + hex(offset) +
           ", a page past the end of the file (SIGBUS)";
  }
  if (offset < file.size) *value = file.data[offset];
  return {};
}

bool aligned(uint64_t v, uint64_t page_size) { return (v & (page_size - 1)) == 0; }

struct Checker {
  FileBytes file;
  const Elf64_Ehdr& eh;
  const Elf64_Phdr* table;
  uint64_t page_size;
  uint64_t user_end;
  bool want_interp;
  const LoadPlan& plan;
  const std::vector<LoadStep>& steps;
  std::vector<std::string> out;

  void violation(const std::string& what) { out.push_back(what); }

  void check_indices() {
    int first = -1;
    int last = -1;
    for (int i = 0; i < eh.e_phnum; ++i) {
      if (table[i].p_type != kPtLoad) continue;
      if (first < 0) first = i;
      last = i;
    }
    if (plan.first != first || plan.last != last) {
      violation("plan names load segments " + std::to_string(plan.first) + ".." +
                std::to_string(plan.last) + ", the table " + std::to_string(first) + ".." +
                std::to_string(last));
    }
    int interp = -1;
    if (want_interp) {
      for (int i = 0; i < eh.e_phnum && interp < 0; ++i) {
        if (table[i].p_type == kPtInterp) interp = i;
      }
    }
    if (plan.interp_index != interp) {
      violation("plan names PT_INTERP " + std::to_string(plan.interp_index) + ", expected " +
                std::to_string(interp));
    }
  }

  // The reservation; false when it cannot be mapped at all.
  bool check_span(uint64_t* span_end) {
    const uint64_t length = page_end(plan.span_length, page_size);
    if (!aligned(plan.span_vaddr, page_size) || !aligned(plan.span_offset, page_size)) {
      violation("reservation " + range(plan.span_vaddr, plan.span_length) + " at offset " +
                hex(plan.span_offset) + " is not page-aligned");
    }
    if (plan.span_length > user_end || length > user_end) {
      violation("reservation length " + hex(plan.span_length) + " exceeds the user space");
      return false;
    }
    if (__builtin_add_overflow(plan.span_vaddr, length, span_end)) {
      violation("reservation " + range(plan.span_vaddr, plan.span_length) + " wraps");
      return false;
    }
    return true;
  }

  bool check_step_shape(const LoadStep& s, uint64_t span_end) {
    const std::string name = std::string(kind_name(s.kind)) + " step " +
                             range(s.vaddr, s.length) + " of segment " +
                             std::to_string(s.index);
    bool ok = true;
    if (s.kind != kProtectHole && s.kind != kMapSegment && s.kind != kMapBss &&
        s.kind != kZeroTail) {
      violation("step of unknown kind " + std::to_string(int{s.kind}));
      return false;
    }
    if (s.index < plan.first || s.index > plan.last || s.index < 0 ||
        s.index >= eh.e_phnum || table[s.index].p_type != kPtLoad) {
      violation(name + " names no load segment");
      ok = false;
    }
    uint64_t end;
    if (__builtin_add_overflow(s.vaddr, s.length, &end)) {
      violation(name + " wraps");
      return false;
    }
    if (s.vaddr < plan.span_vaddr || end > span_end) {
      violation(name + " lies outside the reservation " +
                range(plan.span_vaddr, span_end - plan.span_vaddr));
      ok = false;
    }
    if (s.kind != kMapSegment && s.length == 0) {
      violation(name + " is empty");
      ok = false;
    }
    switch (s.kind) {
      case kMapSegment:
        if (!aligned(s.vaddr, page_size) || !aligned(s.offset, page_size)) {
          violation(name + " at offset " + hex(s.offset) + " is not page-aligned");
          ok = false;
        }
        break;
      case kProtectHole:
      case kMapBss:
        if (!aligned(s.vaddr, page_size) || !aligned(s.length, page_size)) {
          violation(name + " is not page-aligned");
          ok = false;
        }
        break;
      case kZeroTail:
        if (s.length != 0 && page_start(s.vaddr, page_size) !=
                                 page_start(s.vaddr + s.length - 1, page_size)) {
          violation(name + " spans more than one page");
          ok = false;
        }
        if (ok) {
          const Elf64_Phdr& ph = table[s.index];
          const uint64_t offset = ph.p_offset + (s.vaddr - ph.p_vaddr);
          if (page_start(offset, page_size) >= file.size) {
            violation(name + " lies in file page " + hex(page_start(offset, page_size)) +
                      ", past the end of the file (" + hex(file.size) + ")");
            ok = false;
          }
        }
        break;
    }
    return ok;
  }

  // Carries the plan out on a model of the address space; false when the
  // run stops (a refusal hoist would report, or a fault).
  bool run_step(AddressSpace* as, const LoadStep& s) {
    const uint64_t end = s.vaddr + s.length;
    switch (s.kind) {
      case kProtectHole:
        if (!fully_mapped(*as, s.vaddr, end)) {
          violation(std::string("hole ") + range(s.vaddr, s.length) + " is not mapped");
          return false;
        }
        protect(as, s.vaddr, end, kProtNone);
        return true;
      case kMapSegment:
        if (s.length == 0) return false;  // mmap refuses: a failed load
        map(as, Region{s.vaddr, s.vaddr + page_end(s.length, page_size), Backing::kFile, s.prot,
                       s.offset});
        return true;
      case kMapBss:
        map(as, Region{s.vaddr, s.vaddr + page_end(s.length, page_size),
                       Backing::kAnonymous, s.prot, 0});
        return true;
      case kZeroTail:
        for (uint64_t a = s.vaddr; a < end;) {
          uint8_t value;
          const std::string fault = access(*as, file, page_size, a, kProtWrite, &value);
          if (!fault.empty()) {
            violation("zero tail of segment " + std::to_string(s.index) + ": " + fault);
            return false;
          }
          const Region* r = find(*as, a);
          const uint64_t stop = std::min(end, r->end);
          // Bytes of a region share its backing, so one access stands for
          // all of them up to its end (or the page's end, for file bytes).
          const uint64_t page_stop = std::min(stop, page_end(a + 1, page_size));
          map(as, Region{a, page_stop, Backing::kZeroed, r->prot, 0});
          a = page_stop;
        }
        return true;
    }
    return false;
  }

  void check_interp_in_place(const AddressSpace& as) {
    const Elf64_Phdr& load = table[plan.first];
    const uint64_t size = plan.interp_size;
    const uint64_t offset = plan.interp_offset;
    uint64_t end;
    const std::string name = "in-place interpreter path " + range(plan.interp_vaddr, size) +
                             " at offset " + hex(offset);
    if (__builtin_add_overflow(offset, size, &end) || offset < load.p_offset ||
        end > load.p_offset + load.p_filesz || end > file.size) {
      violation(name + " lies outside the first segment's file image or the file");
    }
    if (plan.interp_vaddr - load.p_vaddr != offset - load.p_offset) {
      violation(name + " has p_vaddr inconsistent with its p_offset");
    }
    // has_nul scans until the first NUL; the path is then used (open, and
    // fail's subject) up to that NUL.
    std::string seen;
    for (uint64_t i = 0; i < size; ++i) {
      uint64_t addr;
      if (__builtin_add_overflow(plan.interp_vaddr, i, &addr)) {
        violation(name + " wraps");
        return;
      }
      uint8_t value;
      const std::string fault = access(as, file, page_size, addr, kProtRead, &value);
      if (!fault.empty()) {
        violation(name + ": scan faults: " + fault);
        return;
      }
      if (value == 0) {
        uint64_t file_at = 0;
        if (__builtin_add_overflow(offset, i, &file_at) || file_at >= file.size ||
            memcmp(seen.data(), file.data + offset, seen.size()) != 0 ||
            file.data[file_at] != 0) {
          violation(name + " reads \"" + seen + "\", not the file's bytes there");
        }
        return;
      }
      seen.push_back(static_cast<char>(value));
    }
    // No NUL: the executor reads the path from the file instead.
  }

  // What the kernel would make of the table and the program headers, worked
  // out apart from the plan: the alignment of the load bias, the stack, and
  // AT_PHDR.  A file that the plan must refuse gets no plan at all.
  void check_kernel_rules() {
    uint64_t align = page_size;
    bool bad_align = false;
    uint64_t stack_flags = 0;
    uint64_t phdr = 0;
    bool phdr_found = false;
    for (int i = 0; i < eh.e_phnum; ++i) {
      const Elf64_Phdr& ph = table[i];
      if (ph.p_type == kPtGnuStack) stack_flags = ph.p_flags;
      if (ph.p_type != kPtLoad) continue;
      if (ph.p_filesz > ph.p_memsz) {
        violation("segment " + std::to_string(i) + " has p_filesz " + hex(ph.p_filesz) +
                  " above p_memsz " + hex(ph.p_memsz) + ", and was planned");
      }
      if (ph.p_align != 0 && (ph.p_align & (ph.p_align - 1)) != 0) bad_align = true;
      if (ph.p_align != 0 && !bad_align) align = std::max(align, ph.p_align);
      if (ph.p_offset <= eh.e_phoff && eh.e_phoff - ph.p_offset < ph.p_filesz) {
        phdr = ph.p_vaddr + (eh.e_phoff - ph.p_offset);
        phdr_found = true;
      }
    }
    if (bad_align) violation("a p_align that is no power of two was planned");
    if (!bad_align && align > page_size &&
        align + page_end(plan.span_length, page_size) > user_end) {
      violation("p_align " + hex(align) + " leaves no aligned place for the span, and was planned");
    }
    if (!bad_align && plan.span_align != align) {
      violation("plan aligns to " + hex(plan.span_align) + ", the largest p_align asks " +
                hex(align));
    }
    if (plan.exec_stack != ((stack_flags & kPfX) != 0)) {
      violation(std::string("plan makes the stack ") + (plan.exec_stack ? "" : "not ") +
                "executable against the last PT_GNU_STACK");
    }
    if (plan.phdrs_in_first && (!phdr_found || plan.phdr_vaddr != phdr)) {
      violation("AT_PHDR " + hex(plan.phdr_vaddr) + ", the last segment holding e_phoff gives " +
                hex(phdr));
    }
  }

  // Every later segment with file bytes gets one fresh mapping of the file
  // with its protection, as the kernel makes it (tools find the segments
  // by it); one without bytes gets no step at all.
  void check_segment_mappings() {
    for (int i = plan.first + 1; i <= plan.last; ++i) {
      const Elf64_Phdr& ph = table[i];
      if (ph.p_type != kPtLoad) continue;
      int maps = 0;
      int others = 0;
      for (const LoadStep& s : steps) {
        if (s.index != i) continue;
        if (s.kind != kMapSegment) {
          others += s.kind != kProtectHole;
          continue;
        }
        ++maps;
        if (s.prot != prot_from_phdr(ph.p_flags) || s.vaddr != page_start(ph.p_vaddr, page_size) ||
            s.offset != page_start(ph.p_offset, page_size) ||
            s.vaddr + s.length != page_end(ph.p_vaddr + ph.p_memsz, page_size)) {
          violation("segment " + std::to_string(i) + " mapped as " + range(s.vaddr, s.length) +
                    " at offset " + hex(s.offset) + ", not as its header says");
        }
      }
      const int expected = ph.p_filesz > 0 ? 1 : 0;
      if (maps != expected) {
        violation("segment " + std::to_string(i) + " has " + std::to_string(maps) +
                  " file mappings, not " + std::to_string(expected));
      }
      if (ph.p_memsz == 0 && others != 0) {
        violation("empty segment " + std::to_string(i) + " has steps of its own");
      }
    }
  }

  // The end of the pages of a load segment with memory that covers addr,
  // or 0 when none does; the first always covers its first page, which is
  // the reservation itself.
  uint64_t end_of_segment_at(uint64_t addr) const {
    for (int j = plan.first; j <= plan.last; ++j) {
      const Elf64_Phdr& ph = table[j];
      if (ph.p_type != kPtLoad || (ph.p_memsz == 0 && j != plan.first)) continue;
      const uint64_t from = page_start(ph.p_vaddr, page_size);
      uint64_t to = page_end(ph.p_vaddr + ph.p_memsz, page_size);
      if (j == plan.first) to = std::max(to, from + page_size);
      if (from <= addr && addr < to) return to;
    }
    return 0;
  }

  // No page outside every segment stays accessible: what the reservation
  // held there is made inaccessible (the kernel leaves it unmapped).
  // Walked segment by segment, as a region may span terabytes.
  void check_gaps_inaccessible(const AddressSpace& as) {
    for (const Region& r : as.regions) {
      if (r.prot == kProtNone) continue;
      for (uint64_t at = r.start; at < r.end;) {
        const uint64_t to = end_of_segment_at(at);
        if (to == 0) {
          violation("page " + hex(at) + " lies in no segment, yet is accessible");
          return;
        }
        at = to;
      }
    }
  }

  void check_entry(uint64_t span_end) {
    if (eh.e_entry < plan.span_vaddr || eh.e_entry >= span_end) {
      violation("entry " + hex(eh.e_entry) + " lies outside the reservation " +
                range(plan.span_vaddr, span_end - plan.span_vaddr));
    }
  }

  // The first address in [start, end) that no load segment other than
  // index covers with its pages; end when there is none.
  uint64_t first_unshared(int index, uint64_t start, uint64_t end) const {
    uint64_t at = start;
    for (bool moved = true; moved && at < end;) {
      moved = false;
      for (int j = plan.first; j <= plan.last; ++j) {
        const Elf64_Phdr& ph = table[j];
        if (j == index || ph.p_type != kPtLoad) continue;
        const uint64_t from = page_start(ph.p_vaddr, page_size);
        const uint64_t to = page_end(ph.p_vaddr + ph.p_memsz, page_size);
        if (from <= at && at < to) {
          at = to;
          moved = true;
        }
      }
    }
    return std::min(at, end);
  }

  // A segment with no file bytes must show none: its pages are anonymous,
  // except where another segment's pages share them.  Walked by region, as
  // a segment may span most of the address space.
  void check_no_file_bytes(const AddressSpace& as) {
    for (int i = plan.first; i <= plan.last; ++i) {
      const Elf64_Phdr& ph = table[i];
      if (ph.p_type != kPtLoad || ph.p_filesz != 0 || ph.p_memsz == 0) continue;
      const uint64_t start = page_start(ph.p_vaddr, page_size);
      const uint64_t end = page_end(ph.p_vaddr + ph.p_memsz, page_size);
      for (const Region& r : as.regions) {
        if (r.backing != Backing::kFile || r.end <= start || r.start >= end) continue;
        const uint64_t from = std::max(r.start, start);
        const uint64_t to = std::min(r.end, end);
        const uint64_t p = first_unshared(i, from, to);
        if (p < to) {
          violation("segment " + std::to_string(i) + " has no file bytes, but page " + hex(p) +
                    " shows file offset " + hex(r.offset + (p - r.start)));
          return;
        }
      }
    }
  }

  void run() {
    check_indices();
    if (plan.first < 0 || plan.first >= eh.e_phnum) return;
    uint64_t span_end = 0;
    if (!check_span(&span_end)) return;
    bool shapes_ok = true;
    for (const LoadStep& s : steps) shapes_ok = check_step_shape(s, span_end) && shapes_ok;
    if (!shapes_ok) return;
    check_entry(span_end);
    check_segment_mappings();
    check_kernel_rules();

    if (span_end == plan.span_vaddr) return;  // mmap refuses a zero length
    AddressSpace as;
    map(&as, Region{plan.span_vaddr, span_end, Backing::kFile, plan.span_prot, plan.span_offset});
    if (!plan.phdrs_in_first) return;  // refused right after the reservation
    for (const LoadStep& s : steps) {
      if (!run_step(&as, s)) return;
    }
    check_no_file_bytes(as);
    check_gaps_inaccessible(as);
    if (plan.interp_index >= 0 && plan.interp_in_place) check_interp_in_place(as);
  }
};

}  // namespace

std::vector<LoadStep> plan_steps(const LoadPlan& plan, const Elf64_Phdr* table,
                                 uint64_t page_size) {
  std::vector<LoadStep> all;
  for (int i = plan.first; i <= plan.last; ++i) {
    if (table[i].p_type != kPtLoad) continue;
    SegmentSteps steps;
    plan_segment(plan, table, i, page_size, &steps);
    all.insert(all.end(), steps.steps, steps.steps + steps.count);
  }
  return all;
}

std::vector<std::string> plan_violations(FileBytes file, const Elf64_Ehdr& eh,
                                         const Elf64_Phdr* table, uint64_t page_size,
                                         uint64_t user_end, bool want_interp, const LoadPlan& plan,
                                         const std::vector<LoadStep>& steps) {
  Checker c{file, eh, table, page_size, user_end, want_interp, plan, steps, {}};
  c.run();
  return c.out;
}

uint64_t chosen_page_size(FileBytes file) {
  constexpr uint64_t kSizes[] = {4096, 16384, 65536};
  if (file.size <= 9) return kSizes[0];
  return kSizes[file.data[9] % 3];
}

FileReport check_file(FileBytes file) {
  FileReport report;
  // read_headers: the header, its checks, then the whole table by pread.
  Elf64_Ehdr eh;
  if (file.size < sizeof eh) {
    ++report.plans_refused;
    return report;
  }
  memcpy(&eh, file.data, sizeof eh);
  Refusal why;
  if (!check_elf_header(eh, &why)) {
    ++report.plans_refused;
    return report;
  }
  const uint64_t table_size = uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
  if (eh.e_phoff > file.size || table_size > file.size - eh.e_phoff) {
    ++report.plans_refused;
    return report;
  }
  Elf64_Phdr table[kMaxPhnum];
  memcpy(table, file.data + eh.e_phoff, table_size);

  // 4 KiB pages in x86-64's user space, then the page the file chose in
  // arm64's smallest one.
  const uint64_t chosen = chosen_page_size(file);
  const uint64_t page_sizes[] = {4096, chosen};
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t page_size = page_sizes[pass];
    const uint64_t user_end = kUserSpaceEnds[pass];
    for (bool want_interp : {false, true}) {
      LoadPlan plan;
      if (!plan_load(eh, table, page_size, user_end, file.size, want_interp, &plan, &why)) {
        ++report.plans_refused;
        continue;
      }
      ++report.plans_made;
      const std::vector<LoadStep> steps = plan_steps(plan, table, page_size);
      for (std::string& v :
           plan_violations(file, eh, table, page_size, user_end, want_interp, plan, steps)) {
        report.violations.push_back("page size " + std::to_string(page_size) + ", user space " +
                                    hex(user_end) +
                                    (want_interp ? ", with interpreter: " : ": ") + v);
      }
    }
  }
  return report;
}

}  // namespace hoist_fuzz
