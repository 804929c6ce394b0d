// Shared pieces of the crafted-file tests: the assembled fixtures, the
// expected diagnostic line, hoist's text range for seccomp rules, and the
// corpus export for the fuzzer's seeds.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "elf_builder.h"
#include "process.h"

namespace hoist_test::crafted {

// Program-header flags, and the page size the files are laid out for: the
// running kernel's, so that a file is laid out alike for it and for hoist
// (4 KiB on x86-64, 4 KiB or 16 KiB on the arm64 kernels tested).
constexpr uint32_t kR = PF_R;
constexpr uint32_t kRW = PF_R | PF_W;
constexpr uint32_t kRX = PF_R | PF_X;
inline const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// The raw .text bytes of an assembled fixture (check, interp).
Bytes fixture(const std::string& name);

// One memory check of the checker fixture, at a link-time address.
struct Check {
  enum Kind : uint64_t { kBytes = 0, kUnreadable = 1 };
  uint64_t vaddr;
  uint64_t length;
  Kind kind;
  uint8_t byte;
};
Check bytes_equal(uint64_t vaddr, uint64_t length, uint8_t byte);
Check unreadable_page(uint64_t vaddr);

// The checker code followed by its table, to be placed at code_vaddr (which
// becomes the entry).  Exits with status when every check holds, otherwise
// with 100 + the index of the failing check.
Bytes checker(uint64_t code_vaddr, int status, const std::vector<Check>& checks);

// The interpreter fixture: checks AT_PHNUM, AT_ENTRY - AT_PHDR and the
// first program header's p_type against the program it was started for,
// then jumps to AT_ENTRY with status in %rbx (x19 on arm64).
Bytes interp_checker(uint64_t phnum, uint64_t entry_minus_phdr, uint32_t first_type, int status);

// Machine code: exit_group(%ebx), on arm64 exit_group(x19).
Bytes exit_with_rbx();

// "hoist: SUBJECT: TEXT\n", TEXT being the message with its items.
std::string line(const std::string& subject, const std::string& text);

// A rule that matches only calls made from hoist's own text.
SeccompRule from_hoist(int nr, int error_number, std::vector<ArgCondition> args);

// Fails, with errno 77, every mapping and mprotect that load_elf_file can
// make (the guard's mapping is left alone).  A refusal line that still
// appears under these rules was reached before anything was mapped.
std::vector<SeccompRule> no_mapping_rules();
constexpr int kNoMappingErrno = 77;
// The same for every mapping and mprotect after the first (the
// span mapping, MAP_PRIVATE without MAP_FIXED).
std::vector<SeccompRule> no_later_mapping_rules();

// Runs hoist on argv (PROGRAM first), optionally with seccomp rules and in
// the working directory cwd.
RunResult run_hoist(const std::vector<std::string>& args,
                    const std::vector<SeccompRule>& rules = {}, int timeout_seconds = 20,
                    const std::string& cwd = "");

// When HOIST_WRITE_CORPUS names a directory, writes bytes there as
// <name>.elf, so the fuzzer can take every crafted file as a seed.
void export_to_corpus(const std::string& name, const Bytes& bytes);

// Little-endian patching of built files.
void put64(Bytes* b, uint64_t at, uint64_t value);
Bytes text_bytes(const std::string& s);

}  // namespace hoist_test::crafted

namespace hoist_test::crafted {

// A file that hoist must refuse with one line, status 2 and no output.
struct RefusalCase {
  std::string name;
  Bytes bytes;
  std::string text;  // message and items as they follow "PATH: "
  // The refusal comes before any mapping: it must still appear when every
  // mapping call of the loader would fail.  Otherwise it comes right after
  // the first mapping: a failure of that one speaks instead, and failures
  // of all later ones do not.
  bool before_mapping = true;
};

// A file that hoist must load and start: it exits with status, silently.
struct LoadCase {
  std::string name;
  Bytes bytes;
  int status;
  // The kernel, starting the same file directly, must end it the same way.
  bool like_kernel = false;
};

void expect_refused(const RefusalCase& c);
inline void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Names parameterised tests after their case.
struct CaseName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param>& p) const {
    return p.param.name;
  }
};
void expect_loads(const LoadCase& c);

// A program whose first PT_LOAD (index 0, R+X, vaddr 0 and offset 0) holds
// the header, the table and the checker at code_at; later headers and file
// bytes are added by the caller.
ElfSpec checked_program(int status, const std::vector<Check>& checks, uint64_t code_at = 0x200,
                        uint32_t first_flags = 5);
// Bytes the checker and its table take with n checks.
uint64_t checker_size(size_t n);

}  // namespace hoist_test::crafted
