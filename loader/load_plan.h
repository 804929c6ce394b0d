// Header checks and the mapping plan of one ELF file: pure computation that
// makes no system call of its own, so that the same code can be run on
// arbitrary bytes.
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

// When a refusal of the plan is reported.  Most refusals are reported before
// anything is mapped (plan_load returns kPlanRefused); these two come later
// in the load, and the plan carries them until then.
enum LateRefusal : uint8_t {
  kNoLateRefusal,
  kRefuseAfterSpan,     // once the span is mapped: the table's place
  kRefuseBeforeInterp,  // once every segment is set up, before the
                        // interpreter path is fetched: the PT_INTERP size
};

struct LoadPlan {
  int32_t first;
  int32_t last;
  // The span mapping: one mapping placed by the kernel that spans all load
  // segments and is also the first segment's own mapping.
  uint64_t span_vaddr;
  uint64_t span_length;
  int32_t span_prot;
  uint64_t span_offset;
  // The alignment of the load bias: the largest p_align of the load
  // segments, never below the page size.  Above it, the span is placed at
  // an address aligned so.
  uint64_t span_align;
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
  // A refusal reported later in the load (late_refusal), and when; the
  // first one found.
  LateRefusal late;
};

// The plan's answer: a plan to carry out (which may still hold a late
// refusal), a refusal before anything is mapped, or a request to plan again
// with the file's size.
enum PlanResult : uint8_t { kPlanMade, kPlanRefused, kPlanNeedsFileSize };

// A file size not asked for yet.
constexpr uint64_t kUnknownFileSize = ~uint64_t{0};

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
// table holds eh.e_phnum entries, into a user space that ends at user_end
// (arch::user_space_end): every refusal the file's headers and size call for, the span, AT_PHDR, the stack and the interpreter path.  The
// file's size matters only where hoist itself touches file-backed bytes (a
// bss tail to clear, an interpreter path used in place); given
// kUnknownFileSize, the answer is kPlanNeedsFileSize exactly then, unless
// the file is refused first, and the caller asks for the size and plans
// again with it.  A known size gives kPlanMade
// or kPlanRefused at once.  why is filled on kPlanRefused, and the plan on
// kPlanMade.
PlanResult plan_load(const Elf64_Ehdr& eh, const Elf64_Phdr* table, uint64_t page_size,
                     uint64_t user_end, uint64_t file_size, bool want_interp, LoadPlan* plan,
                     Refusal* why);

// The one way a file is planned, by hoist and by the fuzzer alike:
// plan_load without the file's size, and again with size_of() when the plan
// asks for it, so that the size is asked for only where hoist touches
// file-backed bytes.  A caller that knows the size may call plan_load with
// it instead.
template <typename SizeOf>
PlanResult plan_file(const Elf64_Ehdr& eh, const Elf64_Phdr* table, uint64_t page_size,
                     uint64_t user_end, bool want_interp, SizeOf size_of, LoadPlan* plan,
                     Refusal* why) {
  const PlanResult r =
      plan_load(eh, table, page_size, user_end, kUnknownFileSize, want_interp, plan, why);
  if (r != kPlanNeedsFileSize) return r;
  return plan_load(eh, table, page_size, user_end, size_of(), want_interp, plan, why);
}

// The refusal that plan.late names, made from the plan when it is due.
Refusal late_refusal(const LoadPlan& plan);

// The interpreter path once fetched, plan.interp_size bytes from where the
// plan says: false with why filled unless its last byte is a NUL, as the
// kernel asks.  It then ends at its first NUL.
bool check_interp_path(const LoadPlan& plan, const char* path, Refusal* why);

// The steps that set up the load segment at index in a plan that plan_load
// made from table, in the order they run: for the first load segment only
// its bss; for a later one the hole before it, its file pages, its bss.
void plan_segment(const LoadPlan& plan, const Elf64_Phdr* table, int index, uint64_t page_size,
                  SegmentSteps* out);

}  // namespace hoist
