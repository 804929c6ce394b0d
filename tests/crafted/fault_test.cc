// Kernel faults, injected with seccomp in the child before it execs hoist:
// each of hoist's own calls (matched by its arguments and by an instruction
// pointer inside hoist's text) fails with a chosen errno, and hoist reports
// it with its line and status 2.  The guard's mapping is never failed here.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {


using Op = ArgCondition::Op;

// Segment 0 (R+X, the exit code), a one-page hole, segment 1 (two pages),
// a two-page hole, segment 2 (three pages: one from the file, two of bss).
// The table lies at table_offset, inside segment 0.
Bytes faulted_program(uint64_t table_offset) {
  ElfSpec s = exit_program(0);
  s.phoff = table_offset;
  s.phdrs.push_back(PhdrSpec{1, 6, kPage, 2 * kPage, 0, kPage + kPage / 2, kPage + kPage / 2, kPage});
  s.phdrs.push_back(PhdrSpec{1, 6, 3 * kPage, 6 * kPage, 0, 0x10, 3 * kPage, kPage});
  s.min_size = 4 * kPage;
  return build_elf(s);
}

// Headers alone in segment 0 (read-only); the exit code in segment 1 and a
// data page in segment 2, both where the reservation already maps their
// file bytes (address = offset).  Each is still mapped anew, R+X (5) and
// R+W (3), as the kernel maps it.
Bytes in_place_program() {
  ElfSpec s;
  const Bytes code = exit_code(0);
  s.entry = kPage;
  s.phdrs = {PhdrSpec{1, 4, 0, 0, 0, 0x200, 0x200, kPage},
             PhdrSpec{1, 5, kPage, kPage, 0, code.size(), code.size(), kPage},
             PhdrSpec{1, 6, 2 * kPage, 2 * kPage, 0, 0x10, 0x10, kPage}};
  s.blobs.emplace_back(kPage, code);
  s.min_size = 3 * kPage;
  return build_elf(s);
}

struct FaultCase {
  const char* name;
  std::vector<SeccompRule> rules;
  std::string text;  // empty: the program must still start (status 0)
  bool in_interpreter = false;
  uint64_t table_offset = 64;
  bool in_place = false;  // in_place_program, not faulted_program
};

TEST(KernelFault, ReportedWithItsErrno) {
  const uint64_t interp_span = 0x200 + exit_code(0).size();
  const std::vector<FaultCase> cases = {
      {"none", {}, ""},
      {"open", {from_hoist(kSysOpenFile, 13, {})}, "Cannot open ELF file!  errno=13"},
      {"stat", {from_hoist(SYS_fstat, 75, {})}, "Cannot stat ELF file!  errno=75"},
      // A file whose size nothing depends on is never asked for it.
      {"stat_not_needed", {from_hoist(SYS_fstat, 75, {})}, "", false, 64, true},
      {"header_read", {from_hoist(SYS_pread64, 5, {{Op::kEq, 3, 0}})},
       "Failed to read ELF header from file!  errno=5"},
      // A table right after the header comes with the header's read; one
      // elsewhere is read on its own.
      {"table_with_header", {from_hoist(SYS_pread64, 5, {{Op::kEq, 3, 64}})}, ""},
      {"table_apart", {from_hoist(SYS_pread64, 5, {{Op::kEq, 3, 0x100}})},
       "Failed to read program headers from ELF file!  errno=5", false, 0x100},
      {"reservation", {from_hoist(SYS_mmap, 12, {{Op::kEq, 3, 0x02}})},
       "Failed to map segment!  segment=0, errno=12"},
      {"fixed_segment", {from_hoist(SYS_mmap, 12, {{Op::kEq, 3, 0x12}})},
       "Failed to map segment!  segment=1, errno=12"},
      {"second_fixed_segment",
       {from_hoist(SYS_mmap, 1, {{Op::kEq, 3, 0x12}, {Op::kEq, 1, 3 * kPage}})},
       "Failed to map segment!  segment=2, errno=1"},
      {"fixed_segment_errno_4095", {from_hoist(SYS_mmap, 4095, {{Op::kEq, 3, 0x12}})},
       "Failed to map segment!  segment=1, errno=4095"},
      {"bss", {from_hoist(SYS_mmap, 12, {{Op::kEq, 3, 0x32}})},
       "Failed to map segment!  bss segment=2, errno=12"},
      {"hole", {from_hoist(SYS_mprotect, 13, {{Op::kEq, 2, 0}})},
       "Failed to mprotect segment hole!  segment=1, errno=13"},
      {"second_hole", {from_hoist(SYS_mprotect, 22, {{Op::kEq, 1, 2 * kPage}})},
       "Failed to mprotect segment hole!  segment=2, errno=22"},
      // Segments whose bytes the reservation already holds at their place
      // are mapped anew all the same, text and data.
      {"text_mapped_where_reserved",
       {from_hoist(SYS_mmap, 1, {{Op::kEq, 3, 0x12}, {Op::kEq, 2, 5}})},
       "Failed to map segment!  segment=1, errno=1",
       false,
       64,
       true},
      {"data_mapped_where_reserved",
       {from_hoist(SYS_mmap, 12, {{Op::kEq, 3, 0x12}, {Op::kEq, 2, 3}})},
       "Failed to map segment!  segment=2, errno=12",
       false,
       64,
       true},
      {"nothing_changed_in_place", {from_hoist(SYS_mprotect, 13, {})}, "", false, 64, true},
      // The rules under which hostile files must still be refused: they do
      // stop a load at its first mapping.
      {"every_mapping", no_mapping_rules(), "Failed to map segment!  segment=0, errno=77"},
      // A failed close is not reported and the load goes on.
      {"close", {from_hoist(SYS_close, 5, {})}, ""},
      // The interpreter's reservation, told apart by its length.
      {"interpreter_reservation",
       {from_hoist(SYS_mmap, 12, {{Op::kEq, 3, 0x02}, {Op::kEq, 1, interp_span}})},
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
      write_file(path, c.in_place ? in_place_program() : faulted_program(c.table_offset));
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

// Enters mount and, unless root, user namespaces of its own and mounts a
// noexec tmpfs at dir; false where the system allows neither.
bool mount_noexec_tmpfs(const std::string& dir) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid != 0) {
    if (unshare(CLONE_NEWUSER) != 0) return false;
    write_file("/proc/self/setgroups", text_bytes("deny"));
    write_file("/proc/self/uid_map", text_bytes("0 " + std::to_string(uid) + " 1"));
    write_file("/proc/self/gid_map", text_bytes("0 " + std::to_string(gid) + " 1"));
  }
  // Private first, so that nothing mounted here reaches the test's own
  // namespace.
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir.c_str(), "tmpfs", MS_NOEXEC, nullptr) == 0;
}

// On a noexec mount exec refuses the file with EACCES, and hoist refuses it
// so too, before opening it.
TEST(KernelFault, NoexecMountRefusesTheFileAsExecDoes) {
  TempDir dir;
  const std::string mount_point = dir.file("noexec");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  const std::string path = mount_point + "/program";
  const Bytes program = in_place_program();
  constexpr int kNoNamespace = 125;
  RunOptions options;
  options.in_child = [&] {
    if (!mount_noexec_tmpfs(mount_point)) _exit(kNoNamespace);
    write_file(path, program);
  };
  const RunResult r = run({kHoist, path}, options);
  if (r.status == kNoNamespace) GTEST_SKIP() << "no mount namespace for a noexec tmpfs";
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_EQ(r.err, line(path, "Cannot execute ELF file!  errno=13"));
  EXPECT_EQ(r.out, "");
  const RunResult direct = run({path}, options);
  EXPECT_EQ(direct.status, 127) << "exec refuses it: " << describe(direct);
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
