// The mappings a program finds when hoist hands it over, read from
// /proc/PID/maps at the program's first system call, must be those of the
// plain sequence: the span mapping, then every later segment mapped anew with
// MAP_FIXED (an empty one not at all, its page part of the hole), holes made
// inaccessible, bss pages mapped anonymous and the tail of a writable last
// file page cleared.  This is checked against that sequence carried out in a
// child of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

const uint64_t kPage = page_size();

// One line of /proc/PID/maps inside a file's span, relative to the span's
// start: file-backed lines of the file carry their offset, anonymous lines
// none.
struct Line {
  uint64_t start, end;
  std::string perms;
  bool file;
  uint64_t offset;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << std::hex << "+0x" << l.start << "-+0x" << l.end << " " << l.perms;
  if (l.file) *os << " file at 0x" << l.offset;
  *os << std::dec;
}

std::string to_string(const std::vector<Line>& lines) {
  std::ostringstream s;
  for (const Line& l : lines) {
    s << "  ";
    PrintTo(l, &s);
    s << "\n";
  }
  return s.str();
}

struct Span {
  uint64_t vaddr;   // first load segment's page
  uint64_t length;  // to the last one's end, page-rounded
  uint64_t offset;  // the first load segment's file page
};

Span span_of(const ElfImage& image) {
  const Elf64_Phdr* first = nullptr;
  const Elf64_Phdr* last = nullptr;
  for (const Elf64_Phdr& ph : image.phdrs) {
    if (ph.p_type != PT_LOAD) continue;
    if (first == nullptr) first = &ph;
    last = &ph;
  }
  if (first == nullptr) throw std::runtime_error("no PT_LOAD");
  const uint64_t vaddr = page_down(first->p_vaddr);
  return {vaddr, page_up(last->p_vaddr + last->p_memsz) - vaddr, page_down(first->p_offset)};
}

// The lines of maps text that lie in [base, base + length), cut to it; the
// file is told by its inode.
std::vector<Line> lines_in(const std::string& maps, uint64_t base, uint64_t length, ino_t inode) {
  std::vector<Line> out;
  std::istringstream in(maps);
  for (std::string text; std::getline(in, text);) {
    unsigned long long start, end, offset, ino;
    char perms[8];
    unsigned major, minor;
    if (std::sscanf(text.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset,
                    &major, &minor, &ino) != 7) {
      continue;
    }
    if (end <= base || start >= base + length) continue;
    const uint64_t from = std::max<uint64_t>(start, base);
    const uint64_t to = std::min<uint64_t>(end, base + length);
    const bool file = ino == inode;
    out.push_back(Line{from - base, to - base, perms, file, file ? offset + (from - start) : 0});
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts hoist with argv under ptrace and returns /proc/PID/maps as it is
// when the first system call from outside hoist's text is entered: the
// program's first, before it has changed anything.  Empty, with *why set,
// when the process stopped otherwise first.
std::string maps_at_programs_first_call(const std::vector<std::string>& argv, std::string* why) {
  const auto [text_begin, text_end] = hoist_text();
  std::vector<std::string> args = {kHoist};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(c_args[0], c_args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  std::string maps;
  while (maps.empty()) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
      *why = "the process ended before the program's first system call";
      break;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      *why = "signal " + std::to_string(WSTOPSIG(status)) + " before the program's first call";
      break;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    if (info.instruction_pointer >= text_begin && info.instruction_pointer < text_end) continue;
    maps = read_text("/proc/" + std::to_string(pid) + "/maps");
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return maps;
}

int prot_of(uint32_t flags) {
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) |
         ((flags & PF_X) ? PROT_EXEC : 0);
}

// The plain sequence for one file at base (link address span.vaddr), in
// this process; exits with 1 when a call fails.
void map_plainly(const std::string& path, const ElfImage& image, const Span& span, uint64_t base) {
  const int fd = open(path.c_str(), O_RDONLY);
  const uint64_t bias = base - span.vaddr;
  const auto fixed = [](uint64_t at, uint64_t length, int prot, int flags, int file,
                        uint64_t offset) {
    void* got = mmap(reinterpret_cast<void*>(at), length, prot, flags | MAP_PRIVATE | MAP_FIXED,
                     file, static_cast<off_t>(offset));
    if (got != reinterpret_cast<void*>(at)) _exit(1);
  };
  bool first = true;
  uint64_t previous_end = 0;
  for (const Elf64_Phdr& ph : image.phdrs) {
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = bias + ph.p_vaddr;
    const uint64_t end = start + ph.p_memsz;
    const bool all_bss = ph.p_filesz == 0 && ph.p_memsz > 0;
    if (first) {
      fixed(base, span.length, prot_of(ph.p_flags), 0, fd, span.offset);
    } else {
      const uint64_t hole_end = ph.p_memsz == 0 ? page_up(start) : page_down(start);
      if (page_up(previous_end) < hole_end) {
        if (mprotect(reinterpret_cast<void*>(page_up(previous_end)), hole_end - page_up(previous_end),
                     PROT_NONE) != 0) {
          _exit(1);
        }
      }
      if (ph.p_memsz != 0 && !all_bss) {
        fixed(page_down(start), page_up(end) - page_down(start), prot_of(ph.p_flags), 0, fd, page_down(ph.p_offset));
      }
    }
    previous_end = end;
    first = false;
    if (ph.p_memsz <= ph.p_filesz) continue;
    const uint64_t file_end = start + ph.p_filesz;
    const uint64_t file_page_end = all_bss ? page_down(start) : page_up(file_end);
    if (file_page_end < page_up(end)) {
      fixed(file_page_end, page_up(end) - file_page_end, prot_of(ph.p_flags), MAP_ANONYMOUS, -1, 0);
    }
    if (file_end < file_page_end && (ph.p_flags & PF_W) != 0) {
      memset(reinterpret_cast<void*>(file_end), 0, file_page_end - file_end);
    }
  }
  close(fd);
}

// What the plain sequence leaves in the span of the file at path, mapped in
// a child of the test inside an inaccessible frame of its own, so that no
// neighbour of the test's merges with it.
std::vector<Line> plain_lines(const std::string& path, ino_t inode) {
  const ElfImage image = read_elf_image(path);
  const Span span = span_of(image);
  const RunResult r = run_in_child([&] {
    void* frame = mmap(nullptr, span.length + 2 * kPage, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (frame == MAP_FAILED) _exit(1);
    const uint64_t base = reinterpret_cast<uint64_t>(frame) + kPage;
    map_plainly(path, image, span, base);
    std::ostringstream s;
    s << std::hex << base << "\n" << read_text("/proc/self/maps");
    std::fputs(s.str().c_str(), stdout);
    std::fflush(stdout);
  });
  EXPECT_EQ(r.status, 0) << describe(r);
  std::istringstream out(r.out);
  uint64_t base = 0;
  out >> std::hex >> base;
  return lines_in(r.out.substr(r.out.find('\n') + 1), base, span.length, inode);
}

// Headers (R), code kept in place (R+X), a hole, read-only data kept as the
// span mapping maps it, data mapped anew (its offset lies elsewhere) with
// bss, a hole, and data kept in place with bss: every kind of step.
// Laid out in the running kernel's pages.
Bytes every_step_program() {
  const uint64_t p = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ElfSpec s;
  s.entry = p;
  s.phdrs = {PhdrSpec{1, PF_R, 0, 0, 0, 0x200, 0x200, p},
             PhdrSpec{1, PF_R | PF_X, p, p, 0, 0x20, 0x20, p},
             PhdrSpec{1, PF_R, 3 * p, 3 * p, 0, 0x10, 0x10, p},
             PhdrSpec{1, PF_R | PF_W, 4 * p, 5 * p, 0, 0x100, 3 * p, p},
             PhdrSpec{1, PF_R | PF_W, 9 * p, 9 * p, 0, 0x10, p + p / 2, p}};
  s.blobs.emplace_back(p, exit_code(0));
  s.min_size = 10 * p;
  return build_elf(s);
}

struct MapsCase {
  const char* name;
  std::vector<std::string> argv;  // PROGRAM and its arguments, as hoist gets them
  Bytes (*build)() = nullptr;     // PROGRAM is written from this when given
};

void PrintTo(const MapsCase& c, std::ostream* os) { *os << c.name; }

class ProgramMaps : public ::testing::TestWithParam<MapsCase> {};

TEST_P(ProgramMaps, AsThePlainSequenceLeavesThem) {
  const MapsCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> argv = c.argv;
  if (c.build != nullptr) {
    argv = {dir.file("program")};
    write_file(argv[0], c.build(), 0755);
  }
  const std::string& program = argv[0];
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0) << program;
  const Span span = span_of(read_elf_image(program));

  std::string why;
  const std::string maps = maps_at_programs_first_call(argv, &why);
  ASSERT_FALSE(maps.empty()) << why;
  // The span starts where the span mapping does: the file's line at the first load
  // segment's file page.
  uint64_t base = 0;
  for (const Line& l : lines_in(maps, 0, ~uint64_t{0} >> 1, st.st_ino)) {
    if (l.file && l.offset == span.offset) {
      base = l.start;
      break;
    }
  }
  ASSERT_NE(base, 0u) << maps;
  const std::vector<Line> seen = lines_in(maps, base, span.length, st.st_ino);
  const std::vector<Line> expected = plain_lines(program, st.st_ino);
  EXPECT_EQ(seen, expected) << "under hoist:\n"
                            << to_string(seen) << "plain sequence:\n"
                            << to_string(expected) << "maps:\n"
                            << maps;
}

const std::string kPrograms = kProgramsDir;

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramMaps,
    ::testing::Values(MapsCase{"MinimalFourSegments", {kPrograms + "/raw_probe_separate"}},
                      MapsCase{"MinimalTwoSegments", {kPrograms + "/raw_probe"}},
                      MapsCase{"GlibcStaticPie", {kPrograms + "/static_probe"}},
                      MapsCase{"LdSoAsProgram",
                               {kDynamicLinker, kPrograms + "/dynamic_probe"}},
                      MapsCase{"EveryKindOfStep", {}, every_step_program}),
    [](const ::testing::TestParamInfo<MapsCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hoist_test
