// Reads what a built ELF64 image really contains: program headers, sections
// and symbols.  Tests take addresses from here, never from constants.
#pragma once

#include <elf.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elf_builder.h"

namespace hoist_test {

struct Section {
  std::string name;
  Elf64_Shdr header;
};

struct Symbol {
  std::string name;
  Elf64_Sym sym;
};

struct ElfImage {
  Bytes bytes;
  Elf64_Ehdr header;
  std::vector<Elf64_Phdr> phdrs;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // .symtab

  const Section* section(const std::string& name) const;
  const Symbol* symbol(const std::string& name) const;
};

ElfImage read_elf_image(const std::string& path);

// The address or value of a symbol in the image's symbol table.
uint64_t symbol_value(const std::string& path, const std::string& name);

// [begin, end) of the delivered hoist's text, its first load segment: where
// its own system calls come from.
std::pair<uint64_t, uint64_t> hoist_text();

}  // namespace hoist_test
