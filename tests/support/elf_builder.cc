/*
 * Turns a description of fields into the bytes of an ELF file, and moves bytes to and from disk.
 * build_elf writes the header, the program header table and the blobs in that order, then pads and
 * cuts, so a later step can overwrite or remove what an earlier one wrote. Values are not checked
 * against each other, which lets a spec describe a malformed file.
 */
#include "elf_builder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hoist_test {

namespace {

// Stores the low width bytes of a value, growing the buffer with zeros if the field ends past it.
// For 0x0102 and width 2, big-endian shifts by 8 then 0 and stores 01 02; little-endian stores 02
// 01.
struct Writer {
  Bytes* out;
  bool big;
  void put(uint64_t at, uint64_t value, int width) {
    if (out->size() < at + static_cast<uint64_t>(width)) out->resize(at + static_cast<uint64_t>(width));
    for (int i = 0; i < width; ++i) {
      const int shift = big ? 8 * (width - 1 - i) : 8 * i;
      (*out)[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> shift);
    }
  }
};

}  // namespace

Bytes build_elf(const ElfSpec& s) {
  const bool is64 = s.elf_class != 1;
  const uint16_t ehsize = s.ehsize.value_or(is64 ? 64 : 52);
  const uint16_t phentsize = s.phentsize.value_or(is64 ? 56 : 32);
  const uint64_t phoff = s.phoff.value_or(is64 ? 64 : 52);
  const uint16_t phnum = s.phnum.value_or(static_cast<uint16_t>(s.phdrs.size()));
  Bytes out(is64 ? 64 : 52, 0);
  Writer w{&out, s.data == 2};
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = s.magic[static_cast<size_t>(i)];
  out[4] = s.elf_class;
  out[5] = s.data;
  out[6] = 1;  // EI_VERSION
  w.put(16, s.type, 2);
  w.put(18, s.machine, 2);
  w.put(20, s.version, 4);
  if (is64) {
    w.put(24, s.entry, 8);
    w.put(32, phoff, 8);
    w.put(52, ehsize, 2);
    w.put(54, phentsize, 2);
    w.put(56, phnum, 2);
  } else {
    w.put(24, s.entry, 4);
    w.put(28, phoff, 4);
    w.put(40, ehsize, 2);
    w.put(42, phentsize, 2);
    w.put(44, phnum, 2);
  }
  for (size_t i = 0; i < s.phdrs.size(); ++i) {
    const PhdrSpec& p = s.phdrs[i];
    // The stride is the class's own entry size, not phentsize, so overriding phentsize or phnum
    // changes only what the header claims.
    const uint64_t at = phoff + i * (is64 ? 56 : 32);
    if (is64) {
      w.put(at + 0, p.type, 4);
      w.put(at + 4, p.flags, 4);
      w.put(at + 8, p.offset, 8);
      w.put(at + 16, p.vaddr, 8);
      w.put(at + 24, p.paddr, 8);
      w.put(at + 32, p.filesz, 8);
      w.put(at + 40, p.memsz, 8);
      w.put(at + 48, p.align, 8);
    } else {
      w.put(at + 0, p.type, 4);
      w.put(at + 4, p.offset, 4);
      w.put(at + 8, p.vaddr, 4);
      w.put(at + 12, p.paddr, 4);
      w.put(at + 16, p.filesz, 4);
      w.put(at + 20, p.memsz, 4);
      w.put(at + 24, p.flags, 4);
      w.put(at + 28, p.align, 4);
    }
  }
  for (const auto& [offset, bytes] : s.blobs) {
    if (out.size() < offset + bytes.size()) out.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (out.size() < s.min_size) out.resize(s.min_size);
  // Cutting follows padding, so min_size 4096 with truncate_to 100 gives 100 bytes; a larger
  // truncate_to does not extend the file.
  if (s.truncate_to && out.size() > *s.truncate_to) out.resize(*s.truncate_to);
  return out;
}

Bytes exit_code(int status) { return arch_exit_code(status); }

ElfSpec exit_program(int status) {
  ElfSpec s;
  s.entry = 0x200;
  const Bytes code = exit_code(status);
  s.phdrs.push_back(PhdrSpec{1, 5, 0, 0, 0, 0x200 + code.size(), 0x200 + code.size(), 0x1000});
  s.blobs.emplace_back(0x200, code);
  return s;
}

void write_file(const std::string& path, const Bytes& bytes, mode_t mode) {
  // Removing first gives the path a new file, so another hard link to the old one keeps its
  // contents. A missing path is no error.
  std::filesystem::remove(path);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/hoist-test-XXXXXX";
  // mkdtemp fills in the X's in place, so path is taken from templ only afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

}  // namespace hoist_test
