// The range reserved at address zero, as the program that hoist starts finds
// it: below RESERVE_TOP lie only the guard, hoist's image and the reserve,
// the reserve is one inaccessible mapping the program can map over, and
// everything the program and the kernel add lies above it.  The probe
// (tests/programs/maps_probe.c) prints its own /proc/self/maps; the same
// probe started by the kernel directly shows what it should find above.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "process.h"
#include "test_arch.h"

namespace hoist_test {
namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
constexpr int kEexist = 17;

const std::string kStaticProbe = std::string(kProgramsDir) + "/maps_static_probe";
const std::string kDynamicProbe = std::string(kProgramsDir) + "/maps_dynamic_probe";
const std::string kTemplate = "--reserved_at_zero=0xXXXXXXXXXXXXXXXX";

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string perms;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string name;  // the path, [heap] and the like, or empty
};

std::string to_string(const Mapping& m) {
  std::ostringstream s;
  s << std::hex << m.start << "-" << m.end << " " << m.perms << " " << m.offset << " " << std::dec
    << m.inode << " " << m.name;
  return s.str();
}

std::string to_string(const std::vector<Mapping>& maps) {
  std::string s;
  for (const Mapping& m : maps) s += to_string(m) + "\n";
  return maps.empty() ? "(none)\n" : s;
}

struct MapsView {
  std::vector<std::string> args;
  std::vector<Mapping> maps;
  uint64_t heap = 0;
  uint64_t stack = 0;
  uint64_t vdso = 0;
  long vmdata_kb = -1;
  std::map<uint64_t, int> noreplace;      // address, errno (0: it mapped)
  std::map<uint64_t, std::string> fixed;  // address, "ok" or errno
};

MapsView parse_maps_view(const std::string& out) {
  MapsView v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "arg") {
      v.args.push_back(line.substr(4));
    } else if (key == "map") {
      Mapping m;
      char dash = 0;
      std::string dev;
      in >> std::hex >> m.start >> dash >> m.end >> m.perms >> m.offset >> dev >> std::dec >>
          m.inode;
      std::getline(in >> std::ws, m.name);
      v.maps.push_back(m);
    } else if (key == "heap") {
      in >> std::hex >> v.heap;
    } else if (key == "stack") {
      in >> std::hex >> v.stack;
    } else if (key == "vdso") {
      in >> std::hex >> v.vdso;
    } else if (key == "vmdata") {
      in >> v.vmdata_kb;
    } else if (key == "noreplace") {
      uint64_t at = 0;
      int e = 0;
      in >> std::hex >> at >> std::dec >> e;
      v.noreplace[at] = e;
    } else if (key == "fixed") {
      uint64_t at = 0;
      std::string result;
      in >> std::hex >> at >> result;
      v.fixed[at] = result;
    }
  }
  return v;
}

uint64_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The reserve as the image's headers and symbols give it.
struct Reserve {
  std::string image;
  uint64_t inode;
  uint64_t top;    // RESERVE_TOP
  uint64_t start;  // RESERVE_START
  std::vector<Elf64_Phdr> phdrs;
};

Reserve reserve_of(const std::string& image) {
  const ElfImage elf = read_elf_image(image);
  return {image, inode_of(image), symbol_value(image, "RESERVE_TOP"),
          symbol_value(image, "RESERVE_START"), elf.phdrs};
}

// What the kernel and the guard leave below RESERVE_TOP: the guard up to
// hoist's text (the guard tests check where it may begin; when the kernel
// keeps all of it, there is none), the text, .bss, and the reserve up to
// the top.
std::vector<Mapping> expected_below_top(const Reserve& r, uint64_t guard_start) {
  const Elf64_Phdr& text = r.phdrs.at(0);
  const Elf64_Phdr& bss = r.phdrs.at(1);
  const Elf64_Phdr& reserve = r.phdrs.at(2);
  std::vector<Mapping> maps;
  if (guard_start < text.p_vaddr) maps.push_back({guard_start, text.p_vaddr, "---p", 0, 0, ""});
  maps.push_back({text.p_vaddr, page_up(text.p_vaddr + text.p_memsz), "r-xp", 0, r.inode, r.image});
  maps.push_back({page_down(bss.p_vaddr), page_up(bss.p_vaddr + bss.p_memsz), "rw-p", 0, 0, ""});
  maps.push_back({reserve.p_vaddr, reserve.p_vaddr + reserve.p_memsz, "---p", reserve.p_offset,
                  r.inode, r.image});
  return maps;
}

// The inode tells hoist's file from anonymous memory (0); the name the
// kernel shows may differ from the path the test used.
bool same(const Mapping& a, const Mapping& b) {
  return a.start == b.start && a.end == b.end && a.perms == b.perms && a.offset == b.offset &&
         a.inode == b.inode;
}

// The mappings that begin below the top, with hoist's .bss as one
// anonymous mapping: some kernels map its first page from the file, as a
// private copy with the tail cleared, and only the rest as anonymous
// memory.
std::vector<Mapping> below(const std::vector<Mapping>& maps, const Reserve& r) {
  const Elf64_Phdr& bss = r.phdrs.at(1);
  const uint64_t bss_start = page_down(bss.p_vaddr);
  const uint64_t bss_end = page_up(bss.p_vaddr + bss.p_memsz);
  std::vector<Mapping> out;
  for (const Mapping& m : maps) {
    if (m.start >= r.top) continue;
    const bool in_bss = m.start >= bss_start && m.end <= bss_end && m.perms == "rw-p" &&
                        (m.inode == 0 || m.inode == r.inode);
    if (in_bss && !out.empty() && out.back().start >= bss_start && out.back().end == m.start &&
        out.back().perms == "rw-p" && out.back().inode == 0) {
      out.back().end = m.end;
      continue;
    }
    out.push_back(m);
    if (in_bss) out.back().offset = out.back().inode = 0;
  }
  return out;
}

// The mappings below the top (from below()) are the guard, from wherever
// the kernel let it begin, the image and the reserve, and nothing else.
void expect_only_guard_image_and_reserve(const std::vector<Mapping>& low, const Reserve& r) {
  const std::vector<Mapping> expected = expected_below_top(r, low.front().start);
  bool all_same = low.size() == expected.size();
  for (size_t i = 0; all_same && i < low.size(); ++i) all_same = same(low[i], expected[i]);
  EXPECT_TRUE(all_same) << "below " << hex(r.top) << ":\n"
                        << to_string(low) << "expected:\n"
                        << to_string(expected);
}

struct ImageCase {
  const char* name;
  std::string path;
};

struct RouteCase {
  const char* name;
  // The command line after hoist's own name, given the first argument of
  // the probe; the kernel starts the same line directly.
  std::vector<std::string> (*argv)(const std::string& first);
  bool fills_template;  // the probe's arguments come first, so hoist fills them
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> static_route(const std::string& first) { return {kStaticProbe, first}; }
std::vector<std::string> dynamic_route(const std::string& first) { return {kDynamicProbe, first}; }
std::vector<std::string> ld_so_route(const std::string& first) {
  return {kDynamicLinker, kDynamicProbe, first};
}

const ImageCase kImages[] = {
    {"Delivered", kHoist},
    {"Reserve1GiB", kHoist1G},
    {"Reserve64GiB", kHoist64G},
};
const RouteCase kRoutes[] = {
    {"StaticPie", static_route, true},
    {"DynamicPieThroughItsInterpreter", dynamic_route, true},
    {"LdSoAsProgram", ld_so_route, false},
};

class ReserveSeen : public ::testing::TestWithParam<std::tuple<ImageCase, RouteCase>> {};

TEST_P(ReserveSeen, OnlyGuardImageAndReserveBelowTopAndEverythingElseAbove) {
  const auto& [image, route] = GetParam();
  const Reserve r = reserve_of(image.path);
  if (r.top == 0) GTEST_SKIP() << image.path << " reserves nothing";

  const std::string filled = "--reserved_at_zero=0x" + hex16(r.top);
  const uint64_t pages[] = {r.start, page_down(r.start + (r.top - r.start) / 2), r.top - kPage};
  std::vector<std::string> argv = route.argv(route.fills_template ? kTemplate : filled);
  for (uint64_t at : pages) argv.push_back(hex(at));
  std::vector<std::string> hoisted = {image.path};
  hoisted.insert(hoisted.end(), argv.begin(), argv.end());

  const RunResult run_hoisted = run(hoisted);
  ASSERT_EQ(run_hoisted.status, 0) << describe(run_hoisted);
  EXPECT_EQ(run_hoisted.err, "");
  const MapsView seen = parse_maps_view(run_hoisted.out);

  // The template carries the top from the image's symbol table.
  ASSERT_FALSE(seen.args.empty()) << run_hoisted.out;
  EXPECT_EQ(seen.args[0], filled);

  // Below the top: the guard (from wherever the kernel lets it begin), the
  // image and the reserve, nothing else.  At the top: _r_debug's page.
  const std::vector<Mapping> low = below(seen.maps, r);
  ASSERT_FALSE(low.empty()) << run_hoisted.out;
  expect_only_guard_image_and_reserve(low, r);
  EXPECT_EQ(symbol_value(image.path, "_r_debug"), r.top);
  bool r_debug_page = false;
  for (const Mapping& m : seen.maps) {
    r_debug_page |=
        m.start == r.top && m.end == r.top + kPage && m.perms == "rw-p" && m.inode == r.inode;
  }
  EXPECT_TRUE(r_debug_page) << "no page of _r_debug at " << hex(r.top) << "\n"
                            << to_string(seen.maps);

  // The reserve is taken: no mapping may land in it unless it replaces it,
  // and one that does is the program's to write.
  for (uint64_t at : pages) {
    SCOPED_TRACE(hex(at));
    EXPECT_EQ(seen.noreplace.count(at) ? seen.noreplace.at(at) : -1, kEexist);
    EXPECT_EQ(seen.fixed.count(at) ? seen.fixed.at(at) : "missing", "ok");
  }

  // Above the top: everything the probe has when the kernel starts it
  // directly, its own file, libraries, heap, stack and vdso among them.
  argv.resize(argv.size() - std::size(pages));
  argv.back() = filled;
  const RunResult direct = run(argv);
  ASSERT_EQ(direct.status, 0) << describe(direct);
  std::set<std::string> names;
  for (const Mapping& m : parse_maps_view(direct.out).maps) {
    if (!m.name.empty()) names.insert(m.name);
  }
  for (const char* must : {"[heap]", "[stack]", "[vdso]"}) EXPECT_EQ(names.count(must), 1u) << must;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int found = 0;
    for (const Mapping& m : seen.maps) {
      if (m.name != name) continue;
      ++found;
      EXPECT_GE(m.start, r.top) << to_string(m);
    }
    EXPECT_GT(found, 0) << "missing under hoist";
  }
  EXPECT_GE(seen.heap, r.top);
  EXPECT_GE(seen.stack, r.top);
  EXPECT_GE(seen.vdso, r.top);
}

INSTANTIATE_TEST_SUITE_P(Routes, ReserveSeen,
                         ::testing::Combine(::testing::ValuesIn(kImages),
                                            ::testing::ValuesIn(kRoutes)),
                         [](const ::testing::TestParamInfo<ReserveSeen::ParamType>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::get<1>(p.param).name;
                         });

// The kernel's layouts of a process: where it starts the mmap area and the
// stack, and whether at random.  The child sets the layout before it execs
// hoist, as setarch and ulimit do.
struct LayoutCase {
  const char* name;
  void (*in_child)();
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

void set_personality(unsigned long flags) {
  if (personality(flags) == -1) _exit(127);
}

const LayoutCase kLayouts[] = {
    {"DefaultStackLimit", [] {}},
    // No stack limit makes the kernel lay the mmap area out bottom-up.
    {"UnlimitedStack",
     [] {
       const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
       if (setrlimit(RLIMIT_STACK, &unlimited) != 0) _exit(127);
     }},
    {"LegacyLayout", [] { set_personality(ADDR_COMPAT_LAYOUT); }},
    {"NoRandomization", [] { set_personality(ADDR_NO_RANDOMIZE); }},
};

// One kind of kernel's greatest top (the build's HOIST_KERNEL_TOP_IMAGES).
struct KernelTop {
  int va_bits;
  uint64_t page;
  uint64_t top;
  std::string image;        // linked at top
  std::string image_above;  // linked a page above it
};

// The row of the kernel that runs this: its page size, and a user space of
// as many bits as an address on the stack has (a 52-bit kernel lays a
// process out in 48, x86-64's 5-level one in 47).
KernelTop this_kernels_top() {
  const uint64_t stack = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  const int stack_bits = 64 - __builtin_clzll(stack);
  std::istringstream rows(HOIST_TEST_KERNEL_TOP_IMAGES);
  for (std::string row; std::getline(rows, row, ',');) {
    std::istringstream fields(row);
    std::string va, page, top;
    KernelTop k;
    std::getline(fields, va, ':');
    std::getline(fields, page, ':');
    std::getline(fields, top, ':');
    std::getline(fields, k.image, ':');
    std::getline(fields, k.image_above, ':');
    k.va_bits = std::stoi(va);
    k.page = std::stoull(page);
    k.top = std::stoull(top, nullptr, 16);
    if (k.va_bits == stack_bits && k.page == kPage) return k;
  }
  return {stack_bits, kPage, 0, "", ""};  // none: the tests that need it fail
}

// Tops from 1 GiB up to the greatest this kernel accepts: below the mmap
// area's base in either layout, above the bottom-up base and below the
// top-down one (96 TiB, where the user space has room for it), and above
// both, where every mapping the kernel and the program make has to go above
// the top.
const ImageCase kTops[] = {
    {"Top1GiB", kHoist1G},
    {"Top64GiB", kHoist64G},
    {"Top96TiB", HOIST_TEST_IMAGE_96T},
    {"TopGreatest", this_kernels_top().image},
};

class ReserveUnderLayout : public ::testing::TestWithParam<std::tuple<ImageCase, LayoutCase>> {};

// [TEXT_START, top) is hoist's image and the reserve, with no page free
// between them for the kernel or the program to take; the page at the top
// is _r_debug's and everything else lies above it.
TEST_P(ReserveUnderLayout, LeavesNoPageBelowTopFree) {
  const auto& [image, layout] = GetParam();
  const Reserve r = reserve_of(image.path);
  ASSERT_NE(r.top, 0u);
  if (r.top > this_kernels_top().top) GTEST_SKIP() << "beyond this kernel's user space";
  RunOptions options;
  options.in_child = layout.in_child;
  // A few starts, each at other random places.
  for (int start = 0; start < 3; ++start) {
    const RunResult run_hoisted = run({image.path, kDynamicProbe}, options);
    ASSERT_EQ(run_hoisted.status, 0) << describe(run_hoisted);
    const MapsView seen = parse_maps_view(run_hoisted.out);
    const std::vector<Mapping> low = below(seen.maps, r);
    ASSERT_FALSE(low.empty()) << run_hoisted.out;
    uint64_t covered = r.phdrs.at(0).p_vaddr;
    for (const Mapping& m : low) {
      if (m.end <= covered) continue;  // the guard
      EXPECT_EQ(m.start, covered) << "a hole below " << hex(r.top) << ":\n" << to_string(low);
      covered = m.end;
    }
    EXPECT_EQ(covered, r.top) << to_string(low);
    expect_only_guard_image_and_reserve(low, r);
    for (const Mapping& m : seen.maps) {
      if (m.start < r.top) continue;
      const bool r_debug_page = m.start == r.top && m.end == r.top + kPage && m.inode == r.inode;
      EXPECT_TRUE(r_debug_page || m.start >= r.top + kPage) << to_string(m);
    }
    EXPECT_GE(seen.heap, r.top + kPage);
    EXPECT_GE(seen.stack, r.top + kPage);
    EXPECT_GE(seen.vdso, r.top + kPage);
  }
}

INSTANTIATE_TEST_SUITE_P(Tops, ReserveUnderLayout,
                         ::testing::Combine(::testing::ValuesIn(kTops),
                                            ::testing::ValuesIn(kLayouts)),
                         [](const ::testing::TestParamInfo<ReserveUnderLayout::ParamType>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::get<1>(p.param).name;
                         });

// A page above the greatest top the kernel still maps, but it may start
// the stack too low for the stack's limit: hoist says so in one line,
// whichever place the stack got, rather than leave the program a stack
// that cannot grow.  At the greatest top the same program starts.
TEST(ReserveAboveTheKernelsGreatestTop, RefusedInOneLine) {
  const KernelTop k = this_kernels_top();
  ASSERT_FALSE(k.image.empty()) << "no greatest top for a " << k.va_bits
                                << "-bit kernel with pages of " << k.page;
  ASSERT_GT(reserve_of(k.image_above).top, k.top);
  for (int start = 0; start < 3; ++start) {
    const RunResult above = run({k.image_above, kStaticProbe});
    EXPECT_EQ(above.status, 2) << describe(above);
    EXPECT_EQ(above.err,
              "hoist: startup: Reserve top leaves this kernel's stack too little room!\n");
    const RunResult at = run({k.image, kStaticProbe});
    EXPECT_EQ(at.status, 0) << describe(at);
  }
}

// The reserve counts toward the address-space limit.  Under a limit below
// the top the kernel fails the exec once the old program is gone: the
// process dies of SIGSEGV and hoist never runs, so it prints nothing.
// With room for the reserve and the probe, the same start succeeds.
TEST(ReserveAddressSpaceLimit, BelowTheTopTheExecDiesOfSigsegvWithoutALine) {
  const Reserve r = reserve_of(kHoist1G);
  struct Limit {
    uint64_t bytes;
    bool starts;
  };
  // Half the top: less than the reserve alone, on every page size (arm64's
  // image, linked for 64 KiB pages, maps less than its top under smaller
  // ones).
  for (const Limit limit : {Limit{r.top / 2, false}, Limit{r.top + (uint64_t{256} << 20), true}}) {
    SCOPED_TRACE(hex(limit.bytes));
    RunOptions options;
    options.in_child = [bytes = limit.bytes] {
      const rlimit as = {bytes, bytes};
      if (setrlimit(RLIMIT_AS, &as) != 0) _exit(127);
    };
    const RunResult result = run({kHoist1G, kStaticProbe, "limited"}, options);
    if (limit.starts) {
      EXPECT_EQ(result.status, 0) << describe(result);
    } else {
      EXPECT_EQ(result.signal, SIGSEGV) << describe(result);
      EXPECT_EQ(result.out + result.err, "");
    }
  }
}

// /proc/meminfo in kB.
uint64_t meminfo_kb(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  uint64_t v = 0;
  std::string unit;
  while (in >> k >> v >> unit) {
    if (k == key + ":") return v;
  }
  return 0;
}

int overcommit_policy() {
  std::ifstream in("/proc/sys/vm/overcommit_memory");
  int mode = -1;
  in >> mode;
  return mode;
}

class ReserveFill : public ::testing::TestWithParam<ImageCase> {};

// Without the fill the kernel makes the reserve zero-filled memory like
// .bss: writable, anonymous, and charged to the process.  With it the
// reserve is a view of hoist's own file that cannot be touched, and it
// costs the process nothing.
TEST_P(ReserveFill, MakesTheReserveInaccessibleFileBackedAndFree) {
  const Reserve r = reserve_of(GetParam().path);
  if (r.top == 0) GTEST_SKIP() << GetParam().path << " reserves nothing";
  const std::string linked =
      GetParam().path == kHoist ? std::string(kHoistLinked) : GetParam().path + ".linked";
  const uint64_t size_kb = (r.top - r.start) / 1024;

  const RunResult direct = run({kStaticProbe, "direct"});
  const RunResult filled = run({GetParam().path, kStaticProbe, "filled"});
  ASSERT_EQ(direct.status, 0) << describe(direct);
  ASSERT_EQ(filled.status, 0) << describe(filled);
  const MapsView d = parse_maps_view(direct.out);
  const MapsView f = parse_maps_view(filled.out);
  bool inaccessible = false;
  for (const Mapping& m : f.maps) {
    inaccessible |= m.start == r.start && m.end == r.top && m.perms == "---p" && m.inode == r.inode;
  }
  EXPECT_TRUE(inaccessible) << to_string(f.maps);
  // hoist adds its .bss and _r_debug's page; the guard and the reserve are
  // inaccessible and count for nothing.
  EXPECT_LT(f.vmdata_kb, d.vmdata_kb + 1024)
      << "VmData " << f.vmdata_kb << " kB, directly " << d.vmdata_kb;

  // Whether the kernel can give the process that much writable memory at
  // all is its overcommit policy's choice.
  const int policy = overcommit_policy();
  if (policy == 2)
    GTEST_SKIP()
        << "strict overcommit: whether the link output starts depends on the system's load";
  const bool fits = policy == 1 || size_kb <= meminfo_kb("MemTotal") + meminfo_kb("SwapTotal");
  const RunResult unfilled = run({linked, kStaticProbe, "unfilled"});
  if (!fits) {
    EXPECT_NE(unfilled.signal, 0) << "the kernel should have refused " << size_kb << " kB\n"
                                  << describe(unfilled);
    EXPECT_EQ(unfilled.out, "");
    return;
  }
  ASSERT_EQ(unfilled.status, 0) << describe(unfilled);
  const MapsView u = parse_maps_view(unfilled.out);
  bool writable = false;
  for (const Mapping& m : u.maps) {
    writable |= m.start <= r.start && m.end >= r.top && m.perms == "rw-p" && m.inode == 0;
  }
  EXPECT_TRUE(writable) << to_string(u.maps);
  EXPECT_GE(u.vmdata_kb, f.vmdata_kb + static_cast<long>(size_kb));
}

INSTANTIATE_TEST_SUITE_P(Images, ReserveFill, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace hoist_test
