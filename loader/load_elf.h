#pragma once

#include <stdint.h>

#include "records.h"

namespace hoist {

// What loading one ELF file gave, at run-time addresses.
struct LoadedElf {
  uint64_t entry;
  uint64_t phdr;  // its program headers
  uint64_t phnum;
  uint64_t bias;  // its load bias: where its address 0 lies
  // Its interpreter's path, when asked for and it names one; else null.
  const char* interp;
  // Whether its PT_GNU_STACK asks for an executable stack.
  bool exec_stack;
  // What the kernel would note of it in its records.
  ImageExtent extent;
};

// Maps the ELF file at path into this process.  Does not return on failure.
LoadedElf load_elf_file(const char* path, uint64_t page_size, uint64_t user_end, bool want_interp);

}  // namespace hoist
