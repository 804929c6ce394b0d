// A file read whole, and its ELF records read at an offset: for the
// mapping plan's system calls and the image's sizes.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

inline std::vector<char> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The T at offset, or a zero T where the file is too short.
template <typename T>
T at(const std::vector<char>& bytes, uint64_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// [begin, end) of the file's first load segment: hoist's text.
inline std::pair<uint64_t, uint64_t> text_range(const std::string& path) {
  const auto bytes = read_all(path);
  const auto eh = at<Elf64_Ehdr>(bytes, 0);
  for (int i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf64_Phdr>(bytes, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_LOAD) return {ph.p_vaddr, ph.p_vaddr + ph.p_memsz};
  }
  return {0, 0};
}
