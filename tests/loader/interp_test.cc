// Programs that name hoist as their interpreter, started by the kernel, each
// against its twin that names the ordinary dynamic linker (or none): the
// same output and status, the same names in /proc, and one line where the
// kernel's mapping of hoist went over the program.  Set-id and
// capability-bearing starts run as nobody.
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/xattr.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

std::string program(const std::string& name) { return std::string(kProgramsDir) + "/" + name; }

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOIST_PROBE=on"};

RunResult run_with_env(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = kEnv) {
  RunOptions options;
  options.env = env;
  return run(argv, options);
}

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Where the image's last load segment ends: hoist's guard, image and
// reserve are [0, there).
uint64_t image_end(const std::string& image) {
  uint64_t end = 0;
  for (const Elf64_Phdr& ph : read_elf_image(image).phdrs) {
    if (ph.p_type == PT_LOAD) end = std::max(end, page_up(ph.p_vaddr + ph.p_memsz));
  }
  return end;
}

constexpr uint64_t kExecBase = 0x400000;  // where -no-pie programs are linked

// Where the kernel maps a position-independent program that has an
// interpreter, near enough: where it mapped this test, such a program too.
uint64_t dyn_base() { return page_down(getauxval(AT_PHDR)); }

struct TwinCase {
  const char* name;
  std::string hoisted;  // names hoist
  std::string twin;     // the same program as the ordinary linker links it
  std::string image;    // the hoist it names
  bool exec;            // ET_EXEC at kExecBase
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

std::vector<TwinCase> twin_cases() {
  const struct {
    const char* prefix;
    const char* image;
  } images[] = {{"interp", kHoist}, {"interp_phnum64", kHoistPhnum64},
                {"interp_1g", kHoist1G}, {"interp_64g", kHoist64G}};
  std::vector<TwinCase> cases;
  for (const auto& i : images) {
    const std::string p = i.prefix;
    cases.push_back({"", program(p + "_dynamic_probe"), program("dynamic_probe"), i.image, false});
    cases.push_back({"", program(p + "_static_probe"), program("static_probe"), i.image, false});
    cases.push_back({"", program(p + "_exec_probe"), program("exec_probe"), i.image, true});
  }
  cases.push_back(
      {"", program("interp_96t_dynamic_probe"), program("dynamic_probe"), HOIST_TEST_IMAGE_96T, false});
  cases.push_back({"", program("interp_none_static_probe"), program("static_probe"), kHoist, false});
  cases.push_back({"", program("interp_custom_probe"), program("custom_probe"), kHoist, false});
  if (kFullSystem) {
    cases.push_back({"", program("interp_musl_dynamic_probe"), program("musl_dynamic_probe"), kHoist,
                     false});
  }
  for (TwinCase& c : cases) {
    static std::vector<std::string> names;
    names.push_back(c.hoisted.substr(c.hoisted.rfind('/') + 1));
    c.name = names.back().c_str();
  }
  return cases;
}

class Twin : public ::testing::TestWithParam<TwinCase> {};

// The glibc probe checks its auxiliary vector, storage, heap and exit
// handlers; with hoist in front it must print what its twin prints.  A
// program where hoist's image or reserve lies is refused instead.
TEST_P(Twin, StartsAsItsTwinOrIsRefusedWhereHoistLies) {
  const TwinCase& c = GetParam();
  const RunResult direct = run_with_env({c.twin, "7", "x"});
  const RunResult hoisted = run_with_env({c.hoisted, "7", "x"});
  ASSERT_EQ(direct.status, 7) << describe(direct);
  // An image beyond this kernel's user space (a 39-bit arm64 one) cannot be
  // mapped: the kernel ends the exec with SIGSEGV, and hoist never runs.
  const uint64_t on_the_stack = reinterpret_cast<uint64_t>(&direct);
  if (image_end(c.image) > on_the_stack) {
    EXPECT_EQ(hoisted.signal, SIGSEGV) << describe(hoisted);
    EXPECT_EQ(hoisted.err, "");
    return;
  }
  if (image_end(c.image) > (c.exec ? kExecBase : dyn_base())) {
    EXPECT_EQ(hoisted.status, 2) << describe(hoisted);
    EXPECT_EQ(hoisted.out, "");
    EXPECT_EQ(hoisted.err,
              "hoist: " + c.hoisted + ": ELF file has program headers in hoist's image or reserve!\n");
    return;
  }
  EXPECT_EQ(hoisted.status, 7) << describe(hoisted);
  EXPECT_EQ(hoisted.err, direct.err);
  EXPECT_EQ(hoisted.out, replaced(direct.out, c.twin, c.hoisted));
}

INSTANTIATE_TEST_SUITE_P(Interp, Twin, ::testing::ValuesIn(twin_cases()),
                         [](const auto& i) { return std::string(i.param.name); });

// A program already built, patched to name hoist: patchelf rewrites its
// PT_INTERP, and hoist takes the standard dynamic linker it needs.
TEST(InterpPatched, PatchelfSetInterpreterStartsAsTheOriginal) {
  const char* patchelf = "/usr/bin/patchelf";
  if (access(patchelf, X_OK) != 0) GTEST_SKIP() << "no patchelf on this system";
  TempDir dir;
  const std::string original = program("dynamic_probe");
  const std::string patched = dir.file("patched");
  write_file(patched, read_file(original));
  const RunResult p = run({patchelf, "--set-interpreter", kHoist, patched});
  ASSERT_EQ(p.status, 0) << describe(p);
  const RunResult d = run_with_env({original, "5"});
  const RunResult h = run_with_env({patched, "5"});
  ASSERT_EQ(d.status, 5) << describe(d);
  EXPECT_EQ(h.status, 5) << describe(h);
  EXPECT_EQ(h.out, replaced(d.out, original, patched));
}

// The values of the auxiliary-vector lines the raw probe prints, from the
// stack ("auxv") or from /proc/self/auxv ("kernel_auxv"), by type.
std::vector<std::pair<std::string, std::string>> aux_lines(const std::string& out,
                                                           const std::string& key) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t at = 0;
  const std::string start = key + " ";
  while ((at = out.find("\n" + start, at)) != std::string::npos) {
    at += 1 + start.size();
    const size_t space = out.find(' ', at);
    const size_t end = out.find('\n', at);
    lines.emplace_back(out.substr(at, space - at), out.substr(space + 1, end - space - 1));
  }
  return lines;
}

// The lines that begin with prefix, but for the register that hoist's
// branch into the program goes through (arm64's x16), which alone holds
// the entry.
std::string lines_starting(const std::string& out, const std::string& prefix) {
  const std::string branch = kBranchRegister != nullptr ? prefix + kBranchRegister + " " : "";
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0 && (branch.empty() || line.rfind(branch, 0) != 0)) {
      kept += line + "\n";
    }
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return kept;
}

// What the program's own entry (static-pie) or its real interpreter finds:
// the record as the kernel made it, entry registers included; only AT_BASE
// names the real interpreter, which the kernel set to hoist's 0.
TEST(InterpRecord, AsTheKernelMadeItButForTheRealInterpretersBase) {
  const RunResult direct_static = run_with_env({program("raw_probe"), "a"});
  const RunResult hoisted_static = run_with_env({program("interp_raw_static_probe"), "a"});
  ASSERT_EQ(direct_static.status, 0) << describe(direct_static);
  ASSERT_EQ(hoisted_static.status, 0) << describe(hoisted_static);
  EXPECT_EQ(lines_starting(hoisted_static.out, "reg "), lines_starting(direct_static.out, "reg "));
  EXPECT_EQ(aux_lines(hoisted_static.out, "auxv"), aux_lines(hoisted_static.out, "kernel_auxv"));

  const RunResult hoisted = run_with_env({program("interp_raw_probe"), "a"});
  ASSERT_EQ(hoisted.status, 0) << describe(hoisted);
  auto stack = aux_lines(hoisted.out, "auxv");
  auto kernel = aux_lines(hoisted.out, "kernel_auxv");
  ASSERT_EQ(stack.size(), kernel.size());
  for (size_t i = 0; i < stack.size(); ++i) {
    ASSERT_EQ(stack[i].first, kernel[i].first);
    if (stack[i].first == "7") {
      EXPECT_EQ(kernel[i].second, "0x0") << "hoist's own base, as the kernel maps it";
      EXPECT_NE(stack[i].second, "0x0") << "AT_BASE must name the real interpreter";
    } else {
      EXPECT_EQ(stack[i].second, kernel[i].second) << "auxv type " << stack[i].first;
    }
  }
}

// comm, cmdline and /proc/self/exe are the program's, as in a direct start,
// and a re-execution through /proc/self/exe comes back through hoist.
TEST(InterpIdentity, ProcNamesTheProgram) {
  const std::string twin = program("identity_probe");
  const std::string probe = program("interp_identity_probe");
  const RunResult d = run_with_env({twin, "reexec"});
  const RunResult r = run_with_env({probe, "reexec"});
  ASSERT_EQ(d.status, 0) << describe(d);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("comm interp_identity\ncmdline " + probe + "|reexec\nexe " + probe + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out, replaced(replaced(d.out, twin, probe), "comm identity_probe", "comm interp_identity"));
}

// An ET_EXEC file whose headers lie above a 1 GiB reserve and one of whose
// segments lies in it; with its PT_INTERP made PT_NULL the kernel starts it.
ElfSpec exec_in_reserve(bool with_interp) {
  constexpr uint64_t kHigh = 0x50000000;
  const std::string interp = std::string(kHoist1G) + '\0';
  ElfSpec s;
  s.type = ET_EXEC;
  s.entry = kHigh + 0x400;
  s.phdrs = {
      {PT_PHDR, PF_R, 0x40, kHigh + 0x40, 0, 4 * 56, 4 * 56, 8},
      {with_interp ? uint32_t{PT_INTERP} : uint32_t{PT_NULL}, PF_R, 0x200, kHigh + 0x200, 0,
       interp.size(), interp.size(), 1},
      {PT_LOAD, PF_R | PF_W, 0, 0x20000000, 0, 0, 0x1000, 0x1000},
      {PT_LOAD, PF_R | PF_X, 0, kHigh, 0, 0x1000, 0x1000, 0x1000},
  };
  s.blobs = {{0x200, Bytes(interp.begin(), interp.end())}, {0x400, exit_code(0)}};
  s.min_size = 0x1000;
  return s;
}

TEST(InterpRefusal, SegmentUnderHoistsReserveEndsWithOneLine) {
  TempDir dir;
  const std::string direct = dir.file("direct"), hoisted = dir.file("hoisted");
  write_file(direct, build_elf(exec_in_reserve(false)));
  write_file(hoisted, build_elf(exec_in_reserve(true)));
  const RunResult d = run({direct});
  EXPECT_EQ(d.status, 0) << describe(d);
  const RunResult h = run({hoisted});
  EXPECT_EQ(h.status, 2) << describe(h);
  EXPECT_EQ(h.err, "hoist: " + hoisted +
                       ": ELF file has PT_LOAD segment in hoist's image or reserve!  segment=2\n");
}

// A real interpreter that is not there ends with the line of its load.
TEST(InterpRefusal, MissingRealInterpreterEndsWithOneLine) {
  const RunResult r = run_with_env({program("interp_missing_probe")});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hoist: /nonexistent/ld-hoist-test.so: Cannot open ELF file!  errno=2\n");
}

// --- AT_SECURE

void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(127);
}

RunResult run_as_nobody(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = kEnv) {
  RunOptions options;
  options.env = env;
  options.in_child = become_nobody;
  return run(argv, options);
}

// A copy of file in dir, owned by root, set-uid or with a capability; empty
// where the file system keeps no capabilities (a kernel without tmpfs
// extended attributes, as some of the arm64 test kernels).
std::string privileged_copy(const TempDir& dir, const std::string& file, const std::string& name,
                            bool setuid) {
  const std::string copy = dir.file(name);
  write_file(copy, read_file(file), 0755);
  if (setuid) {
    EXPECT_EQ(chmod(copy.c_str(), 04755), 0);
    return copy;
  }
  // cap_sys_rawio=ep, as setcap writes it: revision 2, effective, and the
  // capability permitted.
  const uint32_t data[5] = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 1u << CAP_SYS_RAWIO, 0,
                            0, 0};
  if (setxattr(copy.c_str(), XATTR_NAME_CAPS, data, sizeof data, 0) != 0) {
    EXPECT_EQ(errno, EOPNOTSUPP) << "setxattr";
    return "";
  }
  return copy;
}

// nobody must reach the copies.
void open_to_all(const TempDir& dir) { ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0); }

// Set-id or capability-bearing, hoist would hand its privilege to a program
// of the caller's choosing: it starts none, whatever it is asked.
TEST(InterpSecure, PrivilegedHoistStartsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the privileged copies";
  TempDir dir;
  open_to_all(dir);
  const std::string line =
      "hoist: startup: Refusing to run set-id or with capabilities!  AT_SECURE=1\n";
  for (bool setuid : {true, false}) {
    const std::string hoist = privileged_copy(dir, kHoist, setuid ? "suid" : "cap", setuid);
    if (hoist.empty()) continue;
    const std::vector<std::vector<std::string>> asks = {
        {hoist, program("secure_probe")},
        {hoist, kDynamicLinker, program("secure_probe")},
        {hoist, "--help"},
        {hoist}};
    for (const auto& argv : asks) {
      const RunResult r = run_as_nobody(argv);
      EXPECT_EQ(r.status, 2) << argv.size() << " " << describe(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, line);
    }
  }
}

// A set-id or capability-bearing program that names hoist runs with the
// kernel's credentials and AT_SECURE=1, as its twin does under the ordinary
// linker, and an environment that tries to steer its start is ignored
// alike.
TEST(InterpSecure, PrivilegedProgramRunsAsUnderItsDynamicLinker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the privileged copies";
  TempDir dir;
  open_to_all(dir);
  const std::vector<std::string> steering = {"LD_PRELOAD=" + dir.file("nothing.so"),
                                             "LD_LIBRARY_PATH=" + dir.path, "LD_DEBUG=all",
                                             "GLIBC_TUNABLES=glibc.malloc.check=3"};
  for (bool setuid : {true, false}) {
    const std::string direct = privileged_copy(
        dir, program("secure_probe"), setuid ? "direct_suid" : "direct_cap", setuid);
    const std::string hoisted = privileged_copy(
        dir, program("interp_secure_probe"), setuid ? "hoisted_suid" : "hoisted_cap", setuid);
    if (direct.empty() || hoisted.empty()) continue;
    for (const auto& env : {kEnv, steering}) {
      const RunResult d = run_as_nobody({direct}, env);
      const RunResult h = run_as_nobody({hoisted}, env);
      ASSERT_EQ(d.status, 0) << describe(d);
      EXPECT_NE(d.out.find("AT_SECURE 1\n"), std::string::npos) << d.out;
      EXPECT_EQ(h.status, 0) << describe(h);
      EXPECT_EQ(h.out, d.out);
      EXPECT_EQ(h.err, d.err);
    }
  }
}

}  // namespace
}  // namespace hoist_test
