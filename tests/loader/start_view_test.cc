// What a program finds of its own start, under hoist and started directly
// by the kernel, on the three ways in: a static-pie, a dynamic PIE through
// its PT_INTERP, and the dynamic linker started as PROGRAM.  The probe
// (tests/programs/start_view_probe.c) runs code on its stack when it asks
// for an executable one, checks an object that asks for a large alignment,
// and prints its mappings with their VmFlags after its stack has grown.
// Everything it prints must be the same, except what hoist(1) lists: hoist's
// own image and guard, the heap's place, and the inaccessible gaps between
// segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

// One mapping as the comparison sees it: no address, since placement
// differs; the stack's size neither, since its strings differ.  Anonymous
// mappings stand for all of one kind.
struct Mapping {
  std::string name;  // the file's base name, [stack] and the like, or "" for anonymous
  std::string perms;
  uint64_t size;
  uint64_t offset;  // file-backed only
  std::string flags;
  bool operator<(const Mapping& o) const {
    return std::tie(name, perms, size, offset, flags) <
           std::tie(o.name, o.perms, o.size, o.offset, o.flags);
  }
  bool operator==(const Mapping& o) const = default;
};

std::string to_string(const Mapping& m) {
  std::ostringstream s;
  s << (m.name.empty() ? "(anonymous)" : m.name) << " " << m.perms << std::hex << " size 0x"
    << m.size << " offset 0x" << m.offset << " flags" << m.flags;
  return s.str();
}

struct View {
  std::vector<std::string> items;  // align and trampoline lines, in order
  std::vector<Mapping> mappings;   // sorted
  std::string text;                // all of it, for messages
};

// The end of hoist's image, the range reserved at zero included: the
// mappings below it are hoist's own.
uint64_t hoist_top() {
  uint64_t top = 0;
  for (const Elf64_Phdr& ph : read_elf_image(kHoist).phdrs) {
    if (ph.p_type == PT_LOAD) top = std::max(top, ph.p_vaddr + ph.p_memsz);
  }
  return top;
}

struct RawLine {
  uint64_t start, end, offset;
  std::string perms, path;
};

// With lowest_stack_only, only the lowest part of the stack counts (see
// start_cases).
View parse(const std::string& out, bool lowest_stack_only) {
  View v;
  v.text = out;
  std::vector<RawLine> lines;
  std::map<uint64_t, std::string> flags;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "align" || tag == "trampoline") {
      v.items.push_back(line);
    } else if (tag == "map") {
      RawLine l;
      std::string range, dev, inode;
      fields >> range >> l.perms >> std::hex >> l.offset >> dev >> inode;
      std::getline(fields >> std::ws, l.path);
      l.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      l.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      lines.push_back(l);
    } else if (tag == "flags") {
      std::string start;
      fields >> start;
      std::string rest;
      std::getline(fields, rest);
      flags[std::stoull(start, nullptr, 16)] = rest;
    }
  }
  // The stack, and anything split off it, is the run of anonymous mappings
  // that touches [stack].
  std::vector<bool> stack(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].path != "[stack]") continue;
    stack[i] = true;
    for (size_t k = i; k > 0 && lines[k - 1].end == lines[k].start && lines[k - 1].path.empty(); --k) {
      stack[k - 1] = true;
    }
    for (size_t k = i; k + 1 < lines.size() && lines[k + 1].start == lines[k].end &&
                       lines[k + 1].path.empty();
         ++k) {
      stack[k + 1] = true;
    }
  }
  static const uint64_t top = hoist_top();
  bool lowest_stack_seen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RawLine& l = lines[i];
    if (stack[i] && lowest_stack_only && lowest_stack_seen) continue;
    if (stack[i]) lowest_stack_seen = true;
    const bool file = !l.path.empty() && l.path[0] == '/';
    if (l.end <= top || l.path == kHoist || l.path == "[heap]") continue;
    if (file && l.perms == "---p") continue;  // a gap between segments
    Mapping m;
    m.name = file ? l.path.substr(l.path.rfind('/') + 1) : l.path;
    if (stack[i]) m.name = "stack";
    m.perms = l.perms;
    m.size = stack[i] ? 0 : l.end - l.start;
    m.offset = file ? l.offset : 0;
    m.flags = flags[l.start];
    v.mappings.push_back(m);
  }
  // Anonymous mappings merge with their neighbours wherever they are
  // placed next to each other: they are compared by their sizes' sum.
  std::map<std::pair<std::string, std::string>, uint64_t> anonymous;
  std::vector<Mapping> kept;
  for (const Mapping& m : v.mappings) {
    if (m.name.empty()) {
      anonymous[{m.perms, m.flags}] += m.size;
    } else {
      kept.push_back(m);
    }
  }
  for (const auto& [kind, size] : anonymous) kept.push_back(Mapping{"", kind.first, size, 0, kind.second});
  v.mappings = kept;
  std::sort(v.mappings.begin(), v.mappings.end());
  return v;
}

std::string differences(const View& direct, const View& hoisted) {
  std::ostringstream s;
  std::vector<Mapping> only_direct, only_hoisted;
  std::set_difference(direct.mappings.begin(), direct.mappings.end(), hoisted.mappings.begin(),
                      hoisted.mappings.end(), std::back_inserter(only_direct));
  std::set_difference(hoisted.mappings.begin(), hoisted.mappings.end(), direct.mappings.begin(),
                      direct.mappings.end(), std::back_inserter(only_hoisted));
  for (const Mapping& m : only_direct) s << "  only in the direct start: " << to_string(m) << "\n";
  for (const Mapping& m : only_hoisted) s << "  only under hoist: " << to_string(m) << "\n";
  return s.str();
}

struct StartCase {
  std::string name;
  std::vector<std::string> argv;  // as the kernel would start it
  bool lowest_stack_only = false;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

std::vector<StartCase> start_cases() {
  const std::string dir = kProgramsDir;
  std::vector<StartCase> c;
  for (const char* probe :
       {"start_view", "start_view_execstack", "start_view_align", "start_view_page16m"}) {
    const std::string p = dir + "/" + probe;
    c.push_back({std::string(probe) + "_StaticPie", {p + "_static"}});
    c.push_back({std::string(probe) + "_ThroughInterp", {p + "_dynamic"}});
    // The dynamic linker started as PROGRAM makes the stack executable
    // itself, from the page of its entry stack pointer down: whether the
    // page above is split off depends on where the kernel put the record,
    // in a direct start as under hoist.
    c.push_back({std::string(probe) + "_LdSoAsProgram", {kDynamicLinker, p + "_dynamic"}, true});
  }
  return c;
}

class StartView : public testing::TestWithParam<StartCase> {};

// Several starts under hoist, since a misplaced start can be aligned by
// chance.
TEST_P(StartView, AsTheKernelGivesIt) {
  const StartCase& c = GetParam();
  const RunResult direct_run = run(c.argv);
  ASSERT_EQ(direct_run.status, 0) << describe(direct_run);
  const View direct = parse(direct_run.out, c.lowest_stack_only);
  for (const std::string& item : direct.items) {
    ASSERT_TRUE(item.back() == '1' || item.rfind("trampoline", 0) == 0) << item;
  }
  std::vector<std::string> argv = {kHoist};
  argv.insert(argv.end(), c.argv.begin(), c.argv.end());
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const RunResult r = run(argv);
    ASSERT_EQ(r.status, 0) << describe(r);
    const View hoisted = parse(r.out, c.lowest_stack_only);
    EXPECT_EQ(hoisted.items, direct.items);
    EXPECT_TRUE(hoisted.mappings == direct.mappings)
        << differences(direct, hoisted) << "direct:\n"
        << direct.text << "under hoist:\n"
        << hoisted.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, StartView, testing::ValuesIn(start_cases()),
                         [](const testing::TestParamInfo<StartCase>& i) { return i.param.name; });

}  // namespace
}  // namespace hoist_test
