// do_load on start-up records built in memory: the argument check, the
// in-place rewrite, the template fill, the auxiliary-vector lookup and a
// complete load of real files.  Each run happens in a forked child (do_load
// reserves the low pages and ends the process on failure); the record lives
// in memory shared with the child, so the test sees what do_load left there.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "elf_builder.h"
#include "loader/image.h"
#include "loader/startup.h"
#include "test_arch.h"

extern "C" void _start();

namespace hoist_unit {
namespace {

using hoist_test::Bytes;
using hoist_test::ElfSpec;
using hoist_test::PhdrSpec;

constexpr uint64_t AT_PHDR = 3;
constexpr uint64_t AT_PHNUM = 5;
constexpr uint64_t AT_PAGESZ = 6;
constexpr uint64_t AT_BASE = 7;
constexpr uint64_t AT_ENTRY = 9;
constexpr uint64_t AT_HWCAP = 16;
constexpr uint64_t AT_RANDOM = 25;
constexpr uint64_t AT_SYSINFO_EHDR = 33;

// Values that show which words moved.
constexpr uint64_t kNullValue = 0x5a5a5a5a00000011;
constexpr uint64_t kAfterNull = 0xa5a5a5a500000022;
constexpr uint64_t kGuardWord = 0x1111222233334444;
constexpr uint64_t kPhdrSentinel = 0xdeadbeef00000003;
constexpr uint64_t kPhnumSentinel = 0xdeadbeef00000005;
// AT_ENTRY as the kernel sets it when it starts hoist itself: hoist's own
// entry, which tells do_load that it was not entered as an interpreter.
const uint64_t kEntrySentinel = reinterpret_cast<uint64_t>(&_start);

using Aux = std::vector<std::pair<uint64_t, uint64_t>>;

// getauxval(AT_SYSINFO_EHDR), declared here: <sys/auxv.h> would define the
// AT_ names above as macros.
extern "C" unsigned long getauxval(unsigned long type) noexcept;
uint64_t own_vdso() { return getauxval(AT_SYSINFO_EHDR); }

// An auxiliary vector like the kernel's, with the three entries do_load
// rewrites holding sentinels.
Aux typical_aux() {
  // The vDSO is this process's own: hoist reads the one it is given.
  return {{AT_SYSINFO_EHDR, own_vdso()}, {AT_HWCAP, 0xbfebfbff}, {AT_PAGESZ, 4096},
          {AT_PHDR, kPhdrSentinel},          {AT_PHNUM, kPhnumSentinel}, {AT_BASE, 0x7ffff7fc3000},
          {AT_ENTRY, kEntrySentinel},        {AT_RANDOM, 0x7fffffffe3b9}};
}

struct Record {
  uint64_t argc_word;
  std::vector<std::string> args;
  std::vector<std::string> env;
  Aux aux;
};

Record record(std::vector<std::string> args, std::vector<std::string> env = {"HOME=/h", "X=1"},
              Aux aux = typical_aux()) {
  return Record{args.size(), std::move(args), std::move(env), std::move(aux)};
}

// A record placed in shared memory: words first, the strings behind them.
struct Placed {
  SharedMemory memory{1 << 16};
  uint64_t* words = static_cast<uint64_t*>(memory.data);
  std::vector<char*> args;
  std::vector<uint64_t> original;
  // The words from after the auxiliary vector on (kept for the expectation).
  std::vector<uint64_t> argv_ptrs, env_ptrs;
};

void place(const Record& r, Placed* p) {
  char* strings = static_cast<char*>(p->memory.data) + (1 << 15);
  auto put = [&](const std::string& s) {
    char* at = strings;
    memcpy(at, s.c_str(), s.size() + 1);
    strings += s.size() + 1;
    return at;
  };
  for (const std::string& a : r.args) {
    p->args.push_back(put(a));
    p->argv_ptrs.push_back(reinterpret_cast<uint64_t>(p->args.back()));
  }
  for (const std::string& e : r.env) p->env_ptrs.push_back(reinterpret_cast<uint64_t>(put(e)));
  std::vector<uint64_t>& w = p->original;
  w.push_back(r.argc_word);
  w.insert(w.end(), p->argv_ptrs.begin(), p->argv_ptrs.end());
  w.push_back(0);
  w.insert(w.end(), p->env_ptrs.begin(), p->env_ptrs.end());
  w.push_back(0);
  for (const auto& [type, value] : r.aux) {
    w.push_back(type);
    w.push_back(value);
  }
  w.insert(w.end(), {0, kNullValue, kAfterNull, kGuardWord});
  memcpy(p->words, w.data(), w.size() * sizeof(uint64_t));
}

// The record as the loaded program is to find it: the count less one as a
// full word, everything from argv[1] through AT_NULL one word down, the old
// AT_NULL value word and everything after it in place.
std::vector<uint64_t> rewritten(const Record& r, const Placed& p, const Aux& aux) {
  std::vector<uint64_t> w;
  w.push_back(static_cast<uint64_t>(static_cast<int32_t>(r.argc_word) - 1));
  w.insert(w.end(), p.argv_ptrs.begin() + 1, p.argv_ptrs.end());
  w.push_back(0);
  w.insert(w.end(), p.env_ptrs.begin(), p.env_ptrs.end());
  w.push_back(0);
  for (const auto& [type, value] : aux) {
    w.push_back(type);
    w.push_back(value);
  }
  w.insert(w.end(), {0, kNullValue, kNullValue, kAfterNull, kGuardWord});
  return w;
}

std::vector<uint64_t> words_now(const Placed& p, size_t count) {
  return std::vector<uint64_t>(p.words, p.words + count);
}

std::string filled(const char* prefix, uint64_t value) {
  char digits[17];
  snprintf(digits, sizeof digits, "%016" PRIx64, value);
  return std::string(prefix) + digits;
}

const char kRDebugArg[] = "--r_debug=0xXXXXXXXXXXXXXXXX";
const char kReservedArg[] = "--reserved_at_zero=0xXXXXXXXXXXXXXXXX";

const std::string kOpenFails = ": Cannot open ELF file!  errno=2\n";
const std::string kUsageLine = "hoist: Usage: PROGRAM ARGS...\n";
const std::string kStartupLine =
    "hoist: startup: Failed to find AT_ENTRY, AT_PHDR, AT_PHNUM, or AT_PAGESZ!\n";

// ---------------------------------------------------------------------------

TEST(DoLoadUsage, FewerThanTwoArgumentsFailsBeforeTouchingTheRecord) {
  struct Case {
    const char* name;
    uint64_t argc_word;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"argc 0", 0, {}},
      {"argc 1", 1, {"hoist"}},
      {"argc 1 in the low half", 0x100000001, {"hoist"}},
      {"argc -1", 0xffffffff, {"hoist"}},
      {"argc INT_MIN", 0x80000000, {"hoist"}},
  };
  for (const Case& c : cases) {
    Record r = record(c.args);
    r.argc_word = c.argc_word;
    Placed p;
    place(r, &p);
    const ChildOutcome out = run_in_child([&] { do_load(p.words); });
    EXPECT_EQ(out.status, 2) << c.name << ": " << describe(out);
    ASSERT_EQ(out.writes.size(), 1u) << c.name << ": " << describe(out);
    EXPECT_EQ(out.writes[0], kUsageLine) << c.name;
    EXPECT_EQ(words_now(p, p.original.size()), p.original) << c.name;
  }
}

// --help and --version as the only operand are answered with one write to
// standard output (pointed at standard error here, which the test sees) and
// exit 0 before anything else happens: the record stays as it was.
TEST(DoLoadOperands, HelpAndVersionAnswerBeforeTouchingTheRecord) {
  struct Case {
    const char* name;
    uint64_t argc_word;
    std::vector<std::string> args;
    std::string answer_start;
  };
  const Case cases[] = {
      // The hosted link sets RESERVE_TOP to 0.
      {"--version",
       2,
       {"hoist", "--version"},
       std::string("hoist ") + HOIST_VERSION + " max_phnum=" + std::to_string(HOIST_MAX_PHNUM) +
           " reserve_top=0x0000000000000000\n"},
      {"--help", 2, {"hoist", "--help"}, "Usage: hoist PROGRAM ARGS...\n"},
      {"--help, argc 2 in the low half",
       0x100000002,
       {"hoist", "--help"},
       "Usage: hoist PROGRAM ARGS...\n"},
  };
  for (const Case& c : cases) {
    Record r = record(c.args);
    r.argc_word = c.argc_word;
    Placed p;
    place(r, &p);
    const ChildOutcome out = run_in_child([&] {
      dup2(2, 1);
      do_load(p.words);
    });
    EXPECT_EQ(out.status, 0) << c.name << ": " << describe(out);
    ASSERT_EQ(out.writes.size(), 1u) << c.name << ": " << describe(out);
    EXPECT_EQ(out.writes[0].substr(0, c.answer_start.size()), c.answer_start) << c.name;
    EXPECT_EQ(words_now(p, p.original.size()), p.original) << c.name;
  }
}

TEST(DoLoadRewrite, RecordIsShiftedBeforeTheLoadFails) {
  hoist_test::TempDir dir;
  const std::string missing = dir.file("missing");
  struct Case {
    const char* name;
    Record r;
  };
  std::vector<Case> cases = {
      {"typical", record({"hoist", missing, "a", "bb"})},
      {"empty environment", record({"hoist", missing, "a"}, {})},
      {"program only", record({"hoist", missing})},
      {"program only, no environment, short auxv",
       record({"hoist", missing}, {},
              {{AT_PHDR, kPhdrSentinel}, {AT_PHNUM, kPhnumSentinel}, {AT_PAGESZ, 4096},
               {AT_ENTRY, kEntrySentinel}})},
      {"high half of argc ignored and cleared", record({"hoist", missing, "a", "b"})},
  };
  cases.back().r.argc_word = 0xdead000000000004;
  for (const Case& c : cases) {
    Placed p;
    place(c.r, &p);
    const ChildOutcome out = run_in_child([&] { do_load(p.words); });
    EXPECT_EQ(out.status, 2) << c.name << ": " << describe(out);
    ASSERT_EQ(out.writes.size(), 1u) << c.name << ": " << describe(out);
    EXPECT_EQ(out.writes[0], "hoist: " + missing + kOpenFails) << c.name;
    const std::vector<uint64_t> expected = rewritten(c.r, p, c.r.aux);
    EXPECT_EQ(words_now(p, expected.size()), expected) << c.name;
    for (size_t i = 0; i < c.r.args.size(); ++i) {
      EXPECT_EQ(std::string(p.args[i]), c.r.args[i]) << c.name << ": argument " << i;
    }
  }
}

TEST(DoLoadTemplates, FilledInTheShiftedArgvOnlyInTheLeadingRun) {
  // PROGRAM itself looks like a template: as argv[0] of the loaded program
  // it is not scanned, and the failure line shows it as given.
  Record r = record({"hoist", kRDebugArg, kRDebugArg, kReservedArg, kRDebugArg, "file",
                     kReservedArg, kRDebugArg});
  Placed p;
  place(r, &p);
  const ChildOutcome out = run_in_child([&] {
    if (chdir("/") != 0) _exit(120);
    do_load(p.words);
  });
  EXPECT_EQ(out.status, 2) << describe(out);
  ASSERT_EQ(out.writes.size(), 1u) << describe(out);
  EXPECT_EQ(out.writes[0], std::string("hoist: ") + kRDebugArg + kOpenFails);

  const std::string r_debug = filled("--r_debug=0x", reinterpret_cast<uint64_t>(&_r_debug));
  const std::string reserved = filled("--reserved_at_zero=0x", reinterpret_cast<uint64_t>(RESERVE_TOP));
  const std::vector<std::string> expected = {"hoist",  kRDebugArg,   r_debug,   reserved,
                                             r_debug,  "file",       kReservedArg, kRDebugArg};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::string(p.args[i]), expected[i]) << "argument " << i;
  }
  const std::vector<uint64_t> words = rewritten(r, p, r.aux);
  EXPECT_EQ(words_now(p, words.size()), words);
}

TEST(DoLoadAuxv, LookupNeedsAllFour) {
  hoist_test::TempDir dir;
  const std::string missing = dir.file("missing");
  const uint64_t ph = kPhdrSentinel, pn = kPhnumSentinel, en = kEntrySentinel;
  struct Case {
    const char* name;
    Aux aux;
    bool found;
  };
  const Case cases[] = {
      {"no AT_ENTRY", {{AT_PAGESZ, 4096}, {AT_PHDR, ph}, {AT_PHNUM, pn}, {AT_BASE, 1}}, false},
      {"no AT_PHDR", {{AT_PAGESZ, 4096}, {AT_PHNUM, pn}, {AT_ENTRY, en}}, false},
      {"no AT_PHNUM", {{AT_PAGESZ, 4096}, {AT_PHDR, ph}, {AT_ENTRY, en}}, false},
      {"no AT_PAGESZ", {{AT_PHDR, ph}, {AT_PHNUM, pn}, {AT_ENTRY, en}}, false},
      // No page size to load with.
      {"AT_PAGESZ 0", {{AT_PAGESZ, 0}, {AT_PHDR, ph}, {AT_PHNUM, pn}, {AT_ENTRY, en}}, false},
      {"empty vector", {}, false},
      {"types 3, 5, 9 differ from the asked ones in the high half",
       {{AT_PAGESZ, 4096}, {0x100000003, ph}, {0x100000005, pn}, {0x100000009, en}}, false},
      {"all four, kernel order", typical_aux(), true},
      {"all four, no AT_BASE", {{AT_PHDR, ph}, {AT_PHNUM, pn}, {AT_PAGESZ, 4096}, {AT_ENTRY, en}},
       true},
  };
  for (const Case& c : cases) {
    const Record r = record({"hoist", missing, kReservedArg}, {"A=1"}, c.aux);
    Placed p;
    place(r, &p);
    const ChildOutcome out = run_in_child([&] { do_load(p.words); });
    EXPECT_EQ(out.status, 2) << c.name << ": " << describe(out);
    ASSERT_EQ(out.writes.size(), 1u) << c.name << ": " << describe(out);
    EXPECT_EQ(out.writes[0], c.found ? "hoist: " + missing + kOpenFails : kStartupLine)
        << c.name;
    // By the time of either failure the record is rewritten and the
    // template filled.
    const std::vector<uint64_t> expected = rewritten(r, p, c.aux);
    EXPECT_EQ(words_now(p, expected.size()), expected) << c.name;
    EXPECT_EQ(std::string(p.args[2]),
              filled("--reserved_at_zero=0x", reinterpret_cast<uint64_t>(RESERVE_TOP)))
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Complete loads

// What the child saw after do_load returned, in shared memory.
struct Seen {
  uint64_t returned;
  uint8_t phdrs[8 * 56];
  uint8_t at_entry_code[12];
  uint8_t returned_code[12];
};

// Runs do_load on r, records what the loaded image holds, then jumps to the
// returned entry like _start does.
ChildOutcome load_and_jump(Placed* p, Seen* seen, size_t phdr_word, size_t entry_word,
                           size_t phnum_word) {
  return run_in_child([=] {
    const uint64_t entry = do_load(p->words);
    seen->returned = entry;
    const uint64_t phnum = p->words[phnum_word];
    if (phnum <= 8) {
      memcpy(seen->phdrs, reinterpret_cast<const void*>(p->words[phdr_word]), phnum * 56);
    }
    memcpy(seen->at_entry_code, reinterpret_cast<const void*>(p->words[entry_word]), 12);
    memcpy(seen->returned_code, reinterpret_cast<const void*>(entry), 12);
    hoist_test::jump_to(entry);
  });
}

// Index of the value word of the first auxv entry of this type, after the
// rewrite.
size_t aux_value_word(const Record& r, size_t entry) {
  return 1 + (r.args.size() - 1) + 1 + r.env.size() + 1 + 2 * entry + 1;
}

TEST(DoLoadComplete, LoadsProgramAndFillsTheAuxiliaryVector) {
  hoist_test::TempDir dir;
  const std::string program = dir.file("prog");
  const Bytes file = hoist_test::build_elf(hoist_test::exit_program(42));
  hoist_test::write_file(program, file);

  // Only AT_PHDR, AT_PHNUM and AT_ENTRY change; without an interpreter,
  // AT_BASE keeps its value like every other entry.
  const Aux aux = typical_aux();
  const Record r = record({"hoist", program, "arg1", "--x"}, {"A=1", "B=2", "C=3"}, aux);
  Placed p;
  place(r, &p);
  SharedMemory shared(4096);
  Seen* seen = static_cast<Seen*>(shared.data);
  const size_t phdr_word = aux_value_word(r, 3);
  const size_t phnum_word = aux_value_word(r, 4);
  const size_t entry_word = aux_value_word(r, 6);

  const ChildOutcome out = load_and_jump(&p, seen, phdr_word, entry_word, phnum_word);
  EXPECT_EQ(out.status, 42) << describe(out);
  EXPECT_TRUE(out.writes.empty()) << describe(out);

  // exit_program: one segment at vaddr 0 / offset 0, entry 0x200, table at 64.
  const uint64_t bias = seen->returned - 0x200;
  EXPECT_EQ(bias % 4096, 0u);
  Aux expected_aux = aux;
  expected_aux[3].second = bias + 64;
  expected_aux[4].second = 1;
  expected_aux[6].second = seen->returned;
  const std::vector<uint64_t> expected = rewritten(r, p, expected_aux);
  EXPECT_EQ(words_now(p, expected.size()), expected);
  EXPECT_EQ(Bytes(seen->phdrs, seen->phdrs + 56), Bytes(file.begin() + 64, file.begin() + 120));
  EXPECT_EQ(Bytes(seen->returned_code, seen->returned_code + 12), hoist_test::exit_code(42));
}

// A program that exits 7 and names an interpreter that exits 9.
ElfSpec program_with_interp(const std::string& interp, bool in_place) {
  ElfSpec s = hoist_test::exit_program(7);
  Bytes path(interp.begin(), interp.end());
  path.push_back(0);
  const uint64_t at = in_place ? 0x300 : 0x1000;
  if (in_place) {
    s.phdrs[0].filesz = s.phdrs[0].memsz = at + path.size();
  }
  s.phdrs.push_back(PhdrSpec{3, 4, at, at, 0, path.size(), path.size(), 1});
  s.blobs.emplace_back(at, path);
  return s;
}

// Index in aux of the entry of this type.
size_t aux_index(const Aux& aux, uint64_t type) {
  for (size_t i = 0; i < aux.size(); ++i) {
    if (aux[i].first == type) return i;
  }
  ADD_FAILURE() << "no auxv entry of type " << type;
  return 0;
}

TEST(DoLoadComplete, WithInterpreterJumpsThereAndDescribesTheProgram) {
  for (const bool in_place : {true, false}) {
    for (const bool has_base : {true, false}) {
      SCOPED_TRACE(in_place ? "path in place" : "path read from the file");
      SCOPED_TRACE(has_base ? "with AT_BASE" : "without AT_BASE");
      hoist_test::TempDir dir;
      const std::string program = dir.file("prog");
      const std::string interp = dir.file("interp");
      const Bytes file = hoist_test::build_elf(program_with_interp(interp, in_place));
      hoist_test::write_file(program, file);
      hoist_test::write_file(interp, hoist_test::build_elf(hoist_test::exit_program(9)));

      Aux aux = typical_aux();
      if (!has_base) aux.erase(aux.begin() + static_cast<long>(aux_index(aux, AT_BASE)));
      const Record r = record({"hoist", program}, {"A=1"}, aux);
      Placed p;
      place(r, &p);
      SharedMemory shared(4096);
      Seen* seen = static_cast<Seen*>(shared.data);
      const size_t phdr_at = aux_index(aux, AT_PHDR);
      const size_t phnum_at = aux_index(aux, AT_PHNUM);
      const size_t entry_at = aux_index(aux, AT_ENTRY);
      const ChildOutcome out =
          load_and_jump(&p, seen, aux_value_word(r, phdr_at), aux_value_word(r, entry_at),
                        aux_value_word(r, phnum_at));
      EXPECT_EQ(out.status, 9) << describe(out);
      EXPECT_TRUE(out.writes.empty()) << describe(out);

      const uint64_t phdr = p.words[aux_value_word(r, phdr_at)];
      const uint64_t entry = p.words[aux_value_word(r, entry_at)];
      EXPECT_EQ(entry, phdr - 64 + 0x200) << "AT_ENTRY is not the program's entry";
      EXPECT_NE(entry, seen->returned);
      Aux expected_aux = aux;
      expected_aux[phdr_at].second = phdr;
      expected_aux[phnum_at].second = 2;
      expected_aux[entry_at].second = entry;
      // AT_BASE, where the record has one: the interpreter's load address,
      // as the kernel sets it; the interpreter's entry lies at 0x200 in its
      // image.
      if (has_base) expected_aux[aux_index(aux, AT_BASE)].second = seen->returned - 0x200;
      const std::vector<uint64_t> expected = rewritten(r, p, expected_aux);
      EXPECT_EQ(words_now(p, expected.size()), expected);
      EXPECT_EQ(Bytes(seen->phdrs, seen->phdrs + 112),
                Bytes(file.begin() + 64, file.begin() + 176));
      EXPECT_EQ(Bytes(seen->at_entry_code, seen->at_entry_code + 12), hoist_test::exit_code(7));
      EXPECT_EQ(Bytes(seen->returned_code, seen->returned_code + 12), hoist_test::exit_code(9));
    }
  }
}

}  // namespace
}  // namespace hoist_unit

namespace hoist_unit {
namespace {

// Before anything is mapped or written: a wrapper start with AT_SECURE
// set, and an interpreter start (AT_ENTRY not hoist's own) whose program
// lies where hoist's image does.  The record stays as it was, templates
// unfilled.
TEST(DoLoadWaysIn, RefusalsComeBeforeTouchingTheRecord) {
  // The program's table: PT_PHDR naming the table's own address (load bias
  // 0) and a load segment at 0x1000, below hoist's image.
  // Two Elf64_Phdr (type and flags, then six words), on the heap: above
  // the test's own image, where its _r_debug lies.
  std::vector<uint64_t> table(14);
  const uint64_t table_at = reinterpret_cast<uint64_t>(table.data());
  const uint64_t phdrs[2][7] = {{6 | (uint64_t{4} << 32), 0x40, table_at, table_at, 112, 112, 8},
                                {1 | (uint64_t{5} << 32), 0, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000}};
  memcpy(table.data(), phdrs, sizeof phdrs);
  constexpr uint64_t AT_SECURE = 23;
  struct Case {
    const char* name;
    Aux aux;
    std::string line;
  };
  const Case cases[] = {
      {"set-id hoist",
       {{AT_PAGESZ, 4096}, {AT_PHDR, kPhdrSentinel}, {AT_PHNUM, kPhnumSentinel},
        {AT_ENTRY, kEntrySentinel}, {AT_SECURE, 1}},
       "hoist: startup: Refusing to run set-id or with capabilities!  AT_SECURE=1\n"},
      {"a program under hoist's image",
       {{AT_PAGESZ, 4096}, {AT_PHDR, table_at}, {AT_PHNUM, 2}, {AT_BASE, 0}, {AT_ENTRY, 0x1200}},
       "hoist: interpreter: ELF file has PT_LOAD segment in hoist's image or reserve!  segment=1\n"},
      {"a program without AT_BASE",
       {{AT_PAGESZ, 4096}, {AT_PHDR, table_at}, {AT_PHNUM, 2}, {AT_ENTRY, 0x1200}},
       "hoist: interpreter: Failed to find AT_PHDR, AT_PHNUM, AT_PAGESZ or AT_BASE!\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A set-id program whose note names a relative path, which the caller's
  // working directory would decide: the table, one readable segment over
  // the heap block and a note in it.
  std::vector<uint64_t> secure(32);
  const uint64_t at = reinterpret_cast<uint64_t>(secure.data());
  const uint64_t note_at = at + 3 * 56;
  const uint64_t relative[3][7] = {{6 | (uint64_t{4} << 32), 0x40, at, at, 3 * 56, 3 * 56, 8},
                                   {1 | (uint64_t{4} << 32), 0, at, at, 256, 256, 8},
                                   {4 | (uint64_t{4} << 32), 0, note_at, note_at, 28, 28, 4}};
  memcpy(secure.data(), relative, sizeof relative);
  const uint32_t note[7] = {6, 8, 1, 0x73696f68, 0x74, 0x2f62696c, 0x00732e6c};  // "hoist", "lib/l.s"
  memcpy(reinterpret_cast<char*>(note_at), note, sizeof note);
  all.push_back({"a set-id program naming a relative interpreter",
                 {{AT_PAGESZ, 4096}, {AT_PHDR, at}, {AT_PHNUM, 3}, {AT_BASE, 0}, {AT_ENTRY, at + 8},
                  {AT_SECURE, 1}},
                 "hoist: interpreter: Refusing a relative interpreter path under AT_SECURE!\n"});
  for (const Case& c : all) {
    const Record r = record({"./prog", kRDebugArg, "x"}, {"A=1"}, c.aux);
    Placed p;
    place(r, &p);
    const ChildOutcome out = run_in_child([&] { do_load(p.words); });
    EXPECT_EQ(out.status, 2) << c.name << ": " << describe(out);
    ASSERT_EQ(out.writes.size(), 1u) << c.name << ": " << describe(out);
    EXPECT_EQ(out.writes[0], c.line) << c.name;
    EXPECT_EQ(words_now(p, p.original.size()), p.original) << c.name;
    EXPECT_STREQ(p.args[1], kRDebugArg) << c.name;
  }
}

}  // namespace
}  // namespace hoist_unit
