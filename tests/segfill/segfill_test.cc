// segfill, run as the build runs it: its command line, what it does to
// hoist's link output and to foreign ELF files, and the failures it reports
// when the kernel refuses it something.  Every run checks the whole file
// before and after, so a failure that edits anything is caught.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

// Replaces every "{name}" in text by its value.
std::string substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

RunResult run_segfill(const std::vector<std::string>& operands, const RunOptions& options = {},
                      const std::string& argv0 = kSegfill) {
  std::vector<std::string> argv = {argv0};
  argv.insert(argv.end(), operands.begin(), operands.end());
  RunOptions o = options;
  o.exec_path = kSegfill;
  RunResult r = run(argv, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "") << "segfill wrote to standard output";
  return r;
}

// Where p_filesz of header `index` lies in an ELF file, and its width.
struct Field {
  size_t offset;
  size_t width;
  bool big;
};

Field filesz_field(const Bytes& file, size_t index) {
  const bool is64 = file.at(4) == 2;
  const bool big = file.at(5) == 2;
  auto get = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const size_t byte = big ? at + i : at + width - 1 - i;
      v = (v << 8) | file.at(byte);
    }
    return v;
  };
  const uint64_t phoff = is64 ? get(32, 8) : get(28, 4);
  const uint64_t phentsize = is64 ? get(54, 2) : get(42, 2);
  const size_t at = static_cast<size_t>(phoff + index * phentsize);
  return is64 ? Field{at + 32, 8, big} : Field{at + 16, 4, big};
}

void put(Bytes& file, const Field& f, uint64_t value) {
  for (size_t i = 0; i < f.width; ++i) {
    const size_t byte = f.big ? f.offset + f.width - 1 - i : f.offset + i;
    file.at(byte) = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The file as segfill should leave it after filling header `index`.
Bytes filled(Bytes file, size_t index, uint64_t memsz) {
  put(file, filesz_field(file, index), memsz);
  return file;
}

// Byte offsets at which two files of equal size differ.
std::vector<size_t> differing_offsets(const Bytes& a, const Bytes& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) out.push_back(i);
  }
  return out;
}

// The link output is what the build hands segfill; with nothing reserved it
// is also the delivered image.
std::string copy_of_hoist(const TempDir& dir) {
  const std::string path = dir.file("hoist");
  write_file(path, read_file(kHoistLinked));
  return path;
}

// ---------------------------------------------------------------------------
// The command line, one table: what each operand text does to a copy of the
// hoist image, or what each kind of file gets.

enum class Target { kHoistCopy, kMissing, kDirectory, kText, kEmpty, kArchive };

struct CommandLineCase {
  const char* name;
  Target target;
  std::vector<std::string> operands;  // "{file}" and "{phnum}" are filled in
  int status;
  std::string message;  // the whole of standard error; "{argv0}", "{file}", "{arg}"
  std::optional<size_t> fills;  // the header it fills, when it succeeds
  std::string argv0 = kSegfill;
};

std::vector<CommandLineCase> command_line_cases() {
  // Named once: the line is not error()'s, which would put argv[0] first.
  const std::string usage = "Usage: {argv0} FILENAME SEGMENT_NUMBER\n";
  const std::string past_table = "{argv0}: gelf_getphdr: no program header {arg}: the file has {phnum}\n";
  const std::string out_of_range = "{argv0}: SEGMENT_NUMBER {arg} is out of range\n";
  const std::string not_elf = "{argv0}: {file} is not an ELF file\n";
  return {
      {"NoOperand", Target::kHoistCopy, {}, 1, usage, {}},
      {"OneOperand", Target::kHoistCopy, {"{file}"}, 1, usage, {}},
      {"ThreeOperands", Target::kHoistCopy, {"{file}", "1", "1"}, 1, usage, {}},
      {"UsageNamesArgv0", Target::kHoistCopy, {"{file}"}, 1, usage, {}, "./renamed-tool"},
      {"NegativeIndex", Target::kHoistCopy, {"{file}", "-1"}, 2, past_table, {}},
      {"OnePastTheTable", Target::kHoistCopy, {"{file}", "{phnum}"}, 2, past_table, {}},
      {"IntMax", Target::kHoistCopy, {"{file}", "2147483647"}, 2, past_table, {}},
      // A text that is not the number plainly is named with the number.
      {"PastTheTableFromText", Target::kHoistCopy, {"{file}", "99x"}, 2,
       "{argv0}: gelf_getphdr: no program header 99 (read from \"99x\"): the file has {phnum}\n", {}},
      {"NoDigitsNamesTheText", Target::kHoistCopy, {"{file}", "x"}, 3,
       "{argv0}: Program header 0 (read from \"x\") has nonzero p_filesz\n", {}},
      {"TrailingTextNamesTheText", Target::kHoistCopy, {"{file}", "4abc"}, 3,
       "{argv0}: Program header 4 (read from \"4abc\") is 4, not PT_LOAD\n", {}},
      {"WrapsToTwo", Target::kHoistCopy, {"{file}", "4294967298"}, 1, out_of_range, {}},
      {"WrapsToOne", Target::kHoistCopy, {"{file}", "4294967297"}, 1, out_of_range, {}},
      {"WrapsToZeroFromBelow", Target::kHoistCopy, {"{file}", "-4294967296"}, 1, out_of_range, {}},
      {"IntMaxPlusOne", Target::kHoistCopy, {"{file}", "2147483648"}, 1, out_of_range, {}},
      {"IntMinMinusOne", Target::kHoistCopy, {"{file}", "-2147483649"}, 1, out_of_range, {}},
      {"BeyondLong", Target::kHoistCopy, {"{file}", "99999999999999999999"}, 1, out_of_range, {}},
      {"MissingFile", Target::kMissing, {"{file}", "1"}, 2,
       "{argv0}: Cannot open {file} for read/write: No such file or directory\n", {}},
      {"Directory", Target::kDirectory, {"{file}", "1"}, 2,
       "{argv0}: Cannot open {file} for read/write: Is a directory\n", {}},
      {"NotElf", Target::kText, {"{file}", "1"}, 2, not_elf, {}},
      {"EmptyFile", Target::kEmpty, {"{file}", "0"}, 2, not_elf, {}},
      // libelf opens an archive as one of its kinds, but it has no program
      // headers of its own.
      {"Archive", Target::kArchive, {"{file}", "0"}, 2, not_elf, {}},
      // Only the sole operand is an option; with an index it is a file name.
      {"HelpWithIndexIsAFile", Target::kHoistCopy, {"--help", "2"}, 2,
       "{argv0}: Cannot open --help for read/write: No such file or directory\n", {}},
  };
}

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, StatusMessageAndFile) {
  const CommandLineCase& c = GetParam();
  TempDir dir;
  std::string file;
  switch (c.target) {
    case Target::kHoistCopy: file = copy_of_hoist(dir); break;
    case Target::kMissing: file = dir.file("missing"); break;
    case Target::kDirectory: file = dir.file("subdir"); std::filesystem::create_directory(file); break;
    case Target::kText: file = dir.file("text"); write_file(file, Bytes{'h', 'e', 'l', 'l', 'o', '\n'}); break;
    case Target::kEmpty: file = dir.file("empty"); write_file(file, Bytes{}); break;
    case Target::kArchive: {
      const std::string magic = "!<arch>\n";
      file = dir.file("archive.a");
      write_file(file, Bytes(magic.begin(), magic.end()));
      break;
    }
  }
  const bool regular = c.target != Target::kMissing && c.target != Target::kDirectory;
  const Bytes before = regular ? read_file(file) : Bytes{};
  const std::string phnum = std::to_string(read_elf_image(kHoistLinked).phdrs.size());

  std::vector<std::string> operands;
  for (const std::string& op : c.operands) operands.push_back(substitute(op, {{"file", file}, {"phnum", phnum}}));
  const RunResult r = run_segfill(operands, {}, c.argv0);

  const std::string arg = operands.size() > 1 ? operands[1] : "";
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_EQ(r.err, substitute(c.message, {{"argv0", c.argv0}, {"file", file}, {"arg", arg}, {"phnum", phnum}}));
  if (regular) {
    const Bytes after = read_file(file);
    if (c.fills) {
      const ElfImage image = read_elf_image(kHoistLinked);
      EXPECT_EQ(after, filled(before, *c.fills, image.phdrs.at(*c.fills).p_memsz));
    } else {
      EXPECT_EQ(after, before) << "the file was changed";
    }
  }
  if (c.target == Target::kMissing) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "segfill created it";
  }
}

INSTANTIATE_TEST_SUITE_P(Segfill, CommandLine, ::testing::ValuesIn(command_line_cases()),
                         [](const auto& tp) { return std::string(tp.param.name); });

// SEGMENT_NUMBER as its manual page reads it: blanks and a sign, then the
// digits up to the first other character; a text without digits is 0.
// Each text does to the file exactly what the number it stands for does,
// and its message names the text beside the number.
TEST(SegfillCommandLine, TextSelectsTheHeaderOfTheNumberItStartsWith) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "0"}, {"abc", "0"}, {"2abc", "2"}, {" \t+1x", "1"}};
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE("SEGMENT_NUMBER \"" + text + "\"");
    TempDir dir;
    const std::string by_text = copy_of_hoist(dir);
    const std::string by_number = dir.file("by_number");
    write_file(by_number, read_file(by_text));
    const RunResult t = run_segfill({by_text, text});
    const RunResult n = run_segfill({by_number, number});
    EXPECT_EQ(t.status, n.status) << describe(t);
    std::string err = n.err;
    const std::string header = "Program header " + number;
    if (const size_t at = err.find(header); at != std::string::npos) {
      err.insert(at + header.size(), " (read from \"" + text + "\")");
    }
    EXPECT_EQ(t.err, err);
    EXPECT_EQ(read_file(by_text), read_file(by_number));
  }
}

// --help and --version as the only operand answer on standard output; a
// full standard output is a failure, not a silent success.
TEST(SegfillOptions, HelpAndVersionAnswerOnStandardOutput) {
  const RunResult help = run({kSegfill, "--help"});
  EXPECT_EQ(help.status, 0) << describe(help);
  EXPECT_EQ(help.out.rfind("Usage: segfill FILENAME SEGMENT_NUMBER\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("See segfill(1).\n"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const RunResult version = run({kSegfill, "--version"});
  EXPECT_EQ(version.status, 0) << describe(version);
  EXPECT_EQ(version.out, std::string("segfill ") + kVersion + "\n");
  EXPECT_EQ(version.err, "");

  RunOptions full;
  full.in_child = [] {
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) != 1) _exit(127);
  };
  const RunResult refused = run({kSegfill, "--version"}, full);
  EXPECT_EQ(refused.status, 2) << describe(refused);
  EXPECT_EQ(refused.err, std::string(kSegfill) + ": Cannot write to standard output: No space left on device\n");
}

// ---------------------------------------------------------------------------
// hoist's link output, header by header.

struct HoistHeaderCase {
  int index;
  uint32_t type;  // what the header is in the image; checked first
  int status;
  std::string message;
};

void PrintTo(const HoistHeaderCase& c, std::ostream* os) { *os << "index " << c.index; }

class HoistHeader : public ::testing::TestWithParam<HoistHeaderCase> {};

TEST_P(HoistHeader, RefusedOrAcceptedAsItsTypeAndSizeSay) {
  const HoistHeaderCase& c = GetParam();
  const ElfImage image = read_elf_image(kHoistLinked);
  ASSERT_GT(image.phdrs.size(), static_cast<size_t>(c.index));
  ASSERT_EQ(image.phdrs[static_cast<size_t>(c.index)].p_type, c.type);
  TempDir dir;
  const std::string file = copy_of_hoist(dir);
  const Bytes before = read_file(file);
  const RunResult r = run_segfill({file, std::to_string(c.index)});
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_EQ(r.err, c.message.empty() ? "" : std::string(kSegfill) + ": " + c.message + "\n");
  // Accepted, the reserve header is filled: unchanged when it is empty.
  const size_t index = static_cast<size_t>(c.index);
  EXPECT_EQ(read_file(file), c.status == 0 ? filled(before, index, image.phdrs[index].p_memsz) : before);
}

INSTANTIATE_TEST_SUITE_P(Segfill, HoistHeader,
                         ::testing::Values(
                             HoistHeaderCase{0, PT_LOAD, 3, "Program header 0 has nonzero p_filesz"},
                             HoistHeaderCase{2, PT_LOAD, 0, ""},
                             HoistHeaderCase{3, PT_LOAD, 3, "Program header 3 has nonzero p_filesz"},
                             HoistHeaderCase{4, PT_NOTE, 3, "Program header 4 is 4, not PT_LOAD"},
                             HoistHeaderCase{5, PT_GNU_STACK, 3,
                                             "Program header 5 is 1685382481, not PT_LOAD"}),
                         [](const auto& tp) { return "Index" + std::to_string(tp.param.index); });

TEST(SegfillHoist, BssHeaderIsFilledInItsEightBytesAndThenRefused) {
  const ElfImage image = read_elf_image(kHoistLinked);
  ASSERT_GE(image.phdrs.size(), 2u);
  const Elf64_Phdr bss = image.phdrs[1];
  ASSERT_EQ(bss.p_type, PT_LOAD);
  ASSERT_EQ(bss.p_filesz, 0u);
  ASSERT_NE(bss.p_memsz, 0u);

  TempDir dir;
  const std::string file = copy_of_hoist(dir);
  const Bytes before = read_file(file);
  const RunResult first = run_segfill({file, "1"});
  EXPECT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(first.err, "");
  const Bytes after = read_file(file);
  ASSERT_EQ(after.size(), before.size());
  const size_t field = image.header.e_phoff + 1 * image.header.e_phentsize + offsetof(Elf64_Phdr, p_filesz);
  for (size_t at : differing_offsets(before, after)) {
    EXPECT_TRUE(at >= field && at < field + 8) << "byte " << at << " changed outside header 1's p_filesz";
  }
  const ElfImage edited = read_elf_image(file);
  EXPECT_EQ(edited.phdrs[1].p_filesz, bss.p_memsz);
  Elf64_Phdr expected = bss;
  expected.p_filesz = bss.p_memsz;
  EXPECT_EQ(0, memcmp(&edited.phdrs[1], &expected, sizeof expected));

  const RunResult second = run_segfill({file, "1"});
  EXPECT_EQ(second.status, 3) << describe(second);
  EXPECT_EQ(second.err, std::string(kSegfill) + ": Program header 1 has nonzero p_filesz\n");
  EXPECT_EQ(read_file(file), after);
}

// Bytes that no section covers, after the section-header table, are part
// of the file as much as any other: filling a header keeps them.
TEST(SegfillHoist, BytesPastTheSectionTableSurvive) {
  const ElfImage image = read_elf_image(kHoistLinked);
  ASSERT_GE(image.phdrs.size(), 3u);
  const Bytes trailer = {'t', 'r', 'a', 'i', 'l', 'e', 'r', 0, 0xff};
  for (size_t index : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE("index " + std::to_string(index));
    TempDir dir;
    const std::string file = dir.file("hoist");
    Bytes before = image.bytes;
    before.insert(before.end(), trailer.begin(), trailer.end());
    write_file(file, before);
    const RunResult r = run_segfill({file, std::to_string(index)});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(file), filled(before, index, image.phdrs[index].p_memsz));
  }
}

TEST(SegfillHoist, ReserveHeaderCanBeFilledAgainOnlyWhenEmpty) {
  // With p_memsz 0 the filled header reads as it did, so the build may redo
  // the step on its own output; a reserve that covers a range is filled
  // once.
  for (const std::string& linked : {std::string(kHoistLinked), std::string(kHoist1G) + ".linked"}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    const std::string file = dir.file("hoist");
    write_file(file, read_file(linked));
    const uint64_t memsz = read_elf_image(file).phdrs.at(2).p_memsz;
    const RunResult first = run_segfill({file, "2"});
    EXPECT_EQ(first.status, 0) << describe(first);
    const Bytes after = read_file(file);
    const RunResult second = run_segfill({file, "2"});
    EXPECT_EQ(second.status, memsz == 0 ? 0 : 3) << describe(second);
    EXPECT_EQ(second.err, memsz == 0 ? "" : std::string(kSegfill) + ": Program header 2 has nonzero p_filesz\n");
    EXPECT_EQ(read_file(file), after);
    EXPECT_EQ(read_elf_image(file).phdrs.at(2).p_filesz, memsz);
  }
}

// ---------------------------------------------------------------------------
// Foreign files: every class and byte order, written field by field.  The
// value filled in has four distinct bytes, so a wrong width or order shows.

struct FormatCase {
  const char* name;
  uint8_t elf_class;
  uint8_t data;
};

constexpr uint64_t kForeignMemsz = 0x1a2b3c4d;

ElfSpec foreign_file(uint8_t elf_class, uint8_t data) {
  ElfSpec s;
  s.elf_class = elf_class;
  s.data = data;
  s.type = 2;
  s.machine = elf_class == 1 ? 3 : 62;
  s.phdrs = {
      PhdrSpec{PT_LOAD, 5, 0, 0x10000, 0x10000, 0x200, 0x200, 0x1000},
      PhdrSpec{PT_LOAD, 6, 0x1000, 0x21000, 0x21000, 0, kForeignMemsz, 0x1000},
      PhdrSpec{PT_GNU_STACK, 6, 0, 0, 0, 0, 0, 16},
  };
  s.min_size = 0x1100;
  return s;
}

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ForeignFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ForeignFormat, FillsTheFieldInItsOwnWidthAndOrder) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const std::string file = dir.file("foreign");
  const Bytes before = build_elf(foreign_file(c.elf_class, c.data));
  write_file(file, before, 0644);

  const RunResult r = run_segfill({file, "1"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const Bytes after = read_file(file);
  EXPECT_EQ(after.size(), before.size()) << "segfill cut the segment contents off the file";
  const Field f = filesz_field(before, 1);
  std::vector<size_t> expected_changes;
  for (size_t i = 0; i < 4; ++i) expected_changes.push_back(f.big ? f.offset + f.width - 1 - i : f.offset + i);
  std::sort(expected_changes.begin(), expected_changes.end());
  EXPECT_EQ(differing_offsets(before, after), expected_changes);
}

TEST_P(ForeignFormat, RefusesAsForItsOwnImage) {
  const FormatCase& c = GetParam();
  struct Refusal {
    const char* index;
    int status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"0", 3, "Program header 0 has nonzero p_filesz"},
      {"2", 3, "Program header 2 is 1685382481, not PT_LOAD"},
      {"3", 2, "gelf_getphdr: no program header 3: the file has 3"},
  };
  TempDir dir;
  const std::string file = dir.file("foreign");
  const Bytes before = build_elf(foreign_file(c.elf_class, c.data));
  write_file(file, before, 0644);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(std::string("index ") + refusal.index);
    const RunResult r = run_segfill({file, refusal.index});
    EXPECT_EQ(r.status, refusal.status) << describe(r);
    EXPECT_EQ(r.err, std::string(kSegfill) + ": " + refusal.message + "\n");
    EXPECT_EQ(read_file(file), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Segfill, ForeignFormat,
                         ::testing::Values(FormatCase{"Elf32Little", 1, 1}, FormatCase{"Elf32Big", 1, 2},
                                           FormatCase{"Elf64Big", 2, 2}, FormatCase{"Elf64Little", 2, 1}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// The kernel refuses one call; the step that makes it reports the failure and
// the file is left as it was.

struct KernelFaultCase {
  const char* name;
  std::vector<SeccompRule> rules;
  int status;
  std::string message;  // "{file}" is filled in
};

SeccompRule fail_call(int syscall_nr, int error_number, std::vector<ArgCondition> args) {
  SeccompRule rule{syscall_nr, error_number, std::move(args), std::nullopt};
  return rule;
}

ArgCondition arg_equals(int arg, uint64_t value, uint64_t mask = ~uint64_t{0}) {
  return ArgCondition{ArgCondition::kEq, arg, value, mask};
}

std::vector<KernelFaultCase> kernel_fault_cases() {
  const ArgCondition read_write = arg_equals(2, O_RDWR, O_ACCMODE);
  return {
      // Root passes permission checks, so the refusal comes from the filter.
      {"OpenNotPermitted", {fail_call(SYS_openat, EACCES, {read_write})}, 2,
       "Cannot open {file} for read/write: Permission denied"},
      {"OpenReadOnlyFileSystem", {fail_call(SYS_openat, EROFS, {read_write})}, 2,
       "Cannot open {file} for read/write: Read-only file system"},
      // The ELF header: 64 bytes at offset 0 of the file.
      {"HeaderReadFails", {fail_call(SYS_pread64, EIO, {arg_equals(2, 64), arg_equals(3, 0)})}, 2,
       "elf_begin: invalid file descriptor"},
      {"WriteBackFails", {fail_call(SYS_pwrite64, EIO, {})}, 2, "elf_update: cannot write data to file"},
  };
}

TEST(SegfillKernelFault, EachStepReportsItsFailureAndLeavesTheFile) {
  for (const KernelFaultCase& c : kernel_fault_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = copy_of_hoist(dir);
    const Bytes before = read_file(file);
    const std::vector<SeccompRule> rules = c.rules;
    RunOptions options;
    options.in_child = [rules] { install_seccomp(rules); };
    const RunResult r = run_segfill({file, "1"}, options);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.err, std::string(kSegfill) + ": " + substitute(c.message, {{"file", file}}) + "\n");
    EXPECT_EQ(read_file(file), before);
  }
}

}  // namespace
}  // namespace hoist_test
