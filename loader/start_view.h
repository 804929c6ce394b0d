// The start-up record as the kernel left it, read without changing it: what
// tells the two ways in apart, and what the interpreter way works from.
#pragma once

#include <stdint.h>

#include "abi.h"

namespace hoist {

// The values of the entries hoist reads (0 where there is none; the first
// of each type), and the place of AT_BASE's value word (null: none).
struct StartView {
  uint64_t argc;
  uint64_t phdr;
  uint64_t phnum;
  uint64_t entry;
  uint64_t page_size;
  uint64_t secure;
  const char* execfn;
  uint64_t* base;
};

// One pass over envp and the auxiliary vector, which it leaves as it is.
StartView view_start_record(uint64_t* sp);

// Whether the kernel started a program that names hoist as its
// interpreter, rather than hoist itself: AT_ENTRY is then the program's
// entry, not hoist's own, as a dynamic linker tells the two apart.
bool started_as_interpreter(const StartView& view);

}  // namespace hoist
