// Writes the generated part of the fuzz seed corpus: small files that
// reach each branch of plan_load, loadable ones and near-misses alike.
//   hoist_fuzz_seeds DIR
#include <stdio.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "elf_builder.h"
#include "hoist_test/paths.h"

using hoist_test::Bytes;
using hoist_test::ElfSpec;
using hoist_test::PhdrSpec;

namespace {

// Builds small ELF images in memory and writes each to a file named after its seed. seeds() starts
// from exit_program(0), or from two_segments, which adds a data segment to it, and then changes
// the few fields that make the case. main hands the specs one by one to build_elf, sets a byte in
// two of the images and writes them out. Nothing here checks an image, since some are meant not to
// load.
constexpr uint32_t kLoad = 1;
constexpr uint32_t kInterp = 3;
constexpr uint32_t kR = 4, kW = 2, kX = 1;

// The result is one byte longer than s: the 10 characters of "/lib/ld.so" become 11 bytes. A NUL
// inside s is kept.
Bytes path_bytes(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Text at 0 holding the header and table, data further on.
ElfSpec two_segments(uint64_t data_vaddr, uint64_t data_offset, uint64_t filesz, uint64_t memsz) {
  ElfSpec s = hoist_test::exit_program(0);
  s.phdrs.push_back(PhdrSpec{kLoad, kR | kW, data_offset, data_vaddr, data_vaddr, filesz, memsz, 0x1000});
  // Asks for a file that reaches the end of the data bytes. A seed that wants another size sets
  // this after the call.
  s.min_size = data_offset + filesz;
  return s;
}

std::vector<std::pair<std::string, ElfSpec>> seeds() {
  std::vector<std::pair<std::string, ElfSpec>> out;
  out.emplace_back("exit", hoist_test::exit_program(0));
  // File bytes end at 0x2180, inside a page, while memory goes on to 0x5100.
  out.emplace_back("data_bss_mid_page", two_segments(0x2100, 0x1100, 0x80, 0x3000));
  // File bytes end at 0x3000, exactly on a page boundary, so no page holds both file bytes and
  // bss.
  out.emplace_back("data_bss_page_end", two_segments(0x2000, 0x1000, 0x1000, 0x2000));
  out.emplace_back("shared_page", two_segments(0x0300, 0x0300, 0x40, 0x40));
  out.emplace_back("hole", two_segments(0x8000, 0x1000, 0x100, 0x100));
  out.emplace_back("bss_past_eof", [] {
    ElfSpec s = two_segments(0x3000, 0x3000, 0x10, 0x20);
    s.min_size = 0x1000;
    return s;
  }());
  // A segment with no file bytes, its offset past the end of the file.
  out.emplace_back("bss_only", [] {
    ElfSpec s = two_segments(0x2800, 0x10800, 0, 0x1000);
    s.min_size = 0;
    return s;
  }());
  out.emplace_back("entry_past_span", [] {
    ElfSpec s = two_segments(0x2000, 0x1000, 0x100, 0x100);
    s.entry = 0x2100;
    return s;
  }());
  out.emplace_back("unsorted", two_segments(0x0, 0x1000, 0x100, 0x100));
  out.emplace_back("misaligned", two_segments(0x2010, 0x1000, 0x100, 0x100));
  // 0xfffffffffffff000 + 0x2000 overflows 64 bits and comes out as 0x1000.
  out.emplace_back("wraps", two_segments(0xfffffffffffff000, 0x1000, 0x100, 0x2000));
  out.emplace_back("interp_in_place", [] {
    ElfSpec s = hoist_test::exit_program(0);
    s.phdrs.push_back(PhdrSpec{kInterp, kR, 0x300, 0x300, 0x300, 12, 12, 1});
    s.phdrs[0].filesz = s.phdrs[0].memsz = 0x400;
    // The explicit length 12 keeps the NUL at index 10 and the x behind it. The NUL that
    // path_bytes adds is a 13th byte, outside the 12 that the header names.
    s.blobs.emplace_back(0x300, path_bytes(std::string("/lib/ld.so\0x", 12)));
    return s;
  }());
  out.emplace_back("interp_from_file", [] {
    ElfSpec s = hoist_test::exit_program(0);
    s.phdrs.push_back(PhdrSpec{kInterp, kR, 0x1800, 0x1800, 0x1800, 11, 11, 1});
    s.blobs.emplace_back(0x1800, path_bytes("/lib/ld.so"));
    return s;
  }());
  out.emplace_back("interp_no_nul", [] {
    ElfSpec s = hoist_test::exit_program(0);
    s.phdrs.push_back(PhdrSpec{kInterp, kR, 0x300, 0x300, 0x300, 8, 8, 1});
    s.phdrs[0].filesz = s.phdrs[0].memsz = 0x400;
    s.blobs.emplace_back(0x300, Bytes(8, 'a'));
    return s;
  }());
  out.emplace_back("others_between", [] {
    ElfSpec s = two_segments(0x4000, 0x1000, 0x20, 0x20);
    // Keeps the two load segments from being neighbours in the table.
    s.phdrs.insert(s.phdrs.begin() + 1, PhdrSpec{0x6474e551, kR | kW, 0, 0, 0, 0, 0, 16});
    s.phdrs.push_back(PhdrSpec{4, kR, 0x200, 0x200, 0x200, 4, 4, 4});
    return s;
  }());
  out.emplace_back("three_segments_x", [] {
    ElfSpec s = two_segments(0x2000, 0x2000, 0x10, 0x10);
    s.phdrs[1].flags = kR | kX;
    // Offset 0x2010 is in the same file page as the segment before, but address 0x3010 is in the
    // next memory page.
    s.phdrs.push_back(PhdrSpec{kLoad, kR | kW, 0x2010, 0x3010, 0x3010, 0x10, 0x5000, 0x1000});
    s.min_size = 0x2020;
    return s;
  }());
  out.emplace_back("page_16k", [] {
    // 0x8100 and 0x4100 both leave 0x100 modulo 0x4000, so address and offset also agree for 16
    // KiB pages.
    ElfSpec s = two_segments(0x8100, 0x4100, 0x80, 0x9000);
    s.min_size = 0x5000;
    return s;
  }());
  out.emplace_back("page_64k", [] {
    ElfSpec s = two_segments(0x20100, 0x10100, 0x80, 0x9000);
    s.min_size = 0x11000;
    return s;
  }());
  out.emplace_back("full_table", [] {
    // As many headers as hoist takes: one load segment a page.
    ElfSpec s = hoist_test::exit_program(0);
    s.phdrs[0].filesz = s.phdrs[0].memsz = 0x1000;
    // Starts at 1 because phdrs[0] already takes one place in the table.
    for (uint64_t i = 1; i < static_cast<uint64_t>(hoist_test::kMaxPhnum); ++i) {
      const uint64_t at = 0x1000 * i;
      s.phdrs.push_back(PhdrSpec{kLoad, i % 2 ? kR | kW : kR, at, at + 0x1000 * (i % 3), 0,
                                 0x80, 0x80 + 0x100 * (i % 4), 0x1000});
    }
    s.min_size = 0x1000 * static_cast<uint64_t>(hoist_test::kMaxPhnum);
    return s;
  }());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hoist_fuzz_seeds DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  for (auto& [name, fields] : seeds()) {
    Bytes bytes = hoist_test::build_elf(fields);
    // e_ident[9] picks the second page size the fuzz target plans with.
    if (name == "page_16k") bytes[9] = 1;
    // Matched by seed name, so a seed renamed in seeds() must be renamed here too.
    if (name == "page_64k") bytes[9] = 2;
    hoist_test::write_file(dir + "/" + name + ".elf", bytes, 0644);
  }
  return 0;
}
