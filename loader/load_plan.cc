// The mapping plan.  The kernel places one mapping (the reservation) for the
// whole span from the first load segment's page to the last one's end,
// wherever the file is linked, at an address aligned to the segments' largest
// p_align; the load bias is its address minus the first segment's page.
// Every later segment is mapped anew from the file with its protection, as
// the kernel maps it, and one without bytes maps nothing.  Every later step is MAP_FIXED or mprotect at
// bias + p_vaddr, so it must land inside that span: load segments are
// required in ascending, non-overlapping order, congruent to their file
// offsets modulo the page, and free of wrap-around.
// Gaps between segments become PROT_NONE holes.  A segment's bss is the
// anonymous pages past its last file page, plus, when it is writable, the
// zeroed rest of that page (which hoist touches, so it must lie in the file);
// a segment with no file bytes is anonymous from its first page.  The entry
// must lie in the span, so that the jump lands in this file's memory.
#include "load_plan.h"

#include "arch.h"

namespace hoist {
namespace {

bool refuse(Refusal* why, const Refusal& reason) {
  *why = reason;
  return false;
}

bool refuse_segment(Refusal* why, const char* message, int index) {
  return refuse(why, {message, "segment", index});
}

// a + b, or false when it wraps.
bool add_no_wrap(uint64_t a, uint64_t b, uint64_t* sum) {
  return !__builtin_add_overflow(a, b, sum);
}

int find_first_load(const Elf64_Ehdr& eh, const Elf64_Phdr* table) {
  for (int i = 0; i < eh.e_phnum; ++i) {
    if (table[i].p_type == kPtLoad) return i;
  }
  return -1;
}

int find_last_load(const Elf64_Ehdr& eh, const Elf64_Phdr* table, int first) {
  int i = eh.e_phnum - 1;
  while (i > first && table[i].p_type != kPtLoad) --i;
  return i;
}

void add_step(SegmentSteps* out, StepKind kind, int index, uint64_t vaddr, uint64_t length,
              int prot, uint64_t offset) {
  out->steps[out->count++] = LoadStep{kind, prot, index, vaddr, length, offset};
}

// A segment with nothing from the file is all bss: no byte of the file
// belongs there, whatever p_offset says, so it gets no file page at all.
bool all_bss(const Elf64_Phdr& ph) { return ph.p_filesz == 0 && ph.p_memsz > 0; }

// The end of a segment's file pages, where its anonymous pages begin.
uint64_t file_page_end(const Elf64_Phdr& ph, uint64_t page_size) {
  return all_bss(ph) ? page_start(ph.p_vaddr, page_size)
                     : page_end(ph.p_vaddr + ph.p_filesz, page_size);
}

// Whether hoist clears the rest of a writable segment's last file page.
bool clears_tail(const Elf64_Phdr& ph, uint64_t page_size) {
  return ph.p_memsz > ph.p_filesz && (ph.p_flags & kPfW) != 0 &&
         ph.p_vaddr + ph.p_filesz < file_page_end(ph, page_size);
}

// The bss steps of one segment.
void plan_bss(SegmentSteps* out, int index, const Elf64_Phdr& ph, uint64_t page_size) {
  if (ph.p_memsz <= ph.p_filesz) return;
  const uint64_t file_end = ph.p_vaddr + ph.p_filesz;
  const uint64_t pages_end = file_page_end(ph, page_size);
  const uint64_t map_end = page_end(ph.p_vaddr + ph.p_memsz, page_size);
  const int prot = prot_from_phdr(ph.p_flags);
  if (pages_end < map_end) add_step(out, kMapBss, index, pages_end, map_end - pages_end, prot, 0);
  if (clears_tail(ph, page_size)) {
    add_step(out, kZeroTail, index, file_end, pages_end - file_end, prot, 0);
  }
}

// The checks that keep every fixed mapping inside the reservation.
bool check_load_segments(const Elf64_Phdr* table, int first, int last, uint64_t page_size,
                         uint64_t user_end, Refusal* why) {
  uint64_t previous_end = 0;
  for (int i = first; i <= last; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type != kPtLoad) continue;
    uint64_t end;
    uint64_t file_end;
    if (!add_no_wrap(ph.p_vaddr, ph.p_memsz, &end) || end > 0 - page_size ||
        !add_no_wrap(ph.p_offset, ph.p_filesz, &file_end)) {
      return refuse_segment(why, "ELF file has PT_LOAD segment out of range!  ", i);
    }
    // File bytes beyond the memory image have no place; the kernel refuses
    // them too.
    if (ph.p_filesz > ph.p_memsz) {
      return refuse_segment(why, "ELF file has PT_LOAD segment with p_filesz above p_memsz!  ", i);
    }
    // A segment without file bytes maps nothing of the file: its p_offset
    // does not matter.
    if (ph.p_filesz != 0 && ((ph.p_vaddr - ph.p_offset) & (page_size - 1)) != 0) {
      return refuse_segment(why, "ELF file has misaligned PT_LOAD segment!  ", i);
    }
    if (i != first && ph.p_vaddr < previous_end) {
      return refuse_segment(why, "ELF file has overlapping or unsorted PT_LOAD segments!  ", i);
    }
    previous_end = end;
  }
  const uint64_t span =
      page_end(previous_end, page_size) - page_start(table[first].p_vaddr, page_size);
  if (span > user_end) {
    return refuse_segment(why, "ELF file has PT_LOAD segment out of range!  ", last);
  }
  return true;
}

// The alignment the load bias needs: the largest p_align of the load
// segments, as the kernel takes it, and at least the page.  p_align 0 asks
// for none; any other value must be a power of two, and small enough that
// an aligned place above zero holds the span.
bool check_alignment(const Elf64_Phdr* table, int first, int last, uint64_t page_size,
                     uint64_t user_end, uint64_t span, uint64_t* align, Refusal* why) {
  *align = page_size;
  int largest = first;
  for (int i = first; i <= last; ++i) {
    const uint64_t a = table[i].p_align;
    if (table[i].p_type != kPtLoad || a == 0) continue;
    if ((a & (a - 1)) != 0) {
      return refuse_segment(why, "ELF file has unreasonable PT_LOAD alignment!  ", i);
    }
    if (a > *align) {
      *align = a;
      largest = i;
    }
  }
  if (*align > page_size && *align > user_end - span) {
    return refuse_segment(why, "ELF file has unreasonable PT_LOAD alignment!  ", largest);
  }
  return true;
}

// The jump must land in memory of this file: an entry outside the span
// would run whatever lies there, or fault in hoist's own jump when it is
// not a user address at all.  The span is known not to wrap.
bool check_entry(const Elf64_Ehdr& eh, const Elf64_Phdr* table, int first, int last, Refusal* why) {
  const uint64_t start = table[first].p_vaddr;
  const uint64_t end = table[last].p_vaddr + table[last].p_memsz;
  if (eh.e_entry < start || eh.e_entry >= end) {
    return refuse(why, {"ELF file has entry point outside its PT_LOAD segments!"});
  }
  return true;
}

// The load segment mapped before the later one at index.
int previous_load(const Elf64_Phdr* table, int index) {
  int i = index - 1;
  while (table[i].p_type != kPtLoad) --i;
  return i;
}

// The interpreter path may stay where it lies only when those bytes are
// really mapped there, readable, inside the file (fit_plan_to_file) and left
// alone by every later mapping; otherwise it is read from the file.
bool interp_qualifies_in_place(const Elf64_Phdr& in, const Elf64_Phdr* table, int first, int last,
                               uint64_t page_size) {
  const Elf64_Phdr& load = table[first];
  if (in.p_offset < load.p_offset || in.p_filesz > load.p_filesz) return false;
  // Only file bytes inside the segment's memory image are mapped.
  const uint64_t mapped = load.p_filesz < load.p_memsz ? load.p_filesz : load.p_memsz;
  uint64_t in_end;
  if (!add_no_wrap(in.p_offset, in.p_filesz, &in_end)) return false;
  if (in.p_filesz == 0 || in_end > load.p_offset + mapped) return false;
  if ((load.p_flags & kPfR) == 0) return false;
  if (in.p_vaddr - load.p_vaddr != in.p_offset - load.p_offset) return false;
  for (int i = first + 1; i <= last; ++i) {
    if (table[i].p_type != kPtLoad) continue;
    const uint64_t in_vaddr_end = in.p_vaddr + in.p_filesz;
    return page_end(in_vaddr_end, page_size) <= page_start(table[i].p_vaddr, page_size);
  }
  return true;
}

// AT_PHDR names the table in the last load segment whose file bytes hold its
// start, as the kernel's does; the first holds it whole whenever hoist goes
// on.  The last PT_GNU_STACK decides the stack, as in the kernel.
void plan_phdr_and_stack(const Elf64_Ehdr& eh, const Elf64_Phdr* table, LoadPlan* plan) {
  plan->phdr_vaddr = table[plan->first].p_vaddr + eh.e_phoff - table[plan->first].p_offset;
  for (int i = 0; i < eh.e_phnum; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type == kPtGnuStack) plan->exec_stack = (ph.p_flags & kPfX) != 0;
    if (ph.p_type == kPtLoad && i > plan->first && ph.p_offset <= eh.e_phoff &&
        eh.e_phoff - ph.p_offset < ph.p_filesz) {
      plan->phdr_vaddr = ph.p_vaddr + eh.e_phoff - ph.p_offset;
    }
  }
}

void plan_interp(const Elf64_Ehdr& eh, const Elf64_Phdr* table, uint64_t page_size,
                 LoadPlan* plan) {
  for (int i = 0; i < eh.e_phnum; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type != kPtInterp) continue;
    plan->interp_index = i;
    plan->interp_in_place =
        interp_qualifies_in_place(ph, table, plan->first, plan->last, page_size);
    plan->interp_vaddr = ph.p_vaddr;
    plan->interp_offset = ph.p_offset;
    plan->interp_size = ph.p_filesz;
    return;
  }
}

}  // namespace

void plan_segment(const LoadPlan& plan, const Elf64_Phdr* table, int index, uint64_t page_size,
                  SegmentSteps* out) {
  out->count = 0;
  const Elf64_Phdr& ph = table[index];
  if (index != plan.first) {
    const Elf64_Phdr& before = table[previous_load(table, index)];
    const uint64_t hole_start = page_end(before.p_vaddr + before.p_memsz, page_size);
    const uint64_t map_start = page_start(ph.p_vaddr, page_size);
    const uint64_t map_end = page_end(ph.p_vaddr + ph.p_memsz, page_size);
    // An empty segment maps nothing, as under the kernel: the page where it
    // lies is part of the hole, unless the segment before reaches into it.
    const bool empty = ph.p_memsz == 0;
    const uint64_t hole_end = empty ? map_end : map_start;
    if (hole_start < hole_end) {
      add_step(out, kProtectHole, index, hole_start, hole_end - hole_start, kProtNone, 0);
    }
    // One that is all bss is mapped by its bss step alone.  Any other is
    // mapped from the file with its protection, even where the reservation
    // holds its bytes already: tools such as valgrind find a program's
    // segments by their mappings being made, as the kernel makes them.
    if (!empty && !all_bss(ph)) {
      add_step(out, kMapSegment, index, map_start, map_end - map_start,
               prot_from_phdr(ph.p_flags), page_start(ph.p_offset, page_size));
    }
  }
  plan_bss(out, index, ph, page_size);
}

bool check_elf_header(const Elf64_Ehdr& eh, Refusal* why) {
  if (eh.e_ident[0] != 0x7f || eh.e_ident[1] != 'E' || eh.e_ident[2] != 'L' ||
      eh.e_ident[3] != 'F' || eh.e_version != kEvCurrent || eh.e_ehsize != sizeof(Elf64_Ehdr) ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return refuse(why, {"File has no valid ELF header!"});
  }
  if (eh.e_machine != arch::kMachine) {
    return refuse(why, {"ELF file has wrong architecture!  ", "e_machine", eh.e_machine});
  }
  if (eh.e_phnum < 1 || eh.e_phnum > kMaxPhnum) {
    return refuse(why, {"ELF file has unreasonable ", "e_phnum", eh.e_phnum});
  }
  if (eh.e_type != kEtDyn) return refuse(why, {"ELF file not ET_DYN!  ", "e_type", eh.e_type});
  return true;
}

bool plan_load(const Elf64_Ehdr& eh, const Elf64_Phdr* table, uint64_t page_size,
               uint64_t user_end, uint64_t file_size, bool want_interp, LoadPlan* plan, Refusal* why) {
  plan->first = plan->last = -1;
  plan->span_vaddr = plan->span_length = plan->span_offset = 0;
  plan->span_prot = 0;
  plan->span_align = page_size;
  plan->phdrs_in_first = plan->touches_file = plan->exec_stack = false;
  plan->phdr_vaddr = 0;
  plan->interp_index = -1;
  plan->interp_in_place = false;
  plan->interp_vaddr = plan->interp_offset = plan->interp_size = 0;
  const int first = find_first_load(eh, table);
  if (first < 0) return refuse(why, {"ELF file has no PT_LOAD header!"});
  const int last = find_last_load(eh, table, first);
  plan->first = first;
  plan->last = last;
  if (!check_load_segments(table, first, last, page_size, user_end, why)) return false;
  const Elf64_Phdr& load = table[first];
  plan->span_vaddr = page_start(load.p_vaddr, page_size);
  plan->span_length = table[last].p_vaddr + table[last].p_memsz - plan->span_vaddr;
  if (!check_alignment(table, first, last, page_size, user_end,
                       page_end(plan->span_length, page_size), &plan->span_align, why)) {
    return false;
  }
  if (!check_entry(eh, table, first, last, why)) return false;
  plan->span_prot = prot_from_phdr(load.p_flags);
  plan->span_offset = page_start(load.p_offset, page_size);

  // The table must end within the first segment's file bytes, which do not
  // wrap (check_load_segments).
  uint64_t table_end;
  plan->phdrs_in_first =
      load.p_offset <= eh.e_phoff &&
      add_no_wrap(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), &table_end) &&
      table_end <= load.p_offset + load.p_filesz;
  plan_phdr_and_stack(eh, table, plan);

  if (want_interp) plan_interp(eh, table, page_size, plan);
  // Also notes whether hoist touches the file at all.
  return fit_plan_to_file(table, page_size, file_size, plan, why);
}

bool fit_plan_to_file(const Elf64_Phdr* table, uint64_t page_size, uint64_t file_size,
                      LoadPlan* plan, Refusal* why) {
  bool clears = false;
  for (int i = plan->first; i <= plan->last; ++i) {
    const Elf64_Phdr& ph = table[i];
    if (ph.p_type != kPtLoad || !clears_tail(ph, page_size)) continue;
    // Touching a page past the file's end would raise SIGBUS.
    if (page_start(ph.p_offset + ph.p_filesz, page_size) >= file_size) {
      return refuse_segment(why, "ELF file has PT_LOAD segment beyond end of file!  ", i);
    }
    clears = true;
  }
  if (plan->interp_in_place && plan->interp_offset + plan->interp_size > file_size) {
    plan->interp_in_place = false;
  }
  plan->touches_file = clears || plan->interp_in_place;
  return true;
}

}  // namespace hoist
