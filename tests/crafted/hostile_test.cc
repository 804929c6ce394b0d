// Hostile files: every fixed mapping must land inside the reservation, so
// segments out of order, overlapping, misaligned, wrapping or too large are
// refused before anything is mapped; a writable segment's tail page must
// be in the file.  Next to them the near-misses that real linkers produce
// and that must keep loading.  (Files that are no regular files:
// environment_test.cc.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

const std::string kUnsorted = "ELF file has overlapping or unsorted PT_LOAD segments!  segment=";
const std::string kMisaligned = "ELF file has misaligned PT_LOAD segment!  segment=";
const std::string kOutOfRange = "ELF file has PT_LOAD segment out of range!  segment=";
const std::string kPastEof = "ELF file has PT_LOAD segment beyond end of file!  segment=";
const std::string kEntryOutside = "ELF file has entry point outside its PT_LOAD segments!";

// exit_program(0) followed by the given headers.
Bytes program_with(std::vector<PhdrSpec> later, uint64_t min_size = 0,
                   std::optional<uint64_t> truncate_to = std::nullopt) {
  ElfSpec s = exit_program(0);
  for (const PhdrSpec& p : later) s.phdrs.push_back(p);
  s.min_size = min_size;
  s.truncate_to = truncate_to;
  return build_elf(s);
}

PhdrSpec load(uint32_t flags, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
  return PhdrSpec{PT_LOAD, flags, offset, vaddr, 0, filesz, memsz, kPage};
}

Bytes single_load(PhdrSpec first) {
  ElfSpec s = exit_program(0);
  first.filesz = std::max<uint64_t>(first.filesz, s.phdrs[0].filesz);
  s.phdrs[0] = first;
  return build_elf(s);
}

std::vector<RefusalCase> hostile_refusals() {
  const uint64_t p = kPage;
  std::vector<RefusalCase> c;
  c.push_back({"loads_unsorted",
               program_with({load(kR, p, 3 * p, 0x10, 0x10), load(kR, p, p, 0x10, 0x10)}),
               kUnsorted + "2"});
  c.push_back({"load_below_previous_end",
               program_with({load(kRW, p, p, 0x10, p + p / 2), load(kR, 2 * p, 2 * p, 0x10, 0x10)}),
               kUnsorted + "2"});
  c.push_back({"load_below_previous_end_same_page",
               program_with({load(kR, 0x100, 0x100, 0x10, 0x10)}), kUnsorted + "1"});
  // The first segment's hint is free and taken; the second would land on
  // hoist's own text at 0x10000.
  c.push_back({"load_onto_hoist_text",
               [] {
                 ElfSpec s = exit_program(0);
                 s.phdrs[0].vaddr = 0x40000000;
                 s.entry = 0x40000200;
                 s.phdrs.push_back(load(kRX, 0, 0x10000, 0x200, 0x200));
                 return build_elf(s);
               }(),
               kUnsorted + "1"});
  c.push_back({"unsorted_past_other_headers",
               program_with({PhdrSpec{4, kR, 0, 0, 0, 0, 0, 4}, load(kR, 0, 0, 0x10, 0x10)}),
               kUnsorted + "2"});
  c.push_back({"misaligned_first", single_load(load(kRX, 0, 0x100, 0x20c, 0x20c)), kMisaligned + "0"});
  c.push_back({"misaligned_later", program_with({load(kR, p + 0x100, p, 0x10, 0x10)}, p + 0x200),
               kMisaligned + "1"});
  c.push_back({"vaddr_plus_memsz_wraps", program_with({load(kR, p, 0 - p, 0x10, 2 * p)}),
               kOutOfRange + "1"});
  c.push_back({"end_in_top_page", single_load(load(kRX, 0, 0 - 2 * p, 0x20c, p + p / 2)),
               kOutOfRange + "0"});
  c.push_back({"offset_plus_filesz_wraps", program_with({load(kR, 0 - p, p, 2 * p, 2 * p)}),
               kOutOfRange + "1"});
  // A page or a byte more than the running kernel's user space.
  const uint64_t beyond = (user_space_end() + p) & ~(p - 1);
  c.push_back({"span_beyond_user_space", program_with({load(kR, p, beyond - p, 0x10, 0x10)}),
               kOutOfRange + "1"});
  c.push_back({"single_span_beyond_user_space",
               single_load(load(kRX, 0, 0, 0x20c, user_space_end() + 1)), kOutOfRange + "0"});
  // Zeroing the tail of the last file page would touch a page past the end
  // of the file (SIGBUS).
  c.push_back({"writable_tail_page_past_end_of_file",
               program_with({load(kRW, p, p, 0x10, 2 * p)}, p, p), kPastEof + "1"});
  c.push_back({"writable_first_tail_page_past_end_of_file",
               single_load(load(7, 0, 0, p + 0x10, 3 * p)), kPastEof + "0"});
  // The jump would fault in hoist's own text (no user address), or land in
  // memory that hoist did not map.
  const auto entry_at = [](uint64_t entry, uint64_t first_vaddr = 0) {
    ElfSpec s = exit_program(0);
    s.phdrs[0].vaddr = first_vaddr;
    s.entry = entry;
    return build_elf(s);
  };
  const uint64_t end = exit_program(0).phdrs[0].memsz;
  c.push_back({"entry_not_canonical", entry_at(0x8000000000000000), kEntryOutside});
  c.push_back({"entry_at_end_of_last_segment", entry_at(end), kEntryOutside});
  c.push_back({"entry_past_last_segment",
               [p] {
                 ElfSpec s = exit_program(0);
                 s.phdrs.push_back(load(kRX, p, p, 0x10, 0x10));
                 s.min_size = p + 0x10;
                 s.entry = 3 * p;
                 return build_elf(s);
               }(),
               kEntryOutside});
  c.push_back({"entry_below_first_segment", entry_at(0x200, 0x40000000), kEntryOutside});
  return c;
}

class Hostile : public testing::TestWithParam<RefusalCase> {};
TEST_P(Hostile, RefusedBeforeMapping) { expect_refused(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Crafted, Hostile, testing::ValuesIn(hostile_refusals()), CaseName());

// A file name is the subject of the line: its control characters are
// escaped, so that a hostile name or PT_INTERP path cannot add a line of its
// own choosing to a log.
TEST(Hostile, SubjectWithControlCharactersStaysOneLine) {
  TempDir dir;
  const std::string forged = "\nhoist: forged\x1b[2J\r\t";
  const std::string escaped = "\\nhoist: forged\\x1b[2J\\r\\t";

  // A PROGRAM operand naming no file, and one naming a file that is no ELF.
  const RunResult missing = run_hoist({dir.file("missing" + forged)});
  EXPECT_EQ(missing.status, 2) << describe(missing);
  EXPECT_EQ(missing.err, line(dir.file("missing" + escaped), "Cannot open ELF file!  errno=2"));

  write_file(dir.file("text" + forged), text_bytes("#!/bin/sh\n"));
  const RunResult text = run_hoist({dir.file("text" + forged)});
  EXPECT_EQ(text.status, 2) << describe(text);
  EXPECT_EQ(text.err, line(dir.file("text" + escaped),
                           "Failed to read ELF header from file!  read count=10"));

  // A PT_INTERP path in place, naming no file.
  ElfSpec s = exit_program(0);
  s.phdrs[0].filesz = s.phdrs[0].memsz = 0x300;
  Bytes p = text_bytes("/nonexistent" + forged);
  p.push_back(0);
  s.phdrs.push_back(PhdrSpec{3, 4, 0x280, 0x280, 0, p.size(), p.size(), 1});
  s.blobs.emplace_back(0x280, p);
  write_file(dir.file("program"), build_elf(s));
  const RunResult via = run_hoist({dir.file("program")});
  EXPECT_EQ(via.status, 2) << describe(via);
  EXPECT_EQ(via.err, line("/nonexistent" + escaped, "Cannot open ELF file!  errno=2"));
}

// What linkers really produce, right next to the refusals above.
std::vector<LoadCase> near_misses() {
  const uint64_t p = kPage;
  std::vector<LoadCase> c;
  // The next segment starts in the page where the previous one ends: its
  // mapping replaces that page, so the code lives in it.
  {
    const Bytes code = checker(0x200, 60, {bytes_equal(1, 1, 'E'), bytes_equal(2, 1, 'L')});
    ElfSpec s;
    s.entry = 0x200;
    s.phdrs = {load(kR, 0, 0, 0x200, 0x200), load(kRX, 0x200, 0x200, code.size(), code.size())};
    s.blobs = {{0x200, code}};
    c.push_back({"segments_share_a_page", build_elf(s), 60});
  }
  // The usual layout: the data segment starts in the file page where the
  // text ends, one page higher in memory; bss starts mid-page after it.
  {
    const std::vector<Check> checks = {bytes_equal(p + 0x400, 0x100, 0x5a),
                                       bytes_equal(p + 0x500, p - 0x500, 0),
                                       bytes_equal(2 * p, 2 * p, 0)};
    ElfSpec s = checked_program(61, checks, 0x200);
    s.phdrs[0].filesz = s.phdrs[0].memsz = 0x400;
    s.phdrs.push_back(load(kRW, 0x400, p + 0x400, 0x100, 2 * p));
    s.blobs.emplace_back(0x400, Bytes(0x100, 0x5a));
    s.blobs.emplace_back(0x500, Bytes(p - 0x500, 0xee));
    c.push_back({"data_shares_file_page_bss_mid_page", build_elf(s), 61});
  }
  // The tail page is partly in the file: it exists and can be zeroed.
  {
    ElfSpec s = checked_program(62, {bytes_equal(p, 0x8, 0x11), bytes_equal(p + 0x10, p - 0x10, 0),
                                     bytes_equal(2 * p, p, 0)});
    s.phdrs.push_back(load(kRW, p, p, 0x10, 2 * p));
    s.blobs.emplace_back(p, Bytes(0x8, 0x11));  // the file ends 8 bytes into its page
    c.push_back({"writable_tail_page_partly_in_file", build_elf(s), 62});
  }
  // A read-only segment past the end of the file is never touched by hoist.
  c.push_back({"read_only_segment_past_end_of_file",
               program_with({load(kR, p, p, 0x10, 2 * p)}, 0x300), 0});
  // An empty segment on a page boundary (GNU ld writes one for an empty
  // .eh_frame) covers no page and needs no mapping.
  c.push_back({"empty_segment_on_page_boundary",
               program_with({load(kR, p, p, 0, 0), load(kRW, p, 2 * p, 0x10, 0x10)}, p + 0x10),
               0});
  // Segments with nothing from the file: anonymous zero pages with their
  // protection from their first page on, whatever p_offset says, as the
  // kernel maps them.  The file page that p_offset names holds non-zero
  // bytes (the header), and may even lie past the end of the file.
  const auto all_bss = [](const char* name, int status, PhdrSpec bss) {
    const uint64_t first_page = bss.vaddr & ~(kPage - 1);
    const uint64_t end = (bss.vaddr + bss.memsz + kPage - 1) & ~(kPage - 1);
    ElfSpec s = checked_program(status, {bytes_equal(first_page, end - first_page, 0)});
    s.phdrs.push_back(bss);
    return LoadCase{name, build_elf(s), status, true};
  };
  c.push_back(all_bss("read_only_without_file_bytes", 63, load(kR, 0x800, p + 0x800, 0, p)));
  c.push_back(all_bss("writable_without_file_bytes_past_end_of_file", 64,
                      load(kRW, 0x100800, p + 0x800, 0, p)));
  c.push_back(
      all_bss("without_file_bytes_offset_not_congruent", 65, load(kRW, 0x123, p + 0x800, 0, p)));
  // Its first page shared with the data before it: the anonymous pages
  // start at that page, so the data there reads zero, as under the kernel.
  {
    ElfSpec s = checked_program(66, {bytes_equal(p, 2 * p, 0)});
    s.phdrs.push_back(load(kRW, p, p, 0x10, 0x10));
    s.phdrs.push_back(load(kRW, p + 0x10, p + 0x10, 0, p));
    s.blobs.emplace_back(p, Bytes(0x10, 0x55));
    c.push_back({"without_file_bytes_sharing_a_page", build_elf(s), 66, true});
  }
  // Exactly at the limits of the range checks.
  c.push_back({"segment_ends_on_previous_end",
               program_with({load(kRX, 0x20c, 0x20c, 0x10, 0x10)}), 0});
  return c;
}

class NearMiss : public testing::TestWithParam<LoadCase> {};
TEST_P(NearMiss, StillLoads) { expect_loads(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Crafted, NearMiss, testing::ValuesIn(near_misses()), CaseName());

}  // namespace
}  // namespace hoist_test::crafted
