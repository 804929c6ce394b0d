// The records the kernel keeps of a process that describe the program it
// runs: its name (comm), the saved auxiliary vector, the argument and
// environment ranges behind /proc/PID/cmdline and environ, the code and
// data fields of /proc/PID/stat, and the brk range.  Started as hoist
// PROGRAM, the kernel wrote them for hoist; hoist writes them for PROGRAM
// where a process may do so for itself.
#pragma once

#include <stdint.h>

#include "elf.h"

namespace hoist {

// What the kernel notes of an image it maps, at run-time addresses: the
// code fields from its executable load segments, the data fields from all
// of them (start_data the highest start, as the kernel takes it), and end,
// the end of its highest segment's memory image, after which the kernel
// starts the heap.
struct ImageExtent {
  uint64_t start_code;
  uint64_t end_code;
  uint64_t start_data;
  uint64_t end_data;
  uint64_t end;
};

ImageExtent image_extent(const Elf64_Phdr* table, int phnum, uint64_t bias);

// The kernel's prctl_mm_map, as PR_SET_MM_MAP takes it.
struct MmMap {
  uint64_t start_code;
  uint64_t end_code;
  uint64_t start_data;
  uint64_t end_data;
  uint64_t start_brk;
  uint64_t brk;
  uint64_t start_stack;
  uint64_t arg_start;
  uint64_t arg_end;
  uint64_t env_start;
  uint64_t env_end;
  uint64_t auxv;
  uint32_t auxv_size;
  uint32_t exe_fd;
};
static_assert(sizeof(MmMap) == 104);

// Where the heap of the program starts: the distance at which the kernel
// placed hoist's brk past hoist's own image (its random offset, or none),
// taken past program_end, or past the vDSO when the kernel placed it in the
// way, from vdso to vdso_end (0, 0 when there is none).  Past the vDSO lies
// the stack's gap, up to the stack at stack: where the heap would not keep
// its room below the stack's reach there, it stays where the kernel put
// hoist's, at hoist_brk.
uint64_t program_brk(uint64_t hoist_brk, uint64_t hoist_end, uint64_t program_end,
                     uint64_t vdso, uint64_t vdso_end, uint64_t stack, uint64_t page_size);

// The map for the rewritten start-up record at sp (argc, argv with PROGRAM
// first, envp, auxv) and PROGRAM's extent, with the heap at brk.
MmMap mm_map_for(const uint64_t* sp, const ImageExtent& program, uint64_t brk);

// The records set for the program that the rewritten record at sp starts:
// AT_EXECFN made PROGRAM's path, then comm, and through PR_SET_MM_MAP the
// saved auxiliary vector, cmdline, the stat fields and the brk.  Each is
// best-effort: where the kernel refuses, the record stays hoist's and the
// start goes on.  Returns entry, for the jump.
uint64_t with_kernel_records(uint64_t* sp, const ImageExtent& program, uint64_t entry);

}  // namespace hoist
