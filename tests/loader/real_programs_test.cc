// Real programs started under hoist behave as when the kernel starts them:
// the same output and the same exit status.

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

const std::string kStaticProbe = std::string(kProgramsDir) + "/static_probe";
const std::string kDynamicProbe = std::string(kProgramsDir) + "/dynamic_probe";
const std::string kRawProbe = std::string(kProgramsDir) + "/raw_probe";
const std::string kMuslDynamicProbe = std::string(kProgramsDir) + "/musl_dynamic_probe";
const std::string kMuslStaticProbe = std::string(kProgramsDir) + "/musl_static_probe";
const std::string kRawInterpProbe = std::string(kProgramsDir) + "/raw_interp_probe";
const std::string kMuslLdSo = "/lib/ld-musl-x86_64.so.1";

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOIST_PROBE=on"};

struct ProgramCase {
  const char* name;
  std::vector<std::string> argv;  // as the kernel would be given it
  int status;
  std::string out;  // expected output, when it is fixed; else only compared
};

// Printed by name in test output.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class RealProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RealProgram, OutputAndStatusMatchADirectStart) {
  const ProgramCase& c = GetParam();
  RunOptions options;
  options.env = kEnv;
  std::vector<std::string> hoist_argv = {kHoist};
  hoist_argv.insert(hoist_argv.end(), c.argv.begin(), c.argv.end());

  const RunResult direct = run(c.argv, options);
  const RunResult hoisted = run(hoist_argv, options);

  ASSERT_EQ(direct.status, c.status) << describe(direct);
  EXPECT_EQ(hoisted.status, c.status) << describe(hoisted);
  EXPECT_EQ(hoisted.signal, 0);
  EXPECT_EQ(hoisted.out, direct.out);
  EXPECT_EQ(hoisted.err, direct.err);
  if (!c.out.empty()) {
    EXPECT_EQ(hoisted.out, c.out);
  }
}

// What the glibc probe prints, given its arguments (argv[0] first): its
// checks of the auxiliary vector, storage and heap, and the exit handler.
std::string libc_probe_output(const std::vector<std::string>& argv, bool own_auxv = true) {
  std::string out = "fds none\nargc " + std::to_string(argv.size()) + "\n";
  for (size_t i = 0; i < argv.size(); ++i)
    out += "argv[" + std::to_string(i) + "] " + argv[i] + "\n";
  out += "argv[argc] null\n";
  for (const auto& e : kEnv) out += "env " + e + "\n";
  out += "envc " + std::to_string(kEnv.size()) + "\n";
  out += own_auxv ? "AT_PHDR ok\nAT_PHNUM ok\nAT_ENTRY ok\n"
                  : "AT_PHDR WRONG\nAT_PHNUM WRONG\nAT_ENTRY WRONG\n";
  out += "AT_PAGESZ ok\nbss ok\nmalloc ok\natexit handler ran\n";
  return out;
}

const char kPythonScript[] =
    "import sys, hashlib\n"
    "print(sys.argv[1:])\n"
    "print(sum(i * i for i in range(1000)))\n"
    "print(hashlib.sha256(b'hoist').hexdigest()[:16])\n"
    "sys.exit(4)\n";

// The cases of every machine, and those that need the programs of a full
// Debian system and musl (the arm64 test system has glibc and a shell).
std::vector<ProgramCase> program_cases() {
  std::vector<ProgramCase> cases = {
      ProgramCase{
          "StaticPieStatusZero", {kStaticProbe, "0"}, 0, libc_probe_output({kStaticProbe, "0"})},
      ProgramCase{"StaticPieStatus42",
                  {kStaticProbe, "42", "more", "args"},
                  42,
                  libc_probe_output({kStaticProbe, "42", "more", "args"})},
      ProgramCase{"StaticPieNoArguments", {kStaticProbe}, 0, libc_probe_output({kStaticProbe})},
      ProgramCase{"DynamicPieThroughItsInterpreter",
                  {kDynamicProbe, "9", "x"},
                  9,
                  libc_probe_output({kDynamicProbe, "9", "x"})},
      // The dynamic linker run as a program, which then loads the named
      // program itself; its argv[0] becomes that program's path.
      ProgramCase{"LdSoStartsTheDynamicProbe",
                  {kDynamicLinker, kDynamicProbe, "5"},
                  5,
                  libc_probe_output({kDynamicProbe, "5"})},
      ProgramCase{
          "LdSoStartsSh",
          {kDynamicLinker, "/bin/sh", "-c", "echo \"$0 $1 $#\"; echo $((6 * 7)) >&2; exit 3", "zero", "one"},
          3,
          "zero one 1\n"}};
  if (!kFullSystem) return cases;
  const std::vector<ProgramCase> full = {
      ProgramCase{"LdSoStartsLs", {kDynamicLinker, "/usr/bin/ls", "-d", "/"}, 0, "/\n"},
      // ls's own listing is 3: any other descriptor was left open by a
      // loader.
      ProgramCase{"LdSoStartsLsOnItsDescriptors",
                  {kDynamicLinker, "/usr/bin/ls", "/proc/self/fd"},
                  0,
                  "0\n1\n2\n3\n"},
      // musl's dynamic linker finds its own load address through AT_BASE.
      ProgramCase{"MuslDynamicPieThroughItsInterpreter",
                  {kMuslDynamicProbe, "6", "y"},
                  6,
                  libc_probe_output({kMuslDynamicProbe, "6", "y"})},
      ProgramCase{"MuslStaticPie",
                  {kMuslStaticProbe, "7", "z"},
                  7,
                  libc_probe_output({kMuslStaticProbe, "7", "z"})},
      // Run as a command, musl's dynamic linker leaves AT_PHDR, AT_PHNUM
      // and AT_ENTRY describing itself, under a direct start as well.
      ProgramCase{"MuslLdSoStartsTheMuslProbe",
                  {kMuslLdSo, kMuslDynamicProbe, "8"},
                  8,
                  libc_probe_output({kMuslDynamicProbe, "8"}, false)},
      ProgramCase{"LdSoStartsPython",
                  {kDynamicLinker, "/usr/bin/python3", "-c", kPythonScript, "a", "b c"},
                  4,
                  "['a', 'b c']\n332833500\ne7b235014cd5e20c\n"},
      ProgramCase{"LdSoStartsBash",
                  {kDynamicLinker, "/bin/bash", "-c", "echo \"$0 $1 $#\"; x=$((6 * 7)); echo $x >&2; exit 3",
                   "zero", "one"},
                  3,
                  "zero one 1\n"}};
  cases.insert(cases.end(), full.begin(), full.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RealProgram, ::testing::ValuesIn(program_cases()),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) {
                           return std::string(i.param.name);
                         });

// The probes must be loadable at all: within hoist's program-header table,
// and the dynamic one really started through an interpreter.
TEST(RealProgramFiles, ProbesFitAndHaveTheExpectedInterpreter) {
  struct FileCase {
    std::string path;
    bool has_interp;
  };
  std::vector<FileCase> files = {FileCase{kRawProbe, false}, FileCase{kStaticProbe, false},
                                 FileCase{kDynamicProbe, true}, FileCase{kRawInterpProbe, true}};
  if (kFullSystem) {
    files.insert(files.end(), {FileCase{kMuslStaticProbe, false}, FileCase{kMuslDynamicProbe, true},
                               FileCase{kMuslLdSo, false}});
  }
  for (const FileCase& f : files) {
    SCOPED_TRACE(f.path);
    const ElfImage image = read_elf_image(f.path);
    EXPECT_EQ(image.header.e_type, ET_DYN);
    EXPECT_LE(image.header.e_phnum, kMaxPhnum);
    bool interp = false;
    for (const auto& ph : image.phdrs) interp |= ph.p_type == PT_INTERP;
    EXPECT_EQ(interp, f.has_interp);
  }
}

}  // namespace
}  // namespace hoist_test
