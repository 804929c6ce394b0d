// Header checks and the mapping plan of one ELF file: pure computation, no
// system calls, so that the same code can be run on arbitrary bytes.
#pragma once

#include <stdint.h>

#include "abi.h"
#include "elf.h"
#include "refusal.h"

namespace hoist {

enum StepKind : uint8_t {
  kProtectHole,     // mprotect(PROT_NONE) over the gap before a segment
  kMapSegment,      // fixed file mapping of a later load segment
  kMapBss,          // fixed anonymous pages past a segment's last file page
  kZeroTail,        // clear the last file page beyond p_filesz
};

// Addresses are link-time; adding the load bias gives the run-time ones.
struct LoadStep {
  StepKind kind;
  int32_t prot;
  int32_t index;
  uint64_t vaddr;
  uint64_t length;
  uint64_t offset;
};

// Per load segment at most a hole, its pages and the two bss steps.
constexpr int kMaxSegmentSteps = 4;

// The steps of one load segment, made as it is set up, so that a load holds
// one segment's steps at a time.
struct SegmentSteps {
  int32_t count;
  LoadStep steps[kMaxSegmentSteps];
};

struct LoadPlan {
  int32_t first;
  int32_t last;
  // The reservation: one mapping placed by the kernel that spans all load
  // segments and is also the first segment's own mapping.
  uint64_t span_vaddr;
  uint64_t span_length;
  int32_t span_prot;
  uint64_t span_offset;
  // The alignment of the load bias: the largest p_align of the load
  // segments, never below the page size.  Above it, the reservation is
  // placed at an address aligned so.
  uint64_t span_align;
  // Reported only after the reservation mapping, where the check belongs.
  bool phdrs_in_first;
  // Where the table lies in memory: in the last load segment whose file
  // bytes hold its start, as the kernel's AT_PHDR names it.
  uint64_t phdr_vaddr;
  // Whether the last PT_GNU_STACK header asks for an executable stack.
  bool exec_stack;
  // The first PT_INTERP header, when asked for; -1 when there is none.
  int32_t interp_index;
  // Whether the path may be used where it lies in the loaded image.
  bool interp_in_place;
  uint64_t interp_vaddr;
  uint64_t interp_offset;
  uint64_t interp_size;
  // Whether hoist itself reads or writes file-backed bytes of the image (a
  // tail to clear, an interpreter path in place): then the file's size
  // decides what is safe (fit_plan_to_file).
  bool touches_file;
};

// A file size for planning before the real one is known.
constexpr uint64_t kUnboundedFileSize = ~uint64_t{0};

constexpr int prot_from_phdr(uint32_t p_flags) {
  return ((p_flags & kPfR) != 0 ? kProtRead : 0) | ((p_flags & kPfW) != 0 ? kProtWrite : 0) |
         ((p_flags & kPfX) != 0 ? kProtExec : 0);
}
static_assert(prot_from_phdr(kPfR | kPfX) == (kProtRead | kProtExec));
static_assert(prot_from_phdr(kPfW) == kProtWrite && prot_from_phdr(0) == kProtNone);

// The header checks in their order; false with why filled on the first
// that fails.
bool check_elf_header(const Elf64_Ehdr& eh, Refusal* why);

// Plans the load of a file whose header passed check_elf_header and whose
// table holds eh.e_phnum entries into a user space that ends at user_end
// (arch::user_space_end), and fits the plan to file_size.  False
// with why filled when the file must be refused before anything is mapped.
bool plan_load(const Elf64_Ehdr& eh, const Elf64_Phdr* table, uint64_t page_size,
               uint64_t user_end, uint64_t file_size, bool want_interp, LoadPlan* plan, Refusal* why);

// Fits a plan made from table to the file's real size, where the plan
// touches file-backed bytes: a bss tail to clear past the file's last page
// refuses the file, and an interpreter path that does not lie wholly in the
// file is read instead.  So a file is planned once, with kUnboundedFileSize,
// and its size is asked for only when the plan touches the file.
bool fit_plan_to_file(const Elf64_Phdr* table, uint64_t page_size, uint64_t file_size,
                      LoadPlan* plan, Refusal* why);

// The steps that set up the load segment at index in a plan that plan_load
// made from table, in the order they run: for the first load segment only
// its bss; for a later one the hole before it, its file pages, its bss.
void plan_segment(const LoadPlan& plan, const Elf64_Phdr* table, int index, uint64_t page_size,
                  SegmentSteps* out);

}  // namespace hoist
