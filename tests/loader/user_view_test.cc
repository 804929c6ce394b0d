// What a user meets when starting programs with hoist: the two operands it
// answers itself, how PROGRAM is found, how the process is named, what
// re-executing through /proc/self/exe does, and how hoist's failures are
// told apart from those of the dynamic linker route.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

const std::string kIdentityProbe = std::string(kProgramsDir) + "/identity_probe";
const std::string kRawProbe = std::string(kProgramsDir) + "/raw_probe";

// Runs argv with the given directory as the working directory.
RunResult run_in(const std::string& dir, const std::vector<std::string>& argv) {
  RunOptions options;
  options.in_child = [dir] {
    if (chdir(dir.c_str()) != 0) _exit(127);
  };
  return run(argv, options);
}

TEST(Operands, HelpAndVersionAloneAreAnsweredOnStandardOutput) {
  const RunResult help = run({kHoist, "--help"});
  EXPECT_EQ(help.status, 0) << describe(help);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: hoist PROGRAM ARGS...\n", 0), 0u) << help.out;
  // The capacity of this build's table, not a fixed number.
  EXPECT_NE(help.out.find("at most " + std::to_string(kMaxPhnum) + " program headers"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.back(), '\n');

  // Scripts start through their interpreter, not as PROGRAM of the linker.
  EXPECT_NE(help.out.find("\n  hoist " + std::string(kDynamicLinker) + " /bin/sh SCRIPT ARGS...\n"),
            std::string::npos)
      << help.out;
  for (const char* tmpl : {"\n--r_debug=0xXXXXXXXXXXXXXXXX ", "\n--reserved_at_zero=0xXXXXXXXXXXXXXXXX "}) {
    EXPECT_NE(help.out.find(tmpl), std::string::npos) << help.out;
  }
}

// An image that reserves a range says which in its help, read from its own
// top; one that reserves nothing says nothing of it.
TEST(Operands, HelpSaysWhatTheImageReserves) {
  struct Case {
    const char* image;
    uint64_t reserve_top;
  };
  const Case cases[] = {
      {kHoistPhnum64, kReserveTop},
      {kHoist1G, 0x40000000},
      {kHoist64G, 0x1000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    char says[96];
    snprintf(says, sizeof says, "This image keeps [0, 0x%016llx) reserved at address zero.\n",
             static_cast<unsigned long long>(c.reserve_top));
    const RunResult help = run({c.image, "--help"});
    EXPECT_EQ(help.status, 0) << describe(help);
    if (c.reserve_top == 0) {
      EXPECT_EQ(help.out.find("This image keeps"), std::string::npos) << help.out;
    } else {
      EXPECT_NE(help.out.find(says), std::string::npos) << help.out;
    }
    EXPECT_EQ(help.out.substr(help.out.size() - 14), "See hoist(1).\n") << help.out;
  }
}

// --version names the build: a report says which table and which reserve
// the hoist had, for each image a build makes.
TEST(Operands, VersionTellsTheImagesApart) {
  struct Case {
    const char* image;
    int max_phnum;
    uint64_t reserve_top;
  };
  const Case cases[] = {
      {kHoist, kMaxPhnum, kReserveTop},
      {kHoistPhnum64, 64, kReserveTop},
      {kHoist1G, 64, 0x40000000},
      {kHoist64G, 64, 0x1000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    char top[32];
    snprintf(top, sizeof top, "0x%016llx", static_cast<unsigned long long>(c.reserve_top));
    const RunResult version = run({c.image, "--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, std::string("hoist ") + kVersion + " max_phnum=" +
                               std::to_string(c.max_phnum) + " reserve_top=" + top + "\n");
  }
}

// Anything but the sole operand --help or --version is a PROGRAM path.
TEST(Operands, OtherSpellingsAndPositionsAreProgramPaths) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--help", "x"}, "hoist: --help: Cannot open ELF file!  errno=2\n"},
      {{"--version", "--help"}, "hoist: --version: Cannot open ELF file!  errno=2\n"},
      {{"--help", "--version"}, "hoist: --help: Cannot open ELF file!  errno=2\n"},
      {{"-h"}, "hoist: -h: Cannot open ELF file!  errno=2\n"},
      {{"--help="}, "hoist: --help=: Cannot open ELF file!  errno=2\n"},
      {{"--HELP"}, "hoist: --HELP: Cannot open ELF file!  errno=2\n"},
      {{"./--help"}, "hoist: ./--help: Cannot open ELF file!  errno=2\n"},
  };
  TempDir empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {kHoist};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_in(empty.path, argv);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A program really named --help is started by any other spelling of its
// path, and as the first of several operands.
TEST(Operands, AProgramNamedHelpIsStartedByItsPath) {
  TempDir dir;
  write_file(dir.file("--help"), read_file(kRawProbe));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"./--help"}, {dir.file("--help")}, {"--help", "one"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = {kHoist};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_in(dir.path, argv);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("argv " + args[0] + "\n"), std::string::npos) << r.out;
  }
}

// A write that stops short (a file size limit, here) is a failure too, with
// errno 0, never status 0 with a truncated answer.
TEST(Operands, AnAnswerWrittenShortIsAFailure) {
  TempDir dir;
  const std::string out = dir.file("out");
  for (const char* operand : {"--help", "--version"}) {
    SCOPED_TRACE(operand);
    RunOptions options;
    options.in_child = [out] {
      const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const rlimit limit{16, 16};
      if (file < 0 || dup2(file, 1) != 1 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
          setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(127);
      }
    };
    const RunResult r = run({kHoist, operand}, options);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, std::string("hoist: ") + operand +
                         ": Failed to write to standard output!  errno=0\n");
    EXPECT_EQ(read_file(out).size(), 16u);
  }
}

TEST(Operands, AnAnswerThatCannotBeWrittenIsAFailure) {
  for (const char* operand : {"--help", "--version"}) {
    SCOPED_TRACE(operand);
    RunOptions options;
    options.in_child = [] {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) != 1) _exit(127);
    };
    const RunResult r = run({kHoist, operand}, options);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, std::string("hoist: ") + operand +
                         ": Failed to write to standard output!  errno=28\n");
  }
}

// PROGRAM is opened as given: a bare name is relative to the working
// directory, never looked up in PATH, and a script is not an ELF file.
TEST(ProgramPath, IsNotLookedUpInPathAndScriptsAreRefused) {
  TempDir dir;
  // Longer than an ELF header, as scripts are; a shorter file is refused
  // as a short read of the header instead.
  const std::string text =
      "#!/bin/sh\n# A shell script, which hoist does not start itself.\necho hi\n";
  write_file(dir.file("script.sh"), Bytes(text.begin(), text.end()));

  const RunResult bare = run_in(dir.path, {kHoist, "ls"});
  EXPECT_EQ(bare.status, 2) << describe(bare);
  EXPECT_EQ(bare.err, "hoist: ls: Cannot open ELF file!  errno=2\n");

  const RunResult refused = run_in(dir.path, {kHoist, "./script.sh"});
  EXPECT_EQ(refused.status, 2) << describe(refused);
  EXPECT_EQ(refused.err, "hoist: ./script.sh: File has no valid ELF header!\n");

  const RunResult through_shell = run_in(dir.path, {kHoist, kDynamicLinker, "/bin/sh", "./script.sh"});
  EXPECT_EQ(through_shell.status, 0) << describe(through_shell);
  EXPECT_EQ(through_shell.out, "hi\n");
}

struct Identity {
  std::string comm, cmdline, exe;
};

Identity identity_of(const std::string& out) {
  Identity id;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "comm") id.comm = value;
    if (key == "cmdline") id.cmdline = value;
    if (key == "exe") id.exe = value;
  }
  return id;
}

// The name ps and pgrep -x go by and the argument strings they show are the
// program's, as on a direct start (records_test.cc compares the rest);
// /proc/self/exe stays hoist.
TEST(ProcessName, IsTheProgramsWhileExeIsHoist) {
  const RunResult direct = run({kIdentityProbe, "one"});
  ASSERT_EQ(direct.status, 0) << describe(direct);
  const Identity d = identity_of(direct.out);
  EXPECT_EQ(d.comm, "identity_probe");
  EXPECT_EQ(d.cmdline, kIdentityProbe + "|one");
  EXPECT_EQ(d.exe, kIdentityProbe);

  const RunResult r = run({kHoist, kIdentityProbe, "one"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const Identity h = identity_of(r.out);
  EXPECT_EQ(h.comm, d.comm);
  EXPECT_EQ(h.cmdline, d.cmdline);
  EXPECT_EQ(h.exe, kHoist);
  EXPECT_NE(r.out.find("argv[0] " + kIdentityProbe + "\nargv[1] one\n"), std::string::npos);
}

// /proc/self/exe is hoist: re-executing it with the program's own argv
// makes hoist take the program's first argument for PROGRAM.  Putting the
// program's path in front keeps it under hoist.
TEST(ReExec, ThroughProcSelfExeStartsHoistWithTheProgramsArguments) {
  const RunResult direct = run({kIdentityProbe, "reexec"});
  EXPECT_EQ(direct.status, 0) << describe(direct);
  EXPECT_NE(direct.out.find("argv[1] again\n"), std::string::npos) << direct.out;

  const RunResult hoisted = run({kHoist, kIdentityProbe, "reexec"});
  EXPECT_EQ(hoisted.status, 2) << describe(hoisted);
  EXPECT_EQ(hoisted.err, "hoist: again: Cannot open ELF file!  errno=2\n");

  const RunResult named = run({kHoist, kIdentityProbe, "reexec-named"});
  EXPECT_EQ(named.status, 0) << describe(named);
  const size_t second_start = named.out.find("\ncomm ");
  ASSERT_NE(second_start, std::string::npos) << named.out;
  const std::string second = named.out.substr(second_start + 1);
  // Named after PROGRAM again, not after the path the kernel executed.
  EXPECT_EQ(identity_of(second).comm, "identity_probe");
  EXPECT_EQ(identity_of(second).exe, kHoist);
  EXPECT_NE(second.find("argv[0] " + kIdentityProbe + "\nargv[1] again\n"), std::string::npos)
      << second;
}

// A wrapper cannot go by the status alone: programs use 2 as well, and the
// dynamic linker route fails with 127.  hoist's own failure is the one that
// prints nothing but a single line beginning "hoist: ".
TEST(FailureStatus, HoistsOwnFailureIsTheSingleHoistLine) {
  TempDir dir;
  const RunResult own = run_in(dir.path, {kHoist, "./missing"});
  EXPECT_EQ(own.status, 2);
  EXPECT_EQ(own.out, "");
  EXPECT_EQ(own.err, "hoist: ./missing: Cannot open ELF file!  errno=2\n");

  const RunResult through_ldso = run_in(dir.path, {kHoist, kDynamicLinker, "./missing"});
  EXPECT_EQ(through_ldso.status, 127) << describe(through_ldso);
  EXPECT_EQ(through_ldso.err.rfind("hoist: ", 0), std::string::npos) << through_ldso.err;
  EXPECT_NE(through_ldso.err.find("./missing"), std::string::npos) << through_ldso.err;

  const RunResult program_two =
      run_in(dir.path, {kHoist, kDynamicLinker, "/bin/sh", "-c", "echo 'not hoist' >&2; exit 2"});
  EXPECT_EQ(program_two.status, 2) << describe(program_two);
  EXPECT_EQ(program_two.err, "not hoist\n");
}

}  // namespace
}  // namespace hoist_test
