// Kernel faults, injected with seccomp in the child before it execs hoist:
// each of hoist's own calls (matched by its arguments and by an instruction
// pointer inside hoist's text) fails with a chosen errno, and hoist reports
// it with its line and status 2.  The guard's mapping is never failed here.
#include <gtest/gtest.h>
#include <unistd.h>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

constexpr int kSysOpen = 2;
constexpr int kSysClose = 3;
constexpr int kSysFstat = 5;
constexpr int kSysMmap = 9;
constexpr int kSysMprotect = 10;
constexpr int kSysPread64 = 17;

using Op = ArgCondition::Op;

// Segment 0 (R+X, the exit code), a one-page hole, segment 1 (two pages),
// a two-page hole, segment 2 (three pages: one from the file, two of bss).
// The table lies at table_offset, inside segment 0.
Bytes faulted_program(uint64_t table_offset) {
  ElfSpec s = exit_program(0);
  s.phoff = table_offset;
  s.phdrs.push_back(PhdrSpec{1, 6, 0x1000, 0x2000, 0, 0x1800, 0x1800, 0x1000});
  s.phdrs.push_back(PhdrSpec{1, 6, 0x3000, 0x6000, 0, 0x10, 0x3000, 0x1000});
  s.min_size = 0x4000;
  return build_elf(s);
}

struct FaultCase {
  const char* name;
  std::vector<SeccompRule> rules;
  std::string text;  // empty: the program must still start (status 0)
  bool in_interpreter = false;
  uint64_t table_offset = 64;
};

TEST(KernelFault, ReportedWithItsErrno) {
  const uint64_t interp_span = 0x200 + exit_code(0).size();
  const std::vector<FaultCase> cases = {
      {"none", {}, ""},
      {"open", {from_hoist(kSysOpen, 13, {})}, "Cannot open ELF file!  errno=13"},
      {"stat", {from_hoist(kSysFstat, 75, {})}, "Cannot stat ELF file!  errno=75"},
      {"header_read", {from_hoist(kSysPread64, 5, {{Op::kEq, 3, 0}})},
       "Failed to read ELF header from file!  errno=5"},
      // A table right after the header comes with the header's read; one
      // elsewhere is read on its own.
      {"table_with_header", {from_hoist(kSysPread64, 5, {{Op::kEq, 3, 64}})}, ""},
      {"table_apart", {from_hoist(kSysPread64, 5, {{Op::kEq, 3, 0x100}})},
       "Failed to read program headers from ELF file!  errno=5", false, 0x100},
      {"reservation", {from_hoist(kSysMmap, 12, {{Op::kEq, 3, 0x02}})},
       "Failed to map segment!  segment=0, errno=12"},
      {"fixed_segment", {from_hoist(kSysMmap, 12, {{Op::kEq, 3, 0x12}})},
       "Failed to map segment!  segment=1, errno=12"},
      {"second_fixed_segment",
       {from_hoist(kSysMmap, 1, {{Op::kEq, 3, 0x12}, {Op::kEq, 1, 0x3000}})},
       "Failed to map segment!  segment=2, errno=1"},
      {"fixed_segment_errno_4095", {from_hoist(kSysMmap, 4095, {{Op::kEq, 3, 0x12}})},
       "Failed to map segment!  segment=1, errno=4095"},
      {"bss", {from_hoist(kSysMmap, 12, {{Op::kEq, 3, 0x32}})},
       "Failed to map segment!  bss segment=2, errno=12"},
      {"hole", {from_hoist(kSysMprotect, 13, {{Op::kEq, 2, 0}})},
       "Failed to mprotect segment hole!  segment=1, errno=13"},
      {"second_hole", {from_hoist(kSysMprotect, 22, {{Op::kEq, 1, 0x2000}})},
       "Failed to mprotect segment hole!  segment=2, errno=22"},
      // The rules under which hostile files must still be refused: they do
      // stop a load at its first mapping.
      {"every_mapping", no_mapping_rules(), "Failed to map segment!  segment=0, errno=77"},
      // A failed close is not reported and the load goes on.
      {"close", {from_hoist(kSysClose, 5, {})}, ""},
      // The interpreter's reservation, told apart by its length.
      {"interpreter_reservation",
       {from_hoist(kSysMmap, 12, {{Op::kEq, 3, 0x02}, {Op::kEq, 1, interp_span}})},
       "Failed to map segment!  segment=0, errno=12", true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string interp = dir.file("interp");
    write_file(interp, build_elf(exit_program(0)));
    const std::string path = dir.file("program");
    if (c.in_interpreter) {
      ElfSpec s = exit_program(0);
      s.phdrs[0].filesz = s.phdrs[0].memsz = 0x300;
      s.phdrs.push_back(PhdrSpec{3, 4, 0x280, 0x280, 0, interp.size() + 1, interp.size() + 1, 1});
      Bytes p = text_bytes(interp);
      p.push_back(0);
      s.blobs.emplace_back(0x280, p);
      write_file(path, build_elf(s));
    } else {
      write_file(path, faulted_program(c.table_offset));
    }
    const RunResult r = run_hoist({path}, c.rules);
    if (c.text.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << describe(r);
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
      EXPECT_EQ(r.err, line(c.in_interpreter ? interp : path, c.text)) << c.name;
    }
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// With standard error closed the line goes nowhere; the status stays 2.
TEST(KernelFault, ClosedStandardErrorStillExitsTwo) {
  TempDir dir;
  write_file(dir.file("short"), Bytes(10, 0x7f));
  for (const std::string& path : {dir.file("missing"), dir.file("short")}) {
    RunOptions options;
    options.in_child = [] { close(2); };
    const RunResult r = run({kHoist, path}, options);
    EXPECT_EQ(r.status, 2) << path << ": " << describe(r);
    EXPECT_EQ(r.err, "") << path;
    EXPECT_EQ(r.out, "") << path;
  }
}

}  // namespace
}  // namespace hoist_test::crafted
