// A program the kernel has already mapped, seen through its program headers
// in memory: hoist as a program's interpreter finds there what it must
// refuse and which interpreter the program really needs.  Pure computation
// over memory the caller names, no system calls, so that the hosted tests
// run it on tables of their own.
#pragma once

#include <stdint.h>

#include "elf.h"
#include "refusal.h"

namespace hoist {

// The note that names a program's real interpreter: owner "hoist", this
// type, and the interpreter's path with its NUL as the description.  An
// empty path (the NUL alone) names none: the program is entered itself.
constexpr char kInterpNoteOwner[] = "hoist";
constexpr uint32_t kInterpNoteType = 1;

struct Elf64_Nhdr {
  uint32_t n_namesz;
  uint32_t n_descsz;
  uint32_t n_type;
};
static_assert(sizeof(Elf64_Nhdr) == 12);

struct Elf64_Dyn {
  int64_t d_tag;
  uint64_t d_val;
};
static_assert(sizeof(Elf64_Dyn) == 16);

struct MappedProgram {
  const Elf64_Phdr* table;  // AT_PHDR
  uint64_t phnum;           // AT_PHNUM
  uint64_t bias;            // where its address 0 lies
};

// The program's load bias from its table at phdr: the PT_PHDR header's
// place, as a dynamic linker takes it; 0 without one (an ET_EXEC file).
uint64_t mapped_bias(const Elf64_Phdr* table, uint64_t phnum, uint64_t phdr);

// False with why filled when the table at phdr (phnum entries) lies in
// [0, image_end), where hoist's guard, image and reserve are: the kernel
// mapped hoist over it.  To be asked before the table is read.
bool check_table_place(uint64_t phdr, uint64_t phnum, uint64_t image_end, Refusal* why);

// False with why filled when a load segment of the program lies in
// [0, image_end): the kernel's fixed mapping of hoist went over it.
bool check_segment_places(const MappedProgram& p, uint64_t image_end, Refusal* why);

// The path of the program's real interpreter, or null when it needs none:
// the path its note names; without a note, the architecture's standard
// dynamic linker (standard) for a program that needs libraries (DT_NEEDED),
// none for one that does not (a static-pie).  False with why filled when
// the note or the dynamic section cannot be read safely.
bool find_real_interpreter(const MappedProgram& p, const char* standard, const char** path,
                           Refusal* why);

}  // namespace hoist
