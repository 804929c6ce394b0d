// The header checks and the program-header read: each message shown by the
// smallest file that triggers it, and the files just inside the limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

constexpr uint32_t kNote = 4;

Bytes edited(ElfSpec s, const std::function<void(ElfSpec&)>& edit) {
  edit(s);
  return build_elf(s);
}

// A program with n program headers: the first is a PT_LOAD that holds all
// of them and the exit code, the others are PT_NULL.
ElfSpec program_with_headers(int n, int status) {
  ElfSpec s;
  const uint64_t code_at = (64 + 56 * static_cast<uint64_t>(n) + 15) & ~uint64_t{15};
  const Bytes code = exit_code(status);
  s.entry = code_at;
  const uint64_t end = code_at + code.size();
  s.phdrs.push_back(PhdrSpec{PT_LOAD, 5, 0, 0, 0, end, end, 0x1000});
  for (int i = 1; i < n; ++i) s.phdrs.push_back(PhdrSpec{0, 0, 0, 0, 0, 0, 0, 0});
  s.blobs.emplace_back(code_at, code);
  return s;
}

const std::string kNoHeader = "File has no valid ELF header!";

std::vector<RefusalCase> header_refusals() {
  const int over = kMaxPhnum + 1;
  // A count above the capacity, 20 where that is one.
  const uint16_t many = static_cast<uint16_t>(kMaxPhnum < 20 ? 20 : kMaxPhnum + 8);
  const int six = std::min(6, kMaxPhnum);
  const ElfSpec base = exit_program(0);
  std::vector<RefusalCase> c;

  for (size_t i = 0; i < 4; ++i) {
    c.push_back({"magic_byte_" + std::to_string(i),
                 edited(base, [i](ElfSpec& s) { s.magic[i] ^= 0x20; }), kNoHeader});
  }
  c.push_back({"version_0", edited(base, [](ElfSpec& s) { s.version = 0; }), kNoHeader});
  c.push_back({"version_2", edited(base, [](ElfSpec& s) { s.version = 2; }), kNoHeader});
  c.push_back({"ehsize_52", edited(base, [](ElfSpec& s) { s.ehsize = 52; }), kNoHeader});
  c.push_back({"ehsize_65", edited(base, [](ElfSpec& s) { s.ehsize = 65; }), kNoHeader});
  c.push_back({"phentsize_32", edited(base, [](ElfSpec& s) { s.phentsize = 32; }), kNoHeader});
  c.push_back({"phentsize_57", edited(base, [](ElfSpec& s) { s.phentsize = 57; }), kNoHeader});
  c.push_back({"elf32_file", edited(base, [](ElfSpec& s) { s.elf_class = 1; s.machine = 3; }),
               kNoHeader});
  // The checks come in their order: the first that fails speaks.
  c.push_back({"bad_magic_before_machine", edited(base, [](ElfSpec& s) {
                 s.magic[3] = 'G';
                 s.machine = 3;
               }),
               kNoHeader});
  c.push_back({"machine_i386", edited(base, [](ElfSpec& s) { s.machine = 3; }),
               "ELF file has wrong architecture!  e_machine=3"});
  c.push_back({"machine_65535", edited(base, [](ElfSpec& s) { s.machine = 0xffff; }),
               "ELF file has wrong architecture!  e_machine=65535"});
  // The other architecture hoist is built for: x86-64 refuses arm64 files,
  // arm64 x86-64 ones.
  c.push_back({"machine_before_phnum", edited(base, [](ElfSpec& s) {
                 s.machine = kOtherMachine;
                 s.phnum = 0;
               }),
               "ELF file has wrong architecture!  e_machine=" + std::to_string(kOtherMachine)});
  c.push_back({"phnum_0", edited(base, [](ElfSpec& s) { s.phnum = 0; }),
               "ELF file has unreasonable e_phnum=0"});
  c.push_back({"phnum_capacity_plus_one", build_elf(program_with_headers(over, 0)),
               "ELF file has unreasonable e_phnum=" + std::to_string(over)});
  c.push_back({"phnum_65535", edited(base, [](ElfSpec& s) { s.phnum = 0xffff; }),
               "ELF file has unreasonable e_phnum=65535"});
  c.push_back({"phnum_before_type", edited(base, [&many](ElfSpec& s) {
                 s.type = 2;
                 s.phnum = many;
               }),
               "ELF file has unreasonable e_phnum=" + std::to_string(many)});
  c.push_back({"type_exec_six_headers", edited(program_with_headers(six, 0),
                                               [](ElfSpec& s) { s.type = 2; }),
               "ELF file not ET_DYN!  e_type=2"});
  c.push_back({"type_rel", edited(base, [](ElfSpec& s) { s.type = 1; }),
               "ELF file not ET_DYN!  e_type=1"});
  c.push_back({"type_65534", edited(base, [](ElfSpec& s) { s.type = 0xfffe; }),
               "ELF file not ET_DYN!  e_type=65534"});
  c.push_back({"empty", Bytes{}, "Failed to read ELF header from file!  read count=0"});
  c.push_back({"short_17", edited(base, [](ElfSpec& s) { s.truncate_to = 17; }),
               "Failed to read ELF header from file!  read count=17"});
  c.push_back({"short_63", edited(base, [](ElfSpec& s) { s.truncate_to = 63; }),
               "Failed to read ELF header from file!  read count=63"});
  // The whole header and nothing more: the header read succeeds, the table
  // read finds nothing.
  c.push_back({"exactly_64_bytes", edited(base, [](ElfSpec& s) { s.truncate_to = 64; }),
               "Failed to read program headers from ELF file!  read count=0"});
  // Two headers announced, 20 bytes of the second in the file.
  c.push_back({"table_past_end_of_file", edited(base, [](ElfSpec& s) {
                 s.phnum = 2;
                 s.blobs.clear();
                 s.min_size = 64 + 56 + 20;
               }),
               "Failed to read program headers from ELF file!  read count=76"});
  c.push_back({"table_beyond_end_of_file", edited(base, [](ElfSpec& s) {
                 s.phoff = 0x10000;
                 s.phdrs.clear();
                 s.phnum = 1;
               }),
               "Failed to read program headers from ELF file!  read count=0"});
  // An offset that is negative as the kernel's loff_t.
  c.push_back({"table_offset_negative", edited(base, [](ElfSpec& s) {
                 s.phoff = 0x8000000000000000;
                 s.phdrs.clear();
                 s.phnum = 1;
               }),
               "Failed to read program headers from ELF file!  errno=22"});
  c.push_back({"no_pt_load", edited(base, [](ElfSpec& s) { s.phdrs[0].type = kNote; }),
               "ELF file has no PT_LOAD header!"});
  c.push_back({"no_pt_load_full_table", edited(program_with_headers(kMaxPhnum, 0), [](ElfSpec& s) {
                 for (PhdrSpec& p : s.phdrs) p.type = 3;  // all PT_INTERP
               }),
               "ELF file has no PT_LOAD header!"});
  // The table must lie in the first load segment; checked after the
  // reservation mapping, so these do reach the kernel.
  c.push_back({"phdrs_before_first_offset", edited(base, [](ElfSpec& s) {
                 s.phdrs[0].offset = 0x1000;
                 s.phdrs[0].vaddr = 0x1000;
                 s.entry = 0x1200;
                 s.blobs = {{0x1200, exit_code(0)}};
               }),
               "First load segment of ELF file does not contain phdrs!", false});
  // The segment's file image [0x1000, 0x1100) holds the table's start at
  // 0x10d0, but not its end.
  c.push_back({"phdrs_end_past_file_image", edited(base, [](ElfSpec& s) {
                 s.phoff = 0x10d0;
                 s.phdrs[0] = PhdrSpec{PT_LOAD, 5, 0x1000, 0x1000, 0, 0x100, 0x100, 0x1000};
                 s.entry = 0x1080;
                 s.blobs = {{0x1080, exit_code(0)}};
                 s.min_size = 0x1100;
               }),
               "First load segment of ELF file does not contain phdrs!", false});
  c.push_back({"phdrs_end_above_filesz_at_zero",
               edited(base, [](ElfSpec& s) { s.phdrs[0].filesz = 64 + 55; }),
               "First load segment of ELF file does not contain phdrs!", false});
  // With later segments, a hole and bss to set up: the check still comes
  // before all of them.
  c.push_back(
      {"phdrs_end_above_filesz_before_later_steps",
       edited(base,
              [](ElfSpec& s) {
                s.phdrs[0].filesz = 64 + 2 * 56 - 1;
                s.phdrs.push_back(
                    PhdrSpec{PT_LOAD, 6, kPage, 3 * kPage, 0, 0x10, 3 * kPage, kPage});
                s.min_size = kPage + 0x10;
              }),
       "First load segment of ELF file does not contain phdrs!", false});
  // Accepted by hoist (the span fits the running kernel's user space),
  // refused by the kernel, which keeps mmap_min_addr and up out of reach.
  c.push_back({"span_whole_user_space", edited(base, [](ElfSpec& s) {
                 s.phdrs[0].memsz = user_space_end();
               }),
               "Failed to map segment!  segment=0, errno=12", false});
  return c;
}

class HeaderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(HeaderRefusal, OneLineStatusTwo) { expect_refused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Crafted, HeaderRefusal, testing::ValuesIn(header_refusals()),
                         CaseName());

// Paths that name no ELF file at all.
TEST(HeaderRefusal, PathsThatAreNotFiles) {
  struct Case {
    std::string name;
    std::function<std::string(const TempDir&)> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Not a regular file: refused before it is opened, as exec refuses it.
      {"directory", [](const TempDir& d) { return d.path; },
       "Cannot execute ELF file!  errno=13"},
      {"missing", [](const TempDir& d) { return d.file("missing"); },
       "Cannot open ELF file!  errno=2"},
      {"missing_directory", [](const TempDir& d) { return d.file("no/such/file"); },
       "Cannot open ELF file!  errno=2"},
      {"file_as_directory",
       [](const TempDir& d) {
         write_file(d.file("plain"), build_elf(exit_program(0)));
         return d.file("plain/x");
       },
       "Cannot open ELF file!  errno=20"},
      {"empty_path", [](const TempDir&) { return std::string(); },
       "Cannot open ELF file!  errno=2"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = c.make(dir);
    const RunResult r = run_hoist({path});
    EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
    EXPECT_EQ(r.err, line(path, c.text)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

std::vector<LoadCase> header_loads() {
  std::vector<LoadCase> c;
  c.push_back({"single_load", build_elf(exit_program(42)), 42});
  c.push_back({"phnum_capacity", build_elf(program_with_headers(kMaxPhnum, 43)), 43});
  // Only the magic of e_ident is looked at, and none of the section or
  // flag fields.
  Bytes ignored = build_elf(exit_program(44));
  ignored[4] = 1;     // ELFCLASS32
  ignored[5] = 2;     // big-endian
  ignored[6] = 0x33;  // identification version
  ignored[7] = 0x61;  // OS ABI
  ignored[8] = 0xff;  // ABI version
  for (size_t i = 40; i < 52; ++i) ignored[i] = 0xa5;  // e_shoff, e_flags
  for (size_t i = 58; i < 64; ++i) ignored[i] = 0xff;  // e_shentsize, e_shnum, e_shstrndx
  c.push_back({"unchecked_header_fields", ignored, 44});
  // The table ends exactly where the first segment's file image does; the
  // code lies in a second segment.
  {
    ElfSpec s;
    s.entry = 0x1000;
    s.phdrs = {PhdrSpec{PT_LOAD, 4, 0, 0, 0, 64 + 2 * 56, 64 + 2 * 56, 0x1000},
               PhdrSpec{PT_LOAD, 5, 0x1000, 0x1000, 0, 0x10, 0x10, 0x1000}};
    s.blobs.emplace_back(0x1000, exit_code(45));
    c.push_back({"phdrs_end_at_filesz", build_elf(s), 45, true});
  }
  return c;
}

class HeaderLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(HeaderLoad, StartsAndExits) { expect_loads(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Crafted, HeaderLoad, testing::ValuesIn(header_loads()),
                         CaseName());

}  // namespace
}  // namespace hoist_test::crafted
