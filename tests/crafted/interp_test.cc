// PT_INTERP: the path used in place, read from the file, its size limit,
// the lower-numbered of two, and the in-place forms that must not be
// trusted.  The interpreter is a crafted program exiting with a status of
// its own (61), so its status proves that the jump went to it.  Whether the
// path was read from the file is told by a second run in which that pread
// fails.
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

constexpr uint32_t kInterp = 3;
constexpr int kInterpStatus = 61;

struct Setup {
  Bytes program;
  int status = kInterpStatus;  // when it loads
  std::string err;             // the line, when it is refused
  bool reads_path = false;     // whether the path is read from the file
  uint64_t interp_offset = 0;
};

struct InterpCase {
  std::string name;
  std::function<Setup(const TempDir&)> make;
};
void PrintTo(const InterpCase& c, std::ostream* os) { *os << c.name; }

std::string interp_path(const TempDir& d) {
  const std::string path = d.file("interp");
  if (access(path.c_str(), F_OK) != 0) write_file(path, build_elf(exit_program(kInterpStatus)));
  return path;
}

Bytes with_nul(const std::string& s) {
  Bytes b = text_bytes(s);
  b.push_back(0);
  return b;
}

// PROGRAM: PT_LOAD 0 (R+X, vaddr 0, offset 0, load_size bytes, code exiting
// with 7 at 0x200) and PT_INTERP 1 as given; the path's bytes at its offset.
ElfSpec program(uint64_t load_size, PhdrSpec interp, Bytes path_bytes) {
  ElfSpec s;
  s.entry = 0x200;
  s.phdrs.push_back(PhdrSpec{PT_LOAD, 5, 0, 0, 0, load_size, load_size, 0x1000});
  s.phdrs.push_back(interp);
  s.blobs.emplace_back(0x200, exit_code(7));
  s.blobs.emplace_back(interp.offset, std::move(path_bytes));
  if (s.min_size < load_size) s.min_size = load_size;
  return s;
}

PhdrSpec interp_at(uint64_t offset, uint64_t vaddr, uint64_t size) {
  return PhdrSpec{kInterp, 4, offset, vaddr, 0, size, size, 1};
}

Setup loads(ElfSpec s, bool reads_path, uint64_t offset) {
  Setup out;
  out.program = build_elf(s);
  out.reads_path = reads_path;
  out.interp_offset = offset;
  return out;
}

Setup refused(ElfSpec s, std::string err, bool reads_path, uint64_t offset) {
  Setup out = loads(std::move(s), reads_path, offset);
  out.err = std::move(err);
  return out;
}

// A path of exactly n bytes naming the interpreter: slashes in front.
std::string long_path(const TempDir& d, size_t n) {
  const std::string real = interp_path(d);
  return std::string(n - real.size(), '/') + real;
}

std::vector<InterpCase> interp_cases() {
  std::vector<InterpCase> c;
  c.push_back({"in_place", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 return loads(program(0x300, interp_at(0x100, 0x100, p.size()), p), false, 0x100);
               }});
  // The path ends at its first NUL; the kernel asks only that the last
  // byte be one.
  c.push_back({"in_place_text_after_nul", [](const TempDir& d) {
                 Bytes p = with_nul(interp_path(d));
                 for (char ch : std::string("-and-more-text")) p.push_back(static_cast<uint8_t>(ch));
                 p.push_back(0);
                 return loads(program(0x300, interp_at(0x100, 0x100, p.size()), p), false, 0x100);
               }});
  // A PT_INTERP header at index 0 counts like any other.
  c.push_back({"interp_at_header_0", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x300, interp_at(0x100, 0x100, p.size()), p);
                 std::swap(s.phdrs[0], s.phdrs[1]);
                 return loads(s, false, 0x100);
               }});
  // The 4096-byte limit holds in place as well: the line is the same
  // wherever the path lies.
  c.push_back({"in_place_larger_than_limit", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 return refused(program(0x3000, interp_at(0x100, 0x100, 0x2000), p),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=8192"),
                                false, 0x100);
               }});
  c.push_back({"in_place_4097", [](const TempDir& d) {
                 const Bytes p = with_nul(long_path(d, 4096));
                 return refused(program(0x3000, interp_at(0x100, 0x100, 4097), p),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=4097"),
                                false, 0x100);
               }});
  // Larger than the first load segment's file image: read from the file.
  c.push_back({"from_file", [](const TempDir& d) {
                 Bytes p = with_nul(interp_path(d));
                 p.resize(0x400);
                 return loads(program(0x300, interp_at(0x1000, 0x1000, 0x400), p), true, 0x1000);
               }});
  c.push_back({"missing_interpreter", [](const TempDir&) {
                 const std::string missing = "/nonexistent/hoist-interp";
                 const Bytes p = with_nul(missing);
                 return refused(program(0x300, interp_at(0x100, 0x100, p.size()), p),
                                line(missing, "Cannot open ELF file!  errno=2"), false, 0x100);
               }});
  // The interpreter gets the entry check of PROGRAM.
  c.push_back({"interpreter_entry_outside", [](const TempDir& d) {
                 ElfSpec in = exit_program(kInterpStatus);
                 in.entry = 0x8000000000000000;
                 const std::string path = d.file("bad-entry-interp");
                 write_file(path, build_elf(in));
                 const Bytes p = with_nul(path);
                 return refused(
                     program(0x300, interp_at(0x100, 0x100, p.size()), p),
                     line(path, "ELF file has entry point outside its PT_LOAD segments!"), false,
                     0x100);
               }});
  // Without its NUL the path is refused, as the kernel refuses it, whether
  // read from the file or in place.
  c.push_back({"from_file_4096_without_nul", [](const TempDir& d) {
                 const std::string p = long_path(d, 4096);
                 return refused(program(0x300, interp_at(0x1000, 0x1000, 4096), text_bytes(p)),
                                line(d.file("program"),
                                     "ELF file has PT_INTERP path without NUL!  segment=1"),
                                true, 0x1000);
               }});
  c.push_back({"in_place_without_nul", [](const TempDir& d) {
                 const std::string real = interp_path(d);
                 Bytes p = text_bytes(real);
                 for (char ch : std::string("-overrun")) p.push_back(static_cast<uint8_t>(ch));
                 p.push_back(0);
                 return refused(program(0x300, interp_at(0x100, 0x100, real.size()), p),
                                line(d.file("program"),
                                     "ELF file has PT_INTERP path without NUL!  segment=1"),
                                false, 0x100);
               }});
  // Shorter than a path and its NUL: the kernel refuses it too.
  c.push_back({"in_place_empty", [](const TempDir& d) {
                 ElfSpec s = program(0x300, interp_at(0x100, 0x100, 0), with_nul("/decoy/empty"));
                 return refused(s, line(d.file("program"),
                                        "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                        "p_filesz=0"),
                                false, 0x100);
               }});
  c.push_back({"from_file_one_byte", [](const TempDir& d) {
                 return refused(program(0x300, interp_at(0x1000, 0x1000, 1), {0}),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=1"),
                                false, 0x1000);
               }});
  c.push_back({"from_file_4096_with_nul", [](const TempDir& d) {
                 const Bytes p = with_nul(long_path(d, 4095));
                 return loads(program(0x300, interp_at(0x1000, 0x1000, 4096), p), true, 0x1000);
               }});
  c.push_back({"from_file_4097", [](const TempDir& d) {
                 const Bytes p = with_nul(long_path(d, 4095));
                 return refused(program(0x300, interp_at(0x1000, 0x1000, 4097), p),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=4097"),
                                false, 0x1000);
               }});
  // The item carries the size in full, an unsigned 64-bit number: neither
  // negative nor cut to a size that looks valid.
  c.push_back({"from_file_size_2_to_31", [](const TempDir& d) {
                 return refused(program(0x300, interp_at(0x1000, 0x1000, 0x80000000), {0}),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=2147483648"),
                                false, 0x1000);
               }});
  c.push_back({"from_file_size_2_to_32_plus_4097", [](const TempDir& d) {
                 return refused(program(0x300, interp_at(0x1000, 0x1000, 0x100001001), {0}),
                                line(d.file("program"),
                                     "ELF file has unreasonable PT_INTERP size!  segment=1, "
                                     "p_filesz=4294971393"),
                                false, 0x1000);
               }});
  c.push_back({"from_file_short", [](const TempDir& d) {
                 ElfSpec s = program(0x300, interp_at(0x1000, 0x1000, 0x400), with_nul(interp_path(d)));
                 s.min_size = 0x1000 + 0x100;
                 s.truncate_to = 0x1000 + 0x100;
                 return refused(s, line(d.file("program"),
                                        "Cannot read PT_INTERP segment contents!read count=256"),
                                true, 0x1000);
               }});
  // The lower-numbered PT_INTERP is used; the other is never looked at.
  c.push_back({"two_interps", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 const std::string other = d.file("other");
                 write_file(other, build_elf(exit_program(62)));
                 ElfSpec s = program(0x300, interp_at(0x100, 0x100, p.size()), p);
                 const Bytes q = with_nul(other);
                 s.phdrs.push_back(interp_at(0x180, 0x180, q.size()));
                 s.blobs.emplace_back(0x180, q);
                 return loads(s, false, 0x100);
               }});
  c.push_back({"second_interp_oversized", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x300, interp_at(0x100, 0x100, p.size()), p);
                 s.phdrs.push_back(interp_at(0x1000, 0x1000, 0x10000));
                 return loads(s, false, 0x100);
               }});
  return c;
}

// In-place forms that the bytes do not back: the path is read from the
// file instead, and the interpreter it names starts.  A decoy where the
// in-place path would point makes any use of it visible.
std::vector<InterpCase> untrusted_in_place_cases() {
  std::vector<InterpCase> c;
  // Offsets and sizes pass the comparison, but the bytes lie outside the
  // first segment's file image: not mapped where p_vaddr points.
  c.push_back({"in_place_outside_loaded_bytes", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 return loads(program(0x300, interp_at(0x1000, 0x1000, p.size()), p), true, 0x1000);
               }});
  c.push_back({"in_place_vaddr_not_offset", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x300, interp_at(0x180, 0x100, p.size()), p);
                 s.blobs.emplace_back(0x100, with_nul("/decoy/vaddr"));
                 return loads(s, true, 0x180);
               }});
  c.push_back({"in_place_unreadable_segment", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x300, interp_at(0x100, 0x100, p.size()), p);
                 s.phdrs[0].flags = 0;
                 s.phdrs.push_back(PhdrSpec{PT_LOAD, 5, 0x1000, 0x1000, 0, 0x10, 0x10, 0x1000});
                 s.entry = 0x1000;
                 s.blobs.emplace_back(0x1000, exit_code(7));
                 return loads(s, true, 0x100);
               }});
  // A later PT_LOAD shares the first page and brings other file bytes to
  // where the path would be.
  c.push_back({"in_place_covered_by_later_load", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x300, interp_at(0x280, 0x280, p.size()), p);
                 s.phdrs.push_back(PhdrSpec{PT_LOAD, 5, kPage + 0x300, 0x300, 0, 0x20, 0x20, kPage});
                 s.entry = 0x300;
                 s.blobs.emplace_back(kPage + 0x280, with_nul("/decoy/covered"));
                 s.blobs.emplace_back(kPage + 0x300, exit_code(7));
                 return loads(s, true, 0x280);
               }});
  // p_filesz above p_memsz, the bytes in the file image but not mapped:
  // such a segment is refused before the path is looked at.
  c.push_back({"in_place_beyond_memsz", [](const TempDir& d) {
                 const Bytes p = with_nul(interp_path(d));
                 ElfSpec s = program(0x2000, interp_at(0x1800, 0x1800, p.size()), p);
                 s.phdrs[0].memsz = 0x300;
                 return refused(s, line(d.file("program"),
                                        "ELF file has PT_LOAD segment with p_filesz above "
                                        "p_memsz!  segment=0"),
                                false, 0x1800);
               }});
  // The first segment claims bytes the file does not have.
  c.push_back({"in_place_past_end_of_file", [](const TempDir& d) {
                 ElfSpec s = program(0x3000, interp_at(0x2000, 0x2000, 0x20), with_nul("/x"));
                 s.min_size = 0;
                 s.truncate_to = 0x400;
                 return refused(s, line(d.file("program"),
                                        "Cannot read PT_INTERP segment contents!read count=0"),
                                true, 0x2000);
               }});
  return c;
}

void run_interp_case(const InterpCase& c) {
  SCOPED_TRACE("case " + c.name);
  TempDir dir;
  const Setup s = c.make(dir);
  const std::string path = dir.file("program");
  write_file(path, s.program);
  export_to_corpus(c.name, s.program);
  const RunResult r = run_hoist({path});
  if (s.err.empty()) {
    EXPECT_EQ(r.status, s.status) << c.name << ": " << describe(r);
    EXPECT_EQ(r.err, "") << c.name;
  } else {
    EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
    EXPECT_EQ(r.err, s.err) << c.name;
  }
  EXPECT_EQ(r.out, "") << c.name;

  // Fail the pread of the path's bytes: only a path read from the file
  // notices.
  const RunResult probed = run_hoist(
      {path}, {from_hoist(SYS_pread64, 5, {{ArgCondition::kEq, 3, s.interp_offset}})});
  if (s.reads_path) {
    EXPECT_EQ(probed.status, 2) << c.name << ": " << describe(probed);
    EXPECT_EQ(probed.err, line(path, "Cannot read PT_INTERP segment contents!errno=5"))
        << c.name << " should read the path from the file";
  } else {
    EXPECT_EQ(probed.status, r.status) << c.name << " should use the path in place";
    EXPECT_EQ(probed.err, r.err) << c.name;
  }
}

class Interpreter : public testing::TestWithParam<InterpCase> {};
TEST_P(Interpreter, PathAndJump) { run_interp_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Crafted, Interpreter, testing::ValuesIn(interp_cases()),
                         CaseName());

class UntrustedInPlace : public testing::TestWithParam<InterpCase> {};
TEST_P(UntrustedInPlace, ReadFromFileInstead) { run_interp_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Crafted, UntrustedInPlace, testing::ValuesIn(untrusted_in_place_cases()),
                         CaseName());

// The interpreter reads its auxiliary vector: AT_PHNUM, AT_ENTRY - AT_PHDR
// and the p_type at AT_PHDR must be PROGRAM's, AT_ENTRY not its own entry.
// It then jumps to AT_ENTRY with a status in %rbx (x19), which PROGRAM's
// code exits with; hoist clears that register, so a direct jump to PROGRAM
// gives 0.
TEST(Interpreter, SeesProgramsAuxvAndHandsOn) {
  struct Case {
    const char* name;
    uint64_t load_offset;  // the first PT_LOAD's p_offset and p_vaddr
    uint64_t load_vaddr;
  };
  const Case cases[] = {{"at_zero", 0, 0}, {"offset_above_zero", kPage, 6 * kPage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const uint64_t phoff = c.load_offset + 0x40;
    const uint64_t code_offset = c.load_offset + 0x200;
    const uint64_t entry = c.load_vaddr + 0x200;
    const uint64_t phdr_vaddr = c.load_vaddr + 0x40;

    ElfSpec in = exit_program(0);
    const Bytes code = interp_checker(3, entry - phdr_vaddr, PT_LOAD, 77);
    in.phdrs[0].filesz = in.phdrs[0].memsz = 0x200 + code.size();
    in.blobs = {{0x200, code}};
    const std::string interp = dir.file("interp");
    write_file(interp, build_elf(in));

    ElfSpec s;
    s.phoff = phoff;
    s.entry = entry;
    const Bytes p = with_nul(interp);
    const uint64_t load_size = 0x300;
    s.phdrs.push_back(PhdrSpec{PT_LOAD, 5, c.load_offset, c.load_vaddr, 0, load_size, load_size, kPage});
    s.phdrs.push_back(interp_at(3 * kPage, 3 * kPage, p.size()));
    s.phdrs.push_back(PhdrSpec{4, 4, 0, 0, 0, 0, 0, 4});
    s.blobs.emplace_back(code_offset, exit_with_rbx());
    s.blobs.emplace_back(3 * kPage, p);
    const Bytes bytes = build_elf(s);
    write_file(dir.file("program"), bytes);
    export_to_corpus(std::string("auxv_") + c.name, bytes);

    const RunResult r = run_hoist({dir.file("program")});
    EXPECT_EQ(r.status, 77) << describe(r) << " (101-105: the interpreter's check failed)";
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace hoist_test::crafted
