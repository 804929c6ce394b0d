// Writes ELF files from fields: a header, program headers and bytes placed at
// chosen offsets.  Any class and byte order, so that malformed and foreign
// files are as easy to make as well-formed ones.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_arch.h"

namespace hoist_test {

using Bytes = std::vector<uint8_t>;

struct PhdrSpec {
  uint32_t type = 1;  // PT_LOAD
  uint32_t flags = 4; // PF_R
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
  uint64_t align = 0x1000;
};

struct ElfSpec {
  std::array<uint8_t, 4> magic = {0x7f, 'E', 'L', 'F'};
  uint8_t elf_class = 2;  // ELFCLASS64; 1 for ELFCLASS32
  uint8_t data = 1;       // ELFDATA2LSB; 2 for big-endian
  uint16_t type = 3;      // ET_DYN
  uint16_t machine = kMachine;
  uint32_t version = 1;
  uint64_t entry = 0;
  // Defaults follow the class: the table right after the header.
  std::optional<uint64_t> phoff;
  std::optional<uint16_t> ehsize;
  std::optional<uint16_t> phentsize;
  std::optional<uint16_t> phnum;  // default: phdrs.size()
  std::vector<PhdrSpec> phdrs;
  // Bytes written at file offsets after the header and the table.
  std::vector<std::pair<uint64_t, Bytes>> blobs;
  // The file is padded with zeros to at least this size.
  uint64_t min_size = 0;
  // Cut the file to this size at the end (to make short files).
  std::optional<uint64_t> truncate_to;
};

Bytes build_elf(const ElfSpec& fields);

// Machine code for exit_group(status).
Bytes exit_code(int status);

// A complete program: one R+X PT_LOAD at vaddr 0 covering the header, the
// table and exit_code(status) at offset 0x200, which is the entry.
ElfSpec exit_program(int status);

void write_file(const std::string& path, const Bytes& bytes, mode_t mode = 0755);
Bytes read_file(const std::string& path);

// A fresh directory under $TMPDIR, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace hoist_test
