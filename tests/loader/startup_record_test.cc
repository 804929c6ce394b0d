// The start-up record hoist hands over, as the raw probe sees it, against
// the record the kernel gives the same probe when it starts it directly.
//
// Which auxiliary-vector values can be compared between the two starts:
//   - AT_PHDR, AT_PHNUM, AT_ENTRY: rewritten by hoist; they must equal the
//     probe's own view of itself (its load address differs per start).
//   - AT_SYSINFO_EHDR (vDSO placement), AT_RANDOM, AT_EXECFN, AT_PLATFORM
//     (addresses in the randomised stack): differ between any two starts.
//     AT_EXECFN names PROGRAM's path, as the kernel's names the file it
//     executed.
//   - Everything else (AT_HWCAP*, AT_PAGESZ, AT_CLKTCK, AT_PHENT, AT_BASE,
//     AT_FLAGS, the ids, AT_SECURE, AT_MINSIGSTKSZ, AT_RSEQ_*...) is the
//     same for both starts and is compared exactly.
// The kernel's own copy of the vector (/proc/self/auxv) is the record
// handed over, as hoist sets it; where the kernel refuses that, it stays
// what the kernel gave hoist, and every entry but the rewritten ones must
// still hold exactly that value, the randomised ones included.
//
// On the interpreter route (the probe with a PT_INTERP, entered by the
// dynamic linker) AT_BASE is the interpreter's load address, which differs
// per start: it must point at the same interpreter's header in both.

#include <elf.h>
#include <errno.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "probe_view.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

constexpr int kSysPrctl = SYS_prctl;

const std::string kProbe = std::string(kProgramsDir) + "/raw_probe";
const std::string kInterpProbe = std::string(kProgramsDir) + "/raw_interp_probe";

bool rewritten_by_hoist(uint64_t type) {
  return type == AT_PHDR || type == AT_PHNUM || type == AT_ENTRY || type == AT_EXECFN;
}

bool differs_between_starts(uint64_t type) {
  static const std::set<uint64_t> kUnstable = {AT_PHDR,   AT_PHNUM,  AT_ENTRY,       AT_SYSINFO_EHDR,
                                               AT_RANDOM, AT_EXECFN, AT_PLATFORM};
  return kUnstable.count(type) != 0;
}

struct Starts {
  ProbeView direct;
  ProbeView hoisted;
};

Starts start_both(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& probe = kProbe, std::function<void()> hoist_child = {}) {
  std::vector<std::string> direct_argv = {probe};
  direct_argv.insert(direct_argv.end(), args.begin(), args.end());
  std::vector<std::string> hoist_argv = {kHoist};
  hoist_argv.insert(hoist_argv.end(), direct_argv.begin(), direct_argv.end());

  RunOptions options;
  options.env = env;
  const RunResult d = run(direct_argv, options);
  options.in_child = std::move(hoist_child);
  const RunResult h = run(hoist_argv, options);
  if (d.status != 0 || !d.err.empty()) throw std::runtime_error("direct start: " + describe(d) + "\n" + d.err);
  if (h.status != 0 || !h.err.empty()) throw std::runtime_error("start under hoist: " + describe(h) + "\n" + h.err);
  return Starts{parse_probe_view(d.out), parse_probe_view(h.out)};
}

struct RecordCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Printed by name in test output.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class StartupRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(StartupRecord, ArgumentsAndEnvironmentAreThoseOfADirectStart) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  std::vector<std::string> expected_argv = {kProbe};
  expected_argv.insert(expected_argv.end(), c.args.begin(), c.args.end());

  EXPECT_EQ(s.direct.argv, expected_argv);
  EXPECT_EQ(s.hoisted.argv, expected_argv);
  EXPECT_EQ(s.hoisted.argc, expected_argv.size());
  EXPECT_EQ(s.hoisted.argv_end, 0u) << "argv must stay null-terminated";
  EXPECT_EQ(s.direct.env, c.env);
  EXPECT_EQ(s.hoisted.env, c.env);
}

TEST_P(StartupRecord, AuxiliaryVectorKeepsEntriesAndOrder) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);

  ASSERT_EQ(aux_types(s.hoisted.auxv), aux_types(s.direct.auxv));
  for (size_t i = 0; i < s.direct.auxv.size(); ++i) {
    const auto [type, value] = s.direct.auxv[i];
    if (differs_between_starts(type)) continue;
    EXPECT_EQ(s.hoisted.auxv[i].second, value) << "auxv type " << type;
  }
  EXPECT_EQ(s.hoisted.platform, s.direct.platform);
  // The kernel's AT_EXECFN names the file it executed, and so does hoist's.
  EXPECT_EQ(s.hoisted.execfn, kProbe);
  EXPECT_EQ(s.direct.execfn, kProbe);
  // Its own copy is the record handed over, as on a direct start.
  EXPECT_EQ(s.hoisted.kernel_auxv, s.hoisted.auxv);
  EXPECT_EQ(s.direct.kernel_auxv, s.direct.auxv);
}

TEST_P(StartupRecord, ProgramHeadersAndEntryDescribeTheProgram) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  for (const ProbeView* v : {&s.direct, &s.hoisted}) {
    EXPECT_EQ(aux_value(v->auxv, AT_PHDR), v->phdr);
    EXPECT_EQ(aux_value(v->auxv, AT_PHNUM), v->phnum);
    EXPECT_EQ(aux_value(v->auxv, AT_ENTRY), v->entry);
  }
  EXPECT_EQ(s.hoisted.phnum, s.direct.phnum);
  // The probe is position-independent and hoist lets the kernel place it:
  // the same page offsets, at some page-aligned base.
  EXPECT_EQ(s.hoisted.phdr & 0xfff, s.direct.phdr & 0xfff);
  EXPECT_EQ(s.hoisted.entry - s.hoisted.phdr, s.direct.entry - s.direct.phdr);
}

// With prctl refused, the kernel keeps its copy of what it gave hoist.
TEST_P(StartupRecord, EveryOtherEntryKeepsTheValueTheKernelGaveHoist) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env, kProbe, [] {
    install_seccomp({SeccompRule{kSysPrctl, EPERM, {}, {}}});
  });
  const std::vector<AuxEntry>& kernel = s.hoisted.kernel_auxv;
  ASSERT_EQ(aux_types(kernel), aux_types(s.hoisted.auxv));
  for (size_t i = 0; i < kernel.size(); ++i) {
    const auto [type, value] = kernel[i];
    if (rewritten_by_hoist(type)) continue;
    EXPECT_EQ(s.hoisted.auxv[i].second, value) << "auxv type " << type;
  }
  // That copy really is hoist's own start: its headers and its entry.
  const ElfImage image = read_elf_image(kHoist);
  EXPECT_EQ(aux_value(kernel, AT_PHDR), symbol_value(kHoist, "TEXT_START") + image.header.e_phoff);
  EXPECT_EQ(aux_value(kernel, AT_PHNUM), image.header.e_phnum);
  EXPECT_EQ(aux_value(kernel, AT_ENTRY), image.header.e_entry);
  // hoist is static: the kernel gives it no interpreter base.
  EXPECT_EQ(aux_value(kernel, AT_BASE), 0u);
  EXPECT_EQ(aux_value(s.hoisted.auxv, AT_BASE), 0u);
}

TEST_P(StartupRecord, NoDescriptorBeyondTheStandardOnes) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  EXPECT_EQ(s.direct.fds, std::vector<uint64_t>{});
  EXPECT_EQ(s.hoisted.fds, s.direct.fds) << "hoist left a descriptor open";
}

TEST_P(StartupRecord, WordAfterAtNullHoldsTheAtNullValue) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  // After the one-word shift the old AT_NULL value word is still there.
  // (Under a direct start this word is whatever lies above the record; it
  // can be padding or the first AT_RANDOM bytes, so it is not compared.)
  ASSERT_TRUE(s.hoisted.after_null.has_value());
  EXPECT_EQ(*s.hoisted.after_null, s.hoisted.auxv.back().second);
  EXPECT_EQ(s.hoisted.auxv.back().second, 0u);
}

TEST_P(StartupRecord, RegistersAtEntryAreClearedAsByTheKernel) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  // The termination-routine pointer of the process-entry convention:
  // anything but 0 would be registered with atexit and called at exit.
  EXPECT_EQ(s.hoisted.regs.at(kTerminationRegister), 0u);
  EXPECT_EQ(s.hoisted.regs.at(kFramePointer), 0u) << "the outermost frame";
  // Where hoist branches through a register, that register holds the
  // entry; every other is as the kernel leaves it.
  std::map<std::string, uint64_t> expected = s.direct.regs;
  if (kBranchRegister != nullptr) expected[kBranchRegister] = s.hoisted.entry;
  EXPECT_EQ(s.hoisted.regs, expected);
  EXPECT_EQ(s.hoisted.rsp_mod16, 0u) << "the stack pointer must be the kernel's, 16-byte aligned";
  EXPECT_EQ(s.direct.rsp_mod16, 0u);
}

// The debugger extensions find where hoist jumps in the word below the
// record it hands on (hoist_debug.py's wrapper_way_in); it is still there
// at the program's entry, whatever the counts of the record.
TEST_P(StartupRecord, TheWordBelowTheRecordIsTheEntry) {
  const RecordCase& c = GetParam();
  const Starts s = start_both(c.args, c.env);
  EXPECT_EQ(s.hoisted.below_record, s.hoisted.entry);
}

const std::vector<std::string> kSomeEnv = {"HOIST_A=1", "HOIST_B=two words", "LC_ALL=C"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupRecord,
    ::testing::Values(
        RecordCase{"Arguments", {"one", "two words", "", "tab\tand\nnewline", "--not-a-template"}, kSomeEnv},
        RecordCase{"OneArgumentOneVariable", {"x"}, {"V=1"}},
        RecordCase{"EmptyEnvironment", {"a", "b"}, {}},
        RecordCase{"NoArguments", {}, kSomeEnv},
        RecordCase{"NoArgumentsEmptyEnvironment", {}, {}},
        // Odd and even word counts place the record differently against
        // the 16-byte alignment the kernel gives the stack.
        RecordCase{"ManyArguments",
                   {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17"},
                   kSomeEnv}),
    [](const ::testing::TestParamInfo<RecordCase>& p) { return std::string(p.param.name); });

// The probe entered by its interpreter, glibc's dynamic linker: what the
// interpreter is handed is the record the probe then sees.
TEST(InterpreterRoute, RecordIsThatOfADirectStartWithAtBaseTheInterpreters) {
  const Starts s = start_both({"one", "two words"}, kSomeEnv, kInterpProbe);
  EXPECT_EQ(s.hoisted.argv, s.direct.argv);
  EXPECT_EQ(s.hoisted.env, s.direct.env);
  EXPECT_EQ(s.direct.fds, std::vector<uint64_t>{});
  EXPECT_EQ(s.hoisted.fds, s.direct.fds) << "hoist left a descriptor open";

  ASSERT_EQ(aux_types(s.hoisted.auxv), aux_types(s.direct.auxv));
  for (size_t i = 0; i < s.direct.auxv.size(); ++i) {
    const auto [type, value] = s.direct.auxv[i];
    if (differs_between_starts(type) || type == AT_BASE) continue;
    EXPECT_EQ(s.hoisted.auxv[i].second, value) << "auxv type " << type;
  }
  for (const ProbeView* v : {&s.direct, &s.hoisted}) {
    EXPECT_EQ(aux_value(v->auxv, AT_PHDR), v->phdr);
    EXPECT_EQ(aux_value(v->auxv, AT_PHNUM), v->phnum);
    EXPECT_EQ(aux_value(v->auxv, AT_ENTRY), v->entry);
  }

  // AT_BASE: the interpreter's load address, a page with its ELF header,
  // in place of the 0 that the kernel gave hoist.
  const uint64_t base = aux_value(s.hoisted.auxv, AT_BASE).value_or(0);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(base & 0xfff, 0u);
  EXPECT_EQ(s.hoisted.kernel_auxv, s.hoisted.auxv);
  EXPECT_NE(s.direct.base_ident, "");
  EXPECT_EQ(s.hoisted.base_ident, s.direct.base_ident);
  const ElfImage ld_so = read_elf_image(kDynamicLinker);
  EXPECT_NE(s.hoisted.base_ident.find(" 0x3 "), std::string::npos) << s.hoisted.base_ident;
  std::ostringstream entry;
  entry << " 0x" << std::hex << ld_so.header.e_entry;
  EXPECT_NE(s.hoisted.base_ident.find(entry.str()), std::string::npos) << s.hoisted.base_ident;
}

}  // namespace
}  // namespace hoist_test
