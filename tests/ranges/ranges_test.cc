// Ranges that hoist-reserve adds to an installed image: what the tool
// refuses and writes, what the kernel makes of the image it wrote on every
// route and under each of its layouts, and what hoist.h tells the program
// and a launcher.  The probe (tests/programs/ranges_probe.c) prints its
// maps and hoist.h's view of the ranges.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "helpers.h"
#include "hoist.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

struct Range {
  uint64_t start;
  uint64_t end;
};

std::string text_of(const Range& r) { return hex(r.start) + "-" + hex(r.end); }

// The ranges of the stamped image every route below starts: low, a small
// window below 2 GiB, and 1 TiB high up; given out of order.
const std::vector<Range> kThree = {
    {0x7ffe0000, 0x7fff0000}, {0x10000000, 0x70000000}, {0x200000000000, 0x210000000000}};
// For an image with 1 GiB reserved at zero: above its _r_debug page.
const std::vector<Range> kTwoAboveOneGiB = {{0x80000000, 0xc0000000},
                                            {0x200000000000, 0x210000000000}};

// hoist-reserve's command line for ranges, checked against a 47-bit user
// space, which x86-64 guarantees and both arm64 kernels of the tests give.
std::vector<std::string> stamp_command(const std::string& input, const std::string& output,
                                       const std::vector<Range>& ranges) {
  std::vector<std::string> argv = {kHoistReserve, "--va-bits", "47"};
  for (const Range& r : ranges) {
    argv.push_back("--range");
    argv.push_back(text_of(r));
  }
  argv.insert(argv.end(), {"-o", output, input});
  return argv;
}

std::string stamp(const TempDir& dir, const std::string& input, const std::vector<Range>& ranges,
                  const std::string& name = "stamped") {
  const std::string output = dir.file(name);
  const RunResult r = run(stamp_command(input, output, ranges));
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");
  return output;
}

// ---------------------------------------------------------------------------
// What the tool refuses: one line each, and no output file.

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // before -o OUTPUT IMAGE
  std::string line;               // the start of the one line, after "hoist-reserve: "
  int status = 3;
  bool from_stamped = false;      // IMAGE is itself a stamped image
  std::string image = kHoist;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> refusal_cases() {
  std::vector<std::string> nine;
  for (uint64_t i = 0; i < 9; ++i) {
    nine.insert(nine.end(), {"--range", text_of({(i + 1) << 28, ((i + 1) << 28) + 0x10000000})});
  }
  std::vector<std::string> eight(nine.begin(), nine.end() - 2);
  return {
      {"OverlapEachOther",
       {"--range", "0x10000000-0x20000000", "--range", "0x1f000000-0x30000000"},
       "range 0x1f000000-0x30000000 overlaps range 0x10000000-0x20000000"},
      {"OverlapHoistsImage", {"--range", "0x200000-0x10000000"},
       "range 0x200000-0x10000000 overlaps hoist's image [0x10000, "},
      {"OverlapTheReserveAtZero", {"--range", "0x20000000-0x30000000"},
       "range 0x20000000-0x30000000 overlaps hoist's image [0x10000, 0x", 3, false, kHoist1G},
      {"NotOnTheLargestPage", {"--range", "0x10000000-0x10000800"},
       "range 0x10000000-0x10000800 is not aligned to "},
      {"BeyondTheDefaultUserSpace", {"--range", "0x800000000000-0x800000010000"},
       "range 0x800000000000-0x800000010000 lies beyond the "},
      {"BeyondANamedUserSpace", {"--va-bits", "40", "--range", "0x20000000000-0x20000010000"},
       "range 0x20000000000-0x20000010000 lies beyond the 40-bit user space of "},
      {"TheStacksRoom", {"--va-bits", "47", "--range", "0x7fffff000000-0x7fffff010000"},
       "range 0x7fffff000000-0x7fffff010000 leaves the stack less room than it needs"},
      {"MoreThanEight", nine, "9 ranges are more than the 8 this image has room for"},
      {"MoreThanSevenBesideTheReserve", eight,
       "8 ranges are more than the 7 this image has room for", 3, false, kHoist1G},
      {"Empty", {"--range", "0x20000000-0x20000000"}, "range 0x20000000-0x20000000 is empty"},
      {"NotARange", {"--range", "0x20000000"},
       "--range 0x20000000 is not START-END, each in hexadecimal (0x...) or decimal", 1},
      {"NoRange", {}, "Usage: hoist-reserve --range START-END...", 1},
      {"NotHoist", {"--range", "0x20000000-0x30000000"}, "", 3, false,
       std::string(kProgramsDir) + "/ranges_static_probe"},
      {"StampedAlready", {"--range", "0x20000000-0x30000000"}, "", 3, true},
  };
}

class HoistReserveRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HoistReserveRefuses, WithOneLineAndNoOutput) {
  const RefusalCase& c = GetParam();
  if (c.image == kHoist && kReserveTop != 0) GTEST_SKIP() << "this build's image reserves at zero";
  TempDir dir;
  const std::string image = c.from_stamped ? stamp(dir, c.image, {kThree[0]}, "input") : c.image;
  std::string line = c.line;
  if (c.name == std::string("NotHoist")) line = image + " is not an image of hoist: ";
  if (c.from_stamped) line = image + " carries ranges already: ";
  std::vector<std::string> argv = {kHoistReserve};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.insert(argv.end(), {"-o", dir.file("out"), image});
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, c.status) << describe(r);
  EXPECT_EQ(r.out, "");
  const std::string prefix = std::string(kHoistReserve) + ": " + line;
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err << "expected: " << prefix;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  struct stat st;
  EXPECT_NE(stat(dir.file("out").c_str(), &st), 0) << "an output was written";
  EXPECT_NE(stat(dir.file("out.tmp").c_str(), &st), 0) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, HoistReserveRefuses, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// What the tool writes: the input's sections, loaded or not, with their
// contents and symbols; hoist's own table at the ELF header as it was; and
// the new table on _r_debug's page right after the record, which its
// segment grows over, with one inaccessible header per range in address
// order, each a view of hoist's file from a page past the table.

TEST(HoistReserveWrites, TheNewTableOnTheRDebugPageAndTheRestAsItWas) {
  if (kReserveTop != 0) GTEST_SKIP() << "this build's image reserves a range at zero";
  TempDir dir;
  const ElfImage in = read_elf_image(kHoist);
  const std::string out_path = stamp(dir, kHoist, kThree);
  const ElfImage out = read_elf_image(out_path);
  const size_t count = in.phdrs.size() + kThree.size();
  ASSERT_EQ(out.phdrs.size(), count);
  const Elf64_Phdr& rd = in.phdrs.at(HOIST_RESERVE_HEADER + 1);
  const uint64_t phoff = out.header.e_phoff;
  EXPECT_EQ(phoff, rd.p_offset + (rd.p_filesz + 7) / 8 * 8);
  const uint64_t table_end = phoff + count * sizeof(Elf64_Phdr);
  EXPECT_LE(table_end, rd.p_offset + 4096) << "the table leaves _r_debug's page";

  // _r_debug's header reaches over the table; the others are the input's.
  for (size_t i = 0; i < in.phdrs.size(); ++i) {
    Elf64_Phdr want = in.phdrs[i];
    if (i == HOIST_RESERVE_HEADER + 1) want.p_filesz = want.p_memsz = table_end - rd.p_offset;
    EXPECT_EQ(memcmp(&out.phdrs[i], &want, sizeof want), 0) << "header " << i;
  }
  const std::vector<Range> sorted = {kThree[1], kThree[0], kThree[2]};
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Elf64_Phdr& ph = out.phdrs[in.phdrs.size() + i];
    SCOPED_TRACE(text_of(sorted[i]));
    EXPECT_EQ(ph.p_type, static_cast<uint32_t>(PT_LOAD));
    EXPECT_EQ(ph.p_flags, 0u);
    EXPECT_EQ(ph.p_vaddr, sorted[i].start);
    EXPECT_EQ(ph.p_paddr, sorted[i].start);
    EXPECT_EQ(ph.p_filesz, sorted[i].end - sorted[i].start);
    EXPECT_EQ(ph.p_memsz, sorted[i].end - sorted[i].start);
    EXPECT_GE(ph.p_offset, table_end) << "the kernel would find the table in this range";
    EXPECT_EQ(ph.p_offset % ph.p_align, 0u);
  }

  // Every section and symbol as it was, hoist's own table too.
  ASSERT_EQ(out.sections.size(), in.sections.size());
  for (size_t i = 1; i < in.sections.size(); ++i) {
    const Section& a = in.sections[i];
    const Section& b = out.sections[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.header.sh_addr, a.header.sh_addr);
    EXPECT_EQ(b.header.sh_size, a.header.sh_size);
    if (a.header.sh_type == SHT_NOBITS) continue;
    EXPECT_TRUE(std::equal(in.bytes.begin() + static_cast<long>(a.header.sh_offset),
                           in.bytes.begin() + static_cast<long>(a.header.sh_offset + a.header.sh_size),
                           out.bytes.begin() + static_cast<long>(b.header.sh_offset)));
    if ((a.header.sh_flags & SHF_ALLOC) != 0) {
      EXPECT_EQ(b.header.sh_offset, a.header.sh_offset);
    }
  }
  ASSERT_EQ(out.symbols.size(), in.symbols.size());
  for (size_t i = 0; i < in.symbols.size(); ++i) {
    EXPECT_EQ(out.symbols[i].name, in.symbols[i].name);
    EXPECT_EQ(memcmp(&out.symbols[i].sym, &in.symbols[i].sym, sizeof(Elf64_Sym)), 0)
        << in.symbols[i].name;
  }
  EXPECT_TRUE(std::equal(in.bytes.begin() + sizeof(Elf64_Ehdr),
                         in.bytes.begin() + static_cast<long>(sizeof(Elf64_Ehdr) +
                                                              in.phdrs.size() * sizeof(Elf64_Phdr)),
                         out.bytes.begin() + sizeof(Elf64_Ehdr)))
      << "hoist's own table moved or changed";
  struct stat st;
  ASSERT_EQ(stat(out_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// ---------------------------------------------------------------------------
// The stamped images started on every route, under each of the kernel's
// layouts: each range is one inaccessible view of hoist's file, nothing
// else lies in any range, and hoist.h says so.

struct Mapping {
  uint64_t start = 0, end = 0, inode = 0;
  std::string perms;
  std::string line;
};

struct ProbeView {
  std::vector<Mapping> maps;
  int ranges = -9;
  std::vector<std::string> range_lines, intact, taken;
  std::string zero;
};

ProbeView parse_probe(const std::string& out) {
  ProbeView v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "map") {
      Mapping m;
      char dash = 0;
      std::string offset, dev;
      in >> std::hex >> m.start >> dash >> m.end >> m.perms >> offset >> dev >> std::dec >> m.inode;
      m.line = line;
      v.maps.push_back(m);
    } else if (key == "ranges") {
      in >> v.ranges;
    } else if (key == "range") {
      v.range_lines.push_back(line.substr(6));
    } else if (key == "intact") {
      v.intact.push_back(line.substr(7));
    } else if (key == "taken") {
      v.taken.push_back(line.substr(6));
    } else if (key == "zero") {
      v.zero = line.substr(5);
    }
  }
  return v;
}

struct ImageCase {
  const char* name;
  std::string input;
  std::vector<Range> ranges;
};

struct RouteCase {
  const char* name;
  bool through_ld_so;
  const char* probe;
};

struct LayoutCase {
  const char* name;
  void (*in_child)();
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const ImageCase kImages[] = {
    {"Delivered", kHoist, kThree},
    {"Reserve1GiB", kHoist1G, kTwoAboveOneGiB},
};
const RouteCase kRoutes[] = {
    {"StaticPie", false, "ranges_static_probe"},
    {"DynamicPie", false, "ranges_dynamic_probe"},
    {"LdSoAsProgram", true, "ranges_dynamic_probe"},
};
const LayoutCase kLayouts[] = {
    {"Default", [] {}},
    {"UnlimitedStack",
     [] {
       const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
       if (setrlimit(RLIMIT_STACK, &unlimited) != 0) _exit(127);
     }},
    {"Legacy", [] {
       if (personality(ADDR_COMPAT_LAYOUT) == -1) _exit(127);
     }},
    {"NoRandomization", [] {
       if (personality(ADDR_NO_RANDOMIZE) == -1) _exit(127);
     }},
};

// The ranges hoist.h should report, as the probe prints their extents: the
// reserve at zero (origin 1) when the input has one, then the added ones
// (origin 2) in address order.
struct Expected {
  std::vector<std::string> extents;  // "START END"
  std::vector<std::string> lines;    // "START END ORIGIN made"
};

Expected expected_ranges(const ElfImage& input, std::vector<Range> added) {
  Expected e;
  auto add = [&e](uint64_t start, uint64_t end, int origin) {
    std::ostringstream s;
    s << std::hex << start << " " << end;
    e.extents.push_back(s.str());
    e.lines.push_back(s.str() + " " + std::to_string(origin) + " made");
  };
  const Elf64_Phdr& zero = input.phdrs.at(HOIST_RESERVE_HEADER);
  if (zero.p_memsz != 0) add(zero.p_vaddr, zero.p_vaddr + zero.p_memsz, 1);
  std::sort(added.begin(), added.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  for (const Range& r : added) add(r.start, r.end, 2);
  return e;
}

class StampedStart
    : public ::testing::TestWithParam<std::tuple<ImageCase, RouteCase, LayoutCase>> {};

TEST_P(StampedStart, EveryRangeHoldsOnlyHoistsViewAndTheProgramIsToldSo) {
  const auto& [image, route, layout] = GetParam();
  if (image.input == kHoist && kReserveTop != 0) GTEST_SKIP() << "this build's image reserves at zero";
  TempDir dir;
  const std::string stamped = stamp(dir, image.input, image.ranges);
  struct stat st;
  ASSERT_EQ(stat(stamped.c_str(), &st), 0);
  const ElfImage input = read_elf_image(image.input);
  const Expected expected = expected_ranges(input, image.ranges);
  const std::string probe = std::string(kProgramsDir) + "/" + route.probe;
  const std::string r_debug = "--r_debug=0x" + hex16(symbol_value(stamped, "_r_debug"));
  const uint64_t top = symbol_value(stamped, "RESERVE_TOP");
  const std::string zero = "--reserved_at_zero=0x" + hex16(top);
  std::vector<std::string> argv = {stamped};
  if (route.through_ld_so) argv.push_back(kDynamicLinker);
  argv.insert(argv.end(), {probe, route.through_ld_so ? r_debug : "--r_debug=0xXXXXXXXXXXXXXXXX",
                           route.through_ld_so ? zero : "--reserved_at_zero=0xXXXXXXXXXXXXXXXX"});
  // --reserved_at_zero= keeps its meaning: the top of the range at zero,
  // which hoist_reserve_start finds in the longer table too, or 0.
  const Elf64_Phdr& at_zero = input.phdrs.at(HOIST_RESERVE_HEADER);
  std::ostringstream zero_line;
  zero_line << std::hex << top << " " << (top == 0 ? 0 : 1) << " "
            << (top == 0 ? 0 : at_zero.p_vaddr);
  RunOptions options;
  options.in_child = layout.in_child;
  // A few starts, each at other random places; HOIST_RANGES_STARTS asks
  // for more, as a soak (1000 each for the figures in the README).
  const char* const starts_text = getenv("HOIST_RANGES_STARTS");
  const int starts = starts_text != nullptr ? atoi(starts_text) : 3;
  // A kernel whose user space ends below a range (2^39 on arm64) cannot
  // map the image: the exec dies of SIGSEGV before hoist runs, as hoist(1)
  // says, and as hoist_reserve_fits lets a launcher find out first.
  uint64_t highest = 0;
  for (const Range& range : image.ranges) highest = std::max(highest, range.end);
  if (highest > user_space_end()) {
    const RunResult r = run(argv, options);
    EXPECT_EQ(r.signal, SIGSEGV) << describe(r);
    return;
  }
  for (int start = 0; start < starts; ++start) {
    const RunResult r = run(argv, options);
    ASSERT_EQ(r.status, 0) << "start " << start << ": " << describe(r);
    const ProbeView v = parse_probe(r.out);
    for (const Range& range : image.ranges) {
      SCOPED_TRACE(text_of(range));
      int views = 0;
      for (const Mapping& m : v.maps) {
        if (m.end <= range.start || m.start >= range.end) continue;
        const bool view = m.start == range.start && m.end == range.end && m.perms == "---p" &&
                          m.inode == st.st_ino;
        EXPECT_TRUE(view) << "in the range: " << m.line;
        views += view;
      }
      EXPECT_EQ(views, 1) << r.out;
    }
    EXPECT_EQ(v.zero, zero_line.str());
    EXPECT_EQ(v.ranges, static_cast<int>(expected.lines.size())) << r.out;
    EXPECT_EQ(v.range_lines, expected.lines);
    ASSERT_EQ(v.intact.size(), expected.extents.size()) << r.out;
    for (size_t i = 0; i < expected.extents.size(); ++i) {
      EXPECT_EQ(v.intact[i], expected.extents[i] + " 1") << "as the kernel made it";
      EXPECT_EQ(v.taken.at(i), expected.extents[i] + " 0") << "with a page of the program's own";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, StampedStart,
                         ::testing::Combine(::testing::ValuesIn(kImages),
                                            ::testing::ValuesIn(kRoutes),
                                            ::testing::ValuesIn(kLayouts)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::get<1>(p.param).name + "_" + std::get<2>(p.param).name;
                         });

// ---------------------------------------------------------------------------
// hoist_reserve_fits, asked under a limit in a child, against what the
// exec does under the same limit.

void set_limit(int resource, uint64_t bytes) {
  const rlimit l = {bytes, bytes};
  if (setrlimit(resource, &l) != 0) _exit(127);
}

struct FitsCase {
  const char* name;
  int resource;
  uint64_t bytes;  // the limit; relative to the image's total for RLIMIT_AS
  int fits;
  bool exec_fails;  // checked only when the outcome is certain
};

TEST(ReserveFits, SaysWhetherTheExecFindsRoom) {
  if (kReserveTop != 0) GTEST_SKIP() << "this build's image reserves a range at zero";
  TempDir dir;
  const struct hoist_machine m = hoist_this_machine();
  // A range that ends where the stack's room under the default limit does.
  const uint64_t floor = m.top - m.stack_random - HOIST_STACK_ROOM;
  int bits = 32;
  while ((uint64_t{1} << bits) < m.top) ++bits;
  const Range high = {floor - 0x100000, floor};
  std::vector<std::string> argv = {kHoistReserve, "--va-bits", std::to_string(bits), "--range",
                                   "0x10000000-0x70000000", "--range", text_of(high), "-o",
                                   dir.file("fits"), kHoist};
  const RunResult stamped = run(argv);
  ASSERT_EQ(stamped.status, 0) << describe(stamped);
  uint64_t total = 0;
  for (const Elf64_Phdr& ph : read_elf_image(dir.file("fits")).phdrs) {
    if (ph.p_type == PT_LOAD) total += page_up(ph.p_memsz);
  }
  const FitsCase cases[] = {
      {"AddressSpaceBelowTheRanges", RLIMIT_AS, total - 0x100000, 0, true},
      {"AddressSpaceWithRoom", RLIMIT_AS, total + (uint64_t{256} << 20), 1, false},
      {"DefaultStack", RLIMIT_STACK, 8 << 20, 1, false},
      {"LargerStack", RLIMIT_STACK, 16 << 20, 0, false},
      {"UnlimitedStack", RLIMIT_STACK, RLIM_INFINITY, 1, false},
  };
  for (const FitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.file("fits");
    const RunResult asked = run_in_child([&] {
      set_limit(c.resource, c.bytes);
      const char* why = nullptr;
      const int fits = hoist_reserve_fits(image.c_str(), 0, &why);
      _exit(fits == 0 && why == nullptr ? 9 : fits + 10);
    });
    EXPECT_EQ(asked.status, c.fits + 10) << describe(asked);
    RunOptions options;
    options.in_child = [&] { set_limit(c.resource, c.bytes); };
    const RunResult started = run({image, std::string(kProgramsDir) + "/ranges_static_probe"}, options);
    if (c.fits == 1) {
      EXPECT_EQ(started.status, 0) << describe(started);
    }
    if (c.exec_fails) {
      EXPECT_EQ(started.signal, SIGSEGV) << describe(started);
      EXPECT_EQ(started.out + started.err, "");
    }
  }
  const char* why = nullptr;
  errno = 0;
  EXPECT_EQ(hoist_reserve_fits(dir.file("missing").c_str(), 0, &why), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace hoist_test
