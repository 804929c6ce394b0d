/*
 * Builds checker programs as machine code followed by a table of 64-bit words, and runs crafted
 * files under hoist to compare exit status, stdout and stderr. A file that must be refused is run
 * again with seccomp rules that make hoist's mapping calls fail, so the line it prints shows how
 * far loading had got. The order of the table's words is a contract with the assembled fixtures.
 */
#include "crafted.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "elf_reader.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {

namespace {


void append64(Bytes* b, uint64_t value) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes fixture(const std::string& name) {
  const Bytes code = read_file(std::string(HOIST_CRAFTED_FIXTURE_DIR) + "/" + name + ".bin");
  // The table follows the code directly; both fixtures end 8-aligned.
  if (code.empty() || code.size() % 8 != 0) throw std::runtime_error("bad fixture " + name);
  return code;
}

Check bytes_equal(uint64_t vaddr, uint64_t length, uint8_t byte) {
  return Check{vaddr, length, Check::kBytes, byte};
}

Check unreadable_page(uint64_t vaddr) { return Check{vaddr, 1, Check::kUnreadable, 0}; }

Bytes checker(uint64_t code_vaddr, int status, const std::vector<Check>& checks) {
  Bytes b = fixture("check");
  // Addresses are stored relative to the table's own start, so they hold at whatever bias the
  // program is loaded. With the table at 0x300, a check at 0x1000 is stored as 0xd00; one below
  // the table wraps modulo 2^64.
  const uint64_t table_vaddr = code_vaddr + b.size();
  append64(&b, static_cast<uint64_t>(status));
  append64(&b, checks.size());
  for (const Check& c : checks) {
    append64(&b, c.vaddr - table_vaddr);
    append64(&b, c.length);
    append64(&b, c.kind);
    append64(&b, c.byte);
  }
  return b;
}

Bytes interp_checker(uint64_t phnum, uint64_t entry_minus_phdr, uint32_t first_type,
                     int status) {
  Bytes b = fixture("interp");
  append64(&b, phnum);
  append64(&b, entry_minus_phdr);
  append64(&b, first_type);
  append64(&b, static_cast<uint64_t>(status));
  return b;
}

Bytes exit_with_rbx() { return arch_exit_with_status_register(); }

std::string line(const std::string& subject, const std::string& text) {
  return "hoist: " + subject + ": " + text + "\n";
}

SeccompRule from_hoist(int nr, int error_number, std::vector<ArgCondition> args) {
  return SeccompRule{nr, error_number, std::move(args), hoist_text()};
}

std::vector<SeccompRule> no_mapping_rules() {
  std::vector<SeccompRule> rules;
  // Argument 3 of mmap is its flags, compared as a whole: MAP_PRIVATE alone, with MAP_FIXED, and
  // with MAP_FIXED and MAP_ANONYMOUS. A mapping with other flags goes through.
  for (uint64_t flags : {0x02u, 0x12u, 0x32u}) {
    rules.push_back(from_hoist(SYS_mmap, kNoMappingErrno, {{ArgCondition::kEq, 3, flags}}));
  }
  rules.push_back(from_hoist(SYS_mprotect, kNoMappingErrno, {}));
  return rules;
}

std::vector<SeccompRule> no_later_mapping_rules() {
  std::vector<SeccompRule> rules;
  // 0x02 is left out, so the first mapping succeeds and the fixed ones after it fail.
  for (uint64_t flags : {0x12u, 0x32u}) {
    rules.push_back(from_hoist(SYS_mmap, kNoMappingErrno, {{ArgCondition::kEq, 3, flags}}));
  }
  rules.push_back(from_hoist(SYS_mprotect, kNoMappingErrno, {}));
  return rules;
}

RunResult run_hoist(const std::vector<std::string>& args, const std::vector<SeccompRule>& rules,
                    int timeout_seconds, const std::string& cwd) {
  std::vector<std::string> argv{kHoist};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = timeout_seconds;
  // Captured by value, so the closure owns its copies. A failed chdir ends the child with 127, the
  // status a failed exec gives too.
  options.in_child = [rules, cwd] {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (!rules.empty()) install_seccomp(rules);
  };
  return run(argv, options);
}

void export_to_corpus(const std::string& name, const Bytes& bytes) {
  const char* dir = getenv("HOIST_WRITE_CORPUS");
  // An empty value counts as unset.
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  write_file(std::string(dir) + "/" + name + ".elf", bytes, 0644);
}

void put64(Bytes* b, uint64_t at, uint64_t value) {
  // Writing past the end grows the file, with zeros in between: at 0x10, a 10-byte file becomes 24
  // bytes long.
  if (b->size() < at + 8) b->resize(at + 8);
  for (int i = 0; i < 8; ++i) (*b)[at + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace hoist_test::crafted

#include <gtest/gtest.h>

namespace hoist_test::crafted {

namespace {

// Writes a case's file into dir (and into the corpus when one is asked for).
std::string write_case(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  export_to_corpus(name, bytes);
  const std::string path = dir.file(name);
  write_file(path, bytes);
  return path;
}

}  // namespace

void expect_refused(const RefusalCase& c) {
  SCOPED_TRACE("case " + c.name);
  TempDir dir;
  const std::string path = write_case(dir, c.name, c.bytes);
  const std::string expected = line(path, c.text);
  const RunResult r = run_hoist({path});
  EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
  EXPECT_EQ(r.err, expected) << c.name;
  EXPECT_EQ(r.out, "") << c.name;
  // Every mapping call of the loader now fails. A refusal made before mapping still prints its own
  // line; a later one gives way to the failure of segment 0.
  const RunResult guarded = run_hoist({path}, no_mapping_rules());
  EXPECT_EQ(guarded.status, 2) << c.name << " with mappings failing: " << describe(guarded);
  if (c.before_mapping) {
    EXPECT_EQ(guarded.err, expected) << c.name << " with mappings failing";
    return;
  }
  EXPECT_EQ(guarded.err, line(path, "Failed to map segment!  segment=0, errno=" +
                                        std::to_string(kNoMappingErrno)))
      << c.name << " with the first mapping failing";
  // The first mapping works again here, so the refusal must come before any further mmap or
  // mprotect of the loader, or that call's failure would be printed instead.
  const RunResult later = run_hoist({path}, no_later_mapping_rules());
  EXPECT_EQ(later.status, 2) << c.name << " with later mappings failing: " << describe(later);
  EXPECT_EQ(later.err, expected) << c.name << " with later mappings failing";
}

void expect_loads(const LoadCase& c) {
  SCOPED_TRACE("case " + c.name);
  TempDir dir;
  const std::string path = write_case(dir, c.name, c.bytes);
  const RunResult r = run_hoist({path});
  EXPECT_EQ(r.status, c.status) << c.name << ": " << describe(r)
                                << " (a checker exits 100 + the failing check)";
  EXPECT_EQ(r.err, "") << c.name;
  EXPECT_EQ(r.out, "") << c.name;
  if (c.like_kernel) {
    const RunResult direct = run({path});
    EXPECT_EQ(direct.status, c.status) << c.name << " started by the kernel: " << describe(direct);
  }
}

// 16 bytes for the status and count words, 32 for the four words of each check: three checks add
// 112 bytes to the code.
uint64_t checker_size(size_t n) { return fixture("check").size() + 16 + 32 * n; }

ElfSpec checked_program(int status, const std::vector<Check>& checks, uint64_t code_at,
                        uint32_t first_flags) {
  ElfSpec s;
  s.entry = code_at;
  const Bytes code = checker(code_at, status, checks);
  const uint64_t end = code_at + code.size();
  // Offset and address both start at 0, so code_at serves as file offset and as entry alike. The
  // segment ends right after the checker's table; a caller that adds bytes behind it must map them
  // itself.
  s.phdrs.push_back(PhdrSpec{1, first_flags, 0, 0, 0, end, end, 0x1000});
  s.blobs.emplace_back(code_at, code);
  return s;
}

}  // namespace hoist_test::crafted
