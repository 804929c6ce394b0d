// ELF64 records as they lie in the file (x86-64 and arm64 are little-endian,
// so they are read in place), and page arithmetic.
#pragma once

#include <stdint.h>

namespace hoist {

struct Elf64_Ehdr {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
static_assert(sizeof(Elf64_Ehdr) == 64);

struct Elf64_Phdr {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};
static_assert(sizeof(Elf64_Phdr) == 56);

// Named in the loader's own style: the system's <elf.h> defines the ELF
// names as macros, which would rewrite any declaration spelled like them.
constexpr uint16_t kEtDyn = 3;
constexpr uint16_t kEmX86_64 = 62;
constexpr uint16_t kEmAarch64 = 183;
constexpr uint32_t kEvCurrent = 1;

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtInterp = 3;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kPtPhdr = 6;
constexpr uint32_t kPtGnuStack = 0x6474e551;

constexpr int64_t kDtNull = 0;
constexpr int64_t kDtNeeded = 1;

constexpr uint32_t kPfX = 1;
constexpr uint32_t kPfW = 2;
constexpr uint32_t kPfR = 4;

#ifndef HOIST_MAX_PHNUM
#define HOIST_MAX_PHNUM 12
#endif
// Capacity of the program-header table, and the largest e_phnum accepted.
constexpr int kMaxPhnum = HOIST_MAX_PHNUM;
static_assert(kMaxPhnum >= 1 && kMaxPhnum * sizeof(Elf64_Phdr) <= 65536);

// Longest interpreter path, its NUL counted, and the shortest: one byte and
// the NUL, as the kernel takes them.
constexpr uint64_t kMaxInterpSize = 4096;
constexpr uint64_t kMinInterpSize = 2;

// page_size is a power of two.
constexpr uint64_t page_start(uint64_t addr, uint64_t page_size) { return addr & ~(page_size - 1); }

constexpr uint64_t page_end(uint64_t addr, uint64_t page_size) {
  return (addr + page_size - 1) & ~(page_size - 1);
}

static_assert(page_start(0x12345, 0x1000) == 0x12000 && page_start(0x12000, 0x1000) == 0x12000);
static_assert(page_end(0x12001, 0x1000) == 0x13000 && page_end(0x12000, 0x1000) == 0x12000);
static_assert(page_end(0, 0x10000) == 0 && page_end(1, 0x10000) == 0x10000);

}  // namespace hoist
