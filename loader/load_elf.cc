#include "load_elf.h"

#include "elf.h"
#include "load_plan.h"
#include "runtime.h"
#include "stage.h"

namespace hoist {
namespace {

// An interpreter path read from the file; its last byte stays zero.
char interp_buffer[kMaxInterpSize + 1];

// The ELF header with the table right behind it, as nearly every file has
// it, so that one read can fetch both.
struct Headers {
  Elf64_Ehdr eh;
  Elf64_Phdr table[kMaxPhnum];
};
static_assert(sizeof(Headers) == sizeof(Elf64_Ehdr) + kMaxPhnum * sizeof(Elf64_Phdr));

struct LoadedFile {
  const char* path;
  uint64_t page_size;
  uint64_t user_end;
  int fd;
  Headers h;
  LoadPlan plan;
  uint64_t bias;
};

constexpr const char kHeaderReadMessage[] = "Failed to read ELF header from file!  ";

// Reads as much of the header and the table as the file holds from offset
// 0; a short read is fatal only when it ends inside the ELF header.  The
// table is read on its own unless it came along.
void read_headers(LoadedFile* f) {
  Refusal why;
  f->fd = open_program_file(f->path, &why);
  if (f->fd < 0) fail(f->path, why);
  const int64_t got = my_pread(f->fd, &f->h, sizeof f->h, 0);
  if (got < 0) fail(f->path, {kHeaderReadMessage, "errno", my_errno});
  if (static_cast<uint64_t>(got) < sizeof f->h.eh) {
    fail(f->path, {kHeaderReadMessage, "read count", got});
  }
  if (!check_elf_header(f->h.eh, &why)) fail(f->path, why);
  const uint64_t table_size = uint64_t{f->h.eh.e_phnum} * sizeof(Elf64_Phdr);
  if (f->h.eh.e_phoff == sizeof f->h.eh &&
      sizeof f->h.eh + table_size <= static_cast<uint64_t>(got)) {
    return;
  }
  read_exactly(f->path, "Failed to read program headers from ELF file!  ", f->fd, f->h.table,
               table_size, static_cast<int64_t>(f->h.eh.e_phoff));
}

// Planned as if the file had no end: its size matters only when hoist
// itself touches file-backed bytes (a bss tail to clear, an interpreter path
// in place), and only then is it asked for.
void plan_file(LoadedFile* f, bool want_interp) {
  Refusal why;
  if (!plan_load(f->h.eh, f->h.table, f->page_size, f->user_end, kUnboundedFileSize, want_interp,
                 &f->plan, &why)) {
    fail(f->path, why);
  }
  if (!f->plan.touches_file) return;
  const int64_t size = my_file_size(f->fd);
  if (size < 0) fail(f->path, {"Cannot stat ELF file!  ", "errno", my_errno});
  if (!fit_plan_to_file(f->h.table, f->page_size, static_cast<uint64_t>(size), &f->plan, &why)) {
    fail(f->path, why);
  }
}

// The place for a reservation aligned above the page, as the kernel finds
// one: an inaccessible range longer by the alignment, placed by the kernel,
// holds an aligned place for the span; the rest of it is given back, so no
// mapping stays that a direct start would not have.
uint64_t aligned_place(const LoadedFile& f) {
  const LoadPlan& p = f.plan;
  const uint64_t length = page_end(p.span_length, f.page_size);
  const uint64_t room = length + p.span_align - f.page_size;
  const uint64_t start = my_mmap(f.path, "segment", p.first, 0, room, kProtNone,
                                 kMapPrivate | kMapAnonymous | kMapNoReserve, -1, 0);
  // The bias, place - span_vaddr, is a multiple of the alignment.
  const uint64_t place = start + ((p.span_vaddr - start) & (p.span_align - 1));
  if ((place > start && my_munmap(start, place - start) < 0) ||
      (start + room > place + length && my_munmap(place + length, start + room - place - length) < 0)) {
    fail(f.path, {"Failed to map segment!  ", "segment", p.first, "errno", my_errno});
  }
  return place;
}

// A writable private mapping is charged against the commit limit for its
// whole length, and mprotect(PROT_NONE) keeps the charge: so the
// reservation is mapped without PROT_WRITE, and only the first segment's
// own file pages are made writable, which charges them alone, as the
// kernel's mapping of that segment would be.
void make_first_writable(const LoadedFile& f, uint64_t base) {
  const Elf64_Phdr& first = f.h.table[f.plan.first];
  if (first.p_filesz == 0) return;  // all bss: its own anonymous pages
  const uint64_t length = page_end(first.p_vaddr + first.p_filesz, f.page_size) - f.plan.span_vaddr;
  if (my_mprotect(base, length, f.plan.span_prot) < 0) {
    fail(f.path, {"Failed to map segment!  ", "segment", f.plan.first, "errno", my_errno});
  }
}

// Placed where the kernel chooses, whatever the file's link address: the
// kernel takes no hint from it either, for a program or its interpreter.
void map_reservation(LoadedFile* f) {
  const LoadPlan& p = f->plan;
  const bool aligned = p.span_align > f->page_size;
  const uint64_t base =
      my_mmap(f->path, "segment", p.first, aligned ? aligned_place(*f) : 0, p.span_length,
              p.span_prot & ~kProtWrite, kMapPrivate | (aligned ? kMapFixed : 0), f->fd,
              static_cast<int64_t>(p.span_offset));
  f->bias = base - p.span_vaddr;
  if (!p.phdrs_in_first) {
    fail(f->path, {"First load segment of ELF file does not contain phdrs!"});
  }
  if ((p.span_prot & kProtWrite) != 0) make_first_writable(*f, base);
}

// Stores of the widest width the address allows, as the kernel clears a
// page: a tool that watches the stores (helgrind) then sees one store per
// variable, not one per byte.  The tail ends on a page boundary, so after
// the first word boundary it is whole words; volatile keeps the compiler
// from making a call of it.
template <typename T>
void store_zero(uint64_t addr) {
  *reinterpret_cast<volatile T*>(addr) = 0;
}

void clear_tail(uint64_t addr, uint64_t length) {
  const uint64_t end = addr + length;
  while (addr < end && (addr & 7) != 0) {
    if ((addr & 1) != 0 || end - addr < 2) {
      store_zero<uint8_t>(addr);
      addr += 1;
    } else if ((addr & 3) != 0 || end - addr < 4) {
      store_zero<uint16_t>(addr);
      addr += 2;
    } else {
      store_zero<uint32_t>(addr);
      addr += 4;
    }
  }
  for (; end - addr >= 8; addr += 8) store_zero<uint64_t>(addr);
  for (; addr < end; ++addr) store_zero<uint8_t>(addr);
}

void run_step(const LoadedFile& f, const LoadStep& s) {
  const uint64_t addr = f.bias + s.vaddr;
  switch (s.kind) {
    case kProtectHole:
      if (my_mprotect(addr, s.length, kProtNone) < 0) {
        fail(f.path, {"Failed to mprotect segment hole!  ", "segment", s.index, "errno", my_errno});
      }
      break;
    case kMapSegment:
      my_mmap(f.path, "segment", s.index, addr, s.length, s.prot, kMapPrivate | kMapFixed, f.fd,
              static_cast<int64_t>(s.offset));
      break;
    case kMapBss:
      my_mmap(f.path, "bss segment", s.index, addr, s.length, s.prot,
              kMapPrivate | kMapFixed | kMapAnonymous, -1, 0);
      break;
    case kZeroTail:
      clear_tail(addr, s.length);
      break;
  }
}

// One segment's steps at a time, made as they run: the frame then holds no
// table of every step, and stays small enough that most starts reach no
// new stack page (a plan that kept every step cost half a page fault per
// start).
void map_segments(const LoadedFile& f) {
  for (int i = f.plan.first; i <= f.plan.last; ++i) {
    if (f.h.table[i].p_type != kPtLoad) continue;
    SegmentSteps steps;
    plan_segment(f.plan, f.h.table, i, f.page_size, &steps);
    for (int k = 0; k < steps.count; ++k) run_step(f, steps.steps[k]);
  }
}

// The path as the kernel takes it, wherever it lies: 2 to 4096 bytes, the
// last of them a NUL; it ends at its first NUL.
const char* find_interp(const LoadedFile& f) {
  const LoadPlan& p = f.plan;
  if (p.interp_size > kMaxInterpSize || p.interp_size < kMinInterpSize) {
    fail(f.path, {"ELF file has unreasonable PT_INTERP size!  ", "segment", p.interp_index,
                  "p_filesz", p.interp_size});
  }
  const char* path = reinterpret_cast<const char*>(f.bias + p.interp_vaddr);
  if (!p.interp_in_place) {
    read_exactly(f.path, "Cannot read PT_INTERP segment contents!", f.fd, interp_buffer,
                 p.interp_size, static_cast<int64_t>(p.interp_offset));
    path = interp_buffer;
  }
  if (path[p.interp_size - 1] != '\0') {
    fail(f.path, {"ELF file has PT_INTERP path without NUL!  ", "segment", p.interp_index});
  }
  return path;
}

}  // namespace

LoadedElf load_elf_file(const char* path, uint64_t page_size, uint64_t user_end,
                        bool want_interp) {
  LoadedFile f;
  f.path = path;
  f.page_size = page_size;
  f.user_end = user_end;
  read_headers(&f);
  stage_reached(kStageHeaders);
  plan_file(&f, want_interp);
  stage_reached(kStagePlan);
  map_reservation(&f);
  stage_reached(kStageReservation);
  map_segments(f);
  stage_reached(kStageSegments);
  // Without want_interp the plan names no interpreter (interp_index -1).
  const char* interp = f.plan.interp_index >= 0 ? find_interp(f) : nullptr;
  my_close(f.fd);
  return LoadedElf{f.bias + f.h.eh.e_entry, f.bias + f.plan.phdr_vaddr, f.h.eh.e_phnum, f.bias,
                   interp, f.plan.exec_stack,
                   image_extent(f.h.table, f.h.eh.e_phnum, f.bias)};
}

}  // namespace hoist
