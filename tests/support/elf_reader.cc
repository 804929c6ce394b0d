/*
 * Parses a whole ELF64 file held in memory into headers, named sections and named symbols, and
 * answers lookups on the result. read_elf_image does the parsing; symbol_value and hoist_text each
 * build on it. Magic, class and byte order are not checked, so the file must be ELF64 in the
 * host's byte order.
 */
#include "elf_reader.h"

#include <string.h>

#include <stdexcept>

#include "hoist_test/paths.h"

namespace hoist_test {

namespace {

// Copies with memcpy because a file offset need not be aligned for T.
template <typename T>
T load(const Bytes& b, uint64_t at) {
  if (at + sizeof(T) > b.size()) throw std::runtime_error("ELF structure past end of file");
  T v;
  memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Stops at the NUL or at the end of the file; an offset past the end gives an empty string.
std::string string_at(const Bytes& b, uint64_t at) {
  std::string s;
  while (at < b.size() && b[at] != 0) s.push_back(static_cast<char>(b[at++]));
  return s;
}

}  // namespace

// Returns the first match, or null. The pointer goes into this image's vector, so it is valid only
// while the image lives unchanged.
const Section* ElfImage::section(const std::string& name) const {
  for (const auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const Symbol* ElfImage::symbol(const std::string& name) const {
  for (const auto& s : symbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

ElfImage read_elf_image(const std::string& path) {
  ElfImage img;
  img.bytes = read_file(path);
  img.header = load<Elf64_Ehdr>(img.bytes, 0);
  for (uint16_t i = 0; i < img.header.e_phnum; ++i) {
    img.phdrs.push_back(load<Elf64_Phdr>(img.bytes, img.header.e_phoff + uint64_t{i} * sizeof(Elf64_Phdr)));
  }
  std::vector<Elf64_Shdr> shdrs;
  for (uint16_t i = 0; i < img.header.e_shnum; ++i) {
    shdrs.push_back(load<Elf64_Shdr>(img.bytes, img.header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr)));
  }
  const uint64_t names = shdrs.empty() ? 0 : shdrs.at(img.header.e_shstrndx).sh_offset;
  for (const auto& sh : shdrs) img.sections.push_back(Section{string_at(img.bytes, names + sh.sh_name), sh});
  for (const auto& sh : shdrs) {
    if (sh.sh_type != SHT_SYMTAB) continue;
    const uint64_t strings = shdrs.at(sh.sh_link).sh_offset;
    // Takes whole entries only: at 24 bytes each, a sh_size of 50 yields two symbols and leaves
    // the last 2 bytes unread.
    for (uint64_t at = sh.sh_offset; at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf64_Sym)) {
      const auto sym = load<Elf64_Sym>(img.bytes, at);
      img.symbols.push_back(Symbol{string_at(img.bytes, strings + sym.st_name), sym});
    }
  }
  return img;
}

uint64_t symbol_value(const std::string& path, const std::string& name) {
  const ElfImage img = read_elf_image(path);
  const Symbol* s = img.symbol(name);
  if (s == nullptr) throw std::runtime_error(path + " has no symbol " + name);
  return s->sym.st_value;
}

std::pair<uint64_t, uint64_t> hoist_text() {
  // The file is read on the first call and the range kept for later ones; if that read throws, the
  // next call tries again.
  static const std::pair<uint64_t, uint64_t> range = [] {
    for (const Elf64_Phdr& ph : read_elf_image(kHoist).phdrs) {
      if (ph.p_type == PT_LOAD) return std::pair<uint64_t, uint64_t>{ph.p_vaddr, ph.p_vaddr + ph.p_memsz};
    }
    throw std::runtime_error(std::string(kHoist) + " has no PT_LOAD");
  }();
  return range;
}

}  // namespace hoist_test
