// The pure part of the ELF loader: the order of the header checks, the
// mapping plan of well-formed files, and where an interpreter path is taken
// from.  Addresses here are link-time; the loader adds the load bias.
#include <elf.h>
#include <string.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hoist_test/paths.h"
#include "arch.h"
#include "loader/address_space.h"
#include "loader/load_plan.h"

// Found by argument-dependent lookup, so beside LoadStep.
namespace hoist {

static bool operator==(const LoadStep& a, const LoadStep& b) {
  return a.kind == b.kind && a.prot == b.prot && a.index == b.index && a.vaddr == b.vaddr &&
         a.length == b.length && a.offset == b.offset;
}

static std::ostream& operator<<(std::ostream& os, const LoadStep& s) {
  static const char* const kNames[] = {"hole", "map", "in place", "bss", "zero"};
  return os << "{" << kNames[s.kind] << " seg " << s.index << " prot " << s.prot << std::hex
            << " vaddr 0x" << s.vaddr << " len 0x" << s.length << " off 0x" << s.offset
            << std::dec << "}";
}

}  // namespace hoist

namespace hoist_unit {
namespace {

// x86-64's user space under 4-level paging; the user-space cases below take
// others.
constexpr uint64_t kUserEnd = 0x7ffffffff000;

// The loader's records, beside the system's <elf.h> names for the constants.
using hoist::Elf64_Ehdr;
using hoist::Elf64_Phdr;
using hoist::LoadPlan;
using hoist::LoadStep;
using hoist::Refusal;
using hoist::SegmentSteps;
using hoist::kMapBss;
using hoist::kMapSegment;
using hoist::kMaxPhnum;
using hoist::kMaxSegmentSteps;
using hoist::kProtectHole;
using hoist::kProtNone;
using hoist::kProtRead;
using hoist::kProtWrite;
using hoist::kZeroTail;
using hoist::page_end;
using hoist::page_start;
using hoist::kProtExec;
using hoist::prot_from_phdr;

static_assert(kMaxPhnum == hoist_test::kMaxPhnum);

Elf64_Ehdr good_header(uint16_t phnum = 1) {
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, "\x7f" "ELF", 4);
  eh.e_ident[4] = 2;
  eh.e_ident[5] = 1;
  eh.e_ident[6] = 1;
  eh.e_type = ET_DYN;
  eh.e_machine = hoist::arch::kMachine;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = 64;
  eh.e_ehsize = 64;
  eh.e_phentsize = 56;
  eh.e_phnum = phnum;
  return eh;
}

// ---------------------------------------------------------------------------
// check_elf_header

struct HeaderCase {
  const char* name;
  void (*mutate)(Elf64_Ehdr*);
  const char* message;  // null: accepted
  const char* item;
  int32_t value;
};

const HeaderCase kHeaderCases[] = {
    {"Good", [](Elf64_Ehdr*) {}, nullptr, nullptr, 0},
    {"OnlyTheMagicOfTheIdentIsExamined",
     [](Elf64_Ehdr* e) {
       e->e_ident[4] = 1;
       e->e_ident[5] = 2;
       e->e_ident[6] = 9;
       e->e_ident[7] = 0xff;
       e->e_flags = 0xffffffff;
       e->e_shentsize = 1;
     },
     nullptr, nullptr, 0},
    {"LargestPhnum", [](Elf64_Ehdr* e) { e->e_phnum = static_cast<uint16_t>(kMaxPhnum); },
     nullptr, nullptr, 0},
    {"EachMagicByte", [](Elf64_Ehdr* e) { e->e_ident[3] = 'f'; }, "File has no valid ELF header!",
     nullptr, 0},
    {"BadMagicBeforeMachine",
     [](Elf64_Ehdr* e) {
       e->e_ident[0] = 0;
       e->e_machine = 3;
     },
     "File has no valid ELF header!", nullptr, 0},
    {"VersionBeforeMachine",
     [](Elf64_Ehdr* e) {
       e->e_version = 2;
       e->e_machine = 3;
     },
     "File has no valid ELF header!", nullptr, 0},
    {"EhsizeBeforePhnum",
     [](Elf64_Ehdr* e) {
       e->e_ehsize = 52;
       e->e_phnum = 0;
     },
     "File has no valid ELF header!", nullptr, 0},
    {"PhentsizeBeforeType",
     [](Elf64_Ehdr* e) {
       e->e_phentsize = 32;
       e->e_type = 2;
     },
     "File has no valid ELF header!", nullptr, 0},
    {"MachineBeforePhnum",
     [](Elf64_Ehdr* e) {
       e->e_machine = 0xffff;
       e->e_phnum = 0;
     },
     "ELF file has wrong architecture!  ", "e_machine", 65535},
    {"PhnumZero", [](Elf64_Ehdr* e) { e->e_phnum = 0; }, "ELF file has unreasonable ", "e_phnum",
     0},
    {"PhnumOneTooMany", [](Elf64_Ehdr* e) { e->e_phnum = static_cast<uint16_t>(kMaxPhnum + 1); },
     "ELF file has unreasonable ", "e_phnum", kMaxPhnum + 1},
    {"PhnumBeforeType",
     [](Elf64_Ehdr* e) {
       e->e_phnum = 0xffff;
       e->e_type = 2;
     },
     "ELF file has unreasonable ", "e_phnum", 65535},
    {"TypeExec", [](Elf64_Ehdr* e) { e->e_type = 2; }, "ELF file not ET_DYN!  ", "e_type", 2},
    {"TypeHighest", [](Elf64_Ehdr* e) { e->e_type = 0xffff; }, "ELF file not ET_DYN!  ", "e_type",
     65535},
};

class CheckElfHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CheckElfHeader, FirstFailingCheckDecides) {
  const HeaderCase& c = GetParam();
  Elf64_Ehdr eh = good_header();
  c.mutate(&eh);
  Refusal why{"untouched", nullptr, 0, nullptr, 0};
  const bool accepted = check_elf_header(eh, &why);
  if (c.message == nullptr) {
    EXPECT_TRUE(accepted) << why.message;
    return;
  }
  ASSERT_FALSE(accepted);
  EXPECT_STREQ(why.message, c.message);
  if (c.item == nullptr) {
    EXPECT_EQ(why.name1, nullptr);
  } else {
    EXPECT_STREQ(why.name1, c.item);
    EXPECT_EQ(why.value1, c.value);
  }
  EXPECT_EQ(why.name2, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Order, CheckElfHeader, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// plan_load

Elf64_Phdr load(uint32_t flags, uint64_t offset, uint64_t vaddr, uint64_t filesz,
                uint64_t memsz) {
  return Elf64_Phdr{PT_LOAD, flags, offset, vaddr, vaddr, filesz, memsz, 0x1000};
}

Elf64_Phdr other(uint32_t type, uint64_t offset = 0, uint64_t vaddr = 0, uint64_t size = 0) {
  return Elf64_Phdr{type, PF_R, offset, vaddr, vaddr, size, size, 8};
}

// A header for table whose entry is the start of its first load segment.
Elf64_Ehdr header_for(const std::vector<Elf64_Phdr>& t) {
  Elf64_Ehdr eh = good_header(static_cast<uint16_t>(t.size()));
  for (const Elf64_Phdr& ph : t) {
    if (ph.p_type != PT_LOAD) continue;
    eh.e_entry = ph.p_vaddr;
    break;
  }
  return eh;
}

// Every load segment's steps, in the order hoist runs them.
std::vector<LoadStep> steps_of(const LoadPlan& plan, const Elf64_Phdr* table, uint64_t page) {
  std::vector<LoadStep> all;
  for (int i = plan.first; i <= plan.last; ++i) {
    if (table[i].p_type != PT_LOAD) continue;
    SegmentSteps steps;
    plan_segment(plan, table, i, page, &steps);
    EXPECT_LE(steps.count, kMaxSegmentSteps);
    all.insert(all.end(), steps.steps, steps.steps + steps.count);
  }
  return all;
}

constexpr int kR = kProtRead, kRW = kProtRead | kProtWrite, kRX = kProtRead | kProtExec;

TEST(PlanLoad, TypicalFourSegmentExecutable) {
  // Headers as a linker lays out a PIE: read-only headers, text, relro data
  // on a page of its own past a gap, data with bss; other headers around.
  std::vector<Elf64_Phdr> t = {
      other(6, 64, 64, 8 * 56),  // PT_PHDR
      other(PT_INTERP, 0x238, 0x238, 28),
      load(PF_R, 0, 0, 0x8a0, 0x8a0),
      load(PF_R | PF_X, 0x1000, 0x1000, 0x2345, 0x2345),
      other(2, 0x4e10, 0x6e10, 0x1c0),  // PT_DYNAMIC
      load(PF_R | PF_W, 0x4e10, 0x6e10, 0x1f0, 0x1f0),
      load(PF_R | PF_W, 0x5000, 0x7000, 0x123, 0x3000),
      other(0x6474e551),  // PT_GNU_STACK
  };
  const Elf64_Ehdr eh = header_for(t);
  LoadPlan plan;
  Refusal why{};
  ASSERT_TRUE(plan_load(eh, t.data(), 0x1000, kUserEnd, 0x5123, true, &plan, &why))
      << why.message;

  EXPECT_EQ(plan.first, 2);
  EXPECT_EQ(plan.last, 6);
  EXPECT_EQ(plan.span_vaddr, 0u);
  EXPECT_EQ(page_end(plan.span_vaddr + plan.span_length, 0x1000), 0xa000u);
  EXPECT_EQ(plan.span_prot, kR);
  EXPECT_EQ(plan.span_offset, 0u);
  EXPECT_TRUE(plan.phdrs_in_first);
  EXPECT_EQ(plan.phdr_vaddr, 64u);
  const std::vector<LoadStep> expected = {
      // No hole between the headers' page and text: text starts on the next
      // page, mapped anew though the reservation holds its bytes there.
      {kMapSegment, kRX, 3, 0x1000, 0x3000, 0x1000},
      {kProtectHole, kProtNone, 5, 0x4000, 0x2000, 0},
      {kMapSegment, kRW, 5, 0x6000, 0x1000, 0x4000},
      // Data starts on the page where relro ends: no hole.  Its mapping
      // covers p_memsz; the bss pages then replace the part past the file.
      {kMapSegment, kRW, 6, 0x7000, 0x3000, 0x5000},
      {kMapBss, kRW, 6, 0x8000, 0x2000, 0},
      {kZeroTail, kRW, 6, 0x7123, 0xedd, 0},
  };
  EXPECT_EQ(steps_of(plan, t.data(), 0x1000), expected);
  EXPECT_EQ(plan.interp_index, 1);
  EXPECT_TRUE(plan.interp_in_place);
  EXPECT_EQ(plan.interp_vaddr, 0x238u);
  EXPECT_EQ(plan.interp_size, 28u);
}

// Every later segment with file bytes is mapped anew with its protection,
// as the kernel maps it, also where the reservation already holds its bytes
// at its place; one without bytes maps nothing, wherever it lies.
TEST(PlanLoad, LaterSegmentMappedAnewOrNotAtAll) {
  const Elf64_Phdr head = load(PF_R, 0, 0, 0x800, 0x800);
  struct Case {
    const char* name;
    std::vector<Elf64_Phdr> t;
    std::vector<LoadStep> steps;
  };
  const Case cases[] = {
      {"same distance, other protection",
       {head, load(PF_R | PF_X, 0x1000, 0x1000, 0x10, 0x10)},
       {{kMapSegment, kRX, 1, 0x1000, 0x1000, 0x1000}}},
      {"same distance, same protection",
       {head, load(PF_R, 0x1000, 0x1000, 0x1800, 0x1800)},
       {{kMapSegment, kR, 1, 0x1000, 0x2000, 0x1000}}},
      {"same distance past a hole",
       {head, load(PF_R | PF_W, 0x3000, 0x3000, 0x10, 0x10)},
       {{kProtectHole, kProtNone, 1, 0x1000, 0x2000, 0},
        {kMapSegment, kRW, 1, 0x3000, 0x1000, 0x3000}}},
      {"other distance: mapped anew",
       {head, load(PF_R, 0x1000, 0x2000, 0x10, 0x10)},
       {{kProtectHole, kProtNone, 1, 0x1000, 0x1000, 0},
        {kMapSegment, kR, 1, 0x2000, 0x1000, 0x1000}}},
      {"first page shared with the segment before: mapped anew",
       {head, load(PF_R | PF_W, 0x900, 0x900, 0x10, 0x10)},
       {{kMapSegment, kRW, 1, 0, 0x1000, 0}}},
      {"the segment before's bss reaches its page: mapped anew",
       {load(PF_R | PF_W, 0, 0, 0x800, 0x1100), load(PF_R, 0x1200, 0x1200, 0x10, 0x10)},
       {{kMapBss, kRW, 0, 0x1000, 0x1000, 0},
        {kZeroTail, kRW, 0, 0x800, 0x800, 0},
        {kMapSegment, kR, 1, 0x1000, 0x1000, 0x1000}}},
      {"its own bss follows its mapping",
       {head, load(PF_R | PF_W, 0x1000, 0x1000, 0x10, 0x2000)},
       {{kMapSegment, kRW, 1, 0x1000, 0x2000, 0x1000},
        {kMapBss, kRW, 1, 0x2000, 0x1000, 0},
        {kZeroTail, kRW, 1, 0x1010, 0xff0, 0}}},
      {"first segment off page zero, same distance",
       {load(PF_R, 0x40, 0x10040, 0x300, 0x300), load(PF_R | PF_X, 0x1000, 0x11000, 0x10, 0x10)},
       {{kMapSegment, kRX, 1, 0x11000, 0x1000, 0x1000}}},
      {"empty, in the page where the one before ends", {head, load(PF_R, 0x900, 0x900, 0, 0)}, {}},
      {"empty, in a page of its own: part of the hole",
       {head, load(PF_R, 0x2100, 0x2100, 0, 0)},
       {{kProtectHole, kProtNone, 1, 0x1000, 0x2000, 0}}},
      {"after an empty one, the hole starts past its page",
       {head, load(PF_R, 0x2100, 0x2100, 0, 0), load(PF_R, 0x5000, 0x5000, 0x10, 0x10)},
       {{kProtectHole, kProtNone, 1, 0x1000, 0x2000, 0},
        {kProtectHole, kProtNone, 2, 0x3000, 0x2000, 0},
        {kMapSegment, kR, 2, 0x5000, 0x1000, 0x5000}}},
  };
  for (const Case& c : cases) {
    const Elf64_Ehdr eh = header_for(c.t);
    LoadPlan plan;
    Refusal why{};
    ASSERT_TRUE(plan_load(eh, c.t.data(), 0x1000, kUserEnd, 0x10000, false, &plan, &why))
        << c.name << ": " << why.message;
    EXPECT_EQ(steps_of(plan, c.t.data(), 0x1000), c.steps) << c.name;
  }
}

TEST(PlanLoad, BssShapes) {
  struct Case {
    const char* name;
    Elf64_Phdr ph;
    std::vector<LoadStep> steps;
  };
  const Case cases[] = {
      {"no bss", load(PF_R | PF_W, 0, 0, 0x1800, 0x1800), {}},
      {"bss ends inside the last file page: zeroing only",
       load(PF_R | PF_W, 0, 0, 0x1800, 0x1f00), {{kZeroTail, kRW, 0, 0x1800, 0x800, 0}}},
      {"file image ends on a page boundary: anonymous pages only",
       load(PF_R | PF_W, 0, 0, 0x2000, 0x2001), {{kMapBss, kRW, 0, 0x2000, 0x1000, 0}}},
      {"read-only: anonymous pages, tail keeps the file's bytes",
       load(PF_R, 0, 0, 0x1800, 0x5000), {{kMapBss, kR, 0, 0x2000, 0x3000, 0}}},
      {"no access at all", load(0, 0, 0, 0x1800, 0x5000),
       {{kMapBss, kProtNone, 0, 0x2000, 0x3000, 0}}},
  };
  for (const Case& c : cases) {
    const Elf64_Ehdr eh = good_header(1);
    LoadPlan plan;
    Refusal why{};
    ASSERT_TRUE(plan_load(eh, &c.ph, 0x1000, kUserEnd, 0x10000, false, &plan, &why))
        << c.name << ": " << why.message;
    EXPECT_EQ(steps_of(plan, &c.ph, 0x1000), c.steps) << c.name;
  }
}

// A segment with nothing from the file is mapped anonymous from its first
// page, with its protection; p_offset is not looked at, so it may lie past
// the end of the file or out of step with p_vaddr.
TEST(PlanLoad, SegmentWithoutFileBytesIsAnonymousFromItsFirstPage) {
  const Elf64_Phdr text = load(PF_R | PF_X, 0, 0, 0x800, 0x800);
  struct Case {
    const char* name;
    Elf64_Phdr bss;
    std::vector<LoadStep> steps;
  };
  const Case cases[] = {
      {"read-only, mid-page",
       load(PF_R, 0x800, 0x1800, 0, 0x1000),
       {{kMapBss, kR, 1, 0x1000, 0x2000, 0}}},
      {"writable, offset past the end of the file",
       load(PF_R | PF_W, 0x100800, 0x1800, 0, 0x1000),
       {{kMapBss, kRW, 1, 0x1000, 0x2000, 0}}},
      {"offset out of step with the address",
       load(PF_R | PF_W, 0x123, 0x3000, 0, 0x10),
       {{kProtectHole, kProtNone, 1, 0x1000, 0x2000, 0}, {kMapBss, kRW, 1, 0x3000, 0x1000, 0}}},
  };
  for (const Case& c : cases) {
    const std::vector<Elf64_Phdr> t = {text, c.bss};
    const Elf64_Ehdr eh = header_for(t);
    LoadPlan plan;
    Refusal why{};
    ASSERT_TRUE(plan_load(eh, t.data(), 0x1000, kUserEnd, 0x800, false, &plan, &why))
        << c.name << ": " << why.message;
    EXPECT_EQ(steps_of(plan, t.data(), 0x1000), c.steps) << c.name;
    EXPECT_FALSE(plan.touches_file) << c.name;
  }
}

// The entry must lie in [first p_vaddr, last p_vaddr + p_memsz): anywhere
// else the jump runs memory the file did not bring, or faults in hoist.
TEST(PlanLoad, EntryInsideTheSpanOfTheLoadSegments) {
  const std::vector<Elf64_Phdr> t = {load(PF_R, 0x40, 0x10040, 0x300, 0x300),
                                     load(PF_R | PF_X, 0x1000, 0x12000, 0x500, 0x500),
                                     load(PF_R | PF_W, 0x1500, 0x13500, 0x10, 0x2000)};
  struct Case {
    uint64_t entry;
    bool accepted;
  };
  const Case cases[] = {
      {0x10040, true},              // first byte of the first segment
      {0x11000, true},              // in the hole between segments
      {0x154ff, true},              // last byte of the last segment, in its bss
      {0x15500, false},             // one past the end
      {0x1003f, false},             // in the first segment's page, before it
      {0, false},                   // an entry a shared object may leave at 0
      {0x8000000000000000, false},  // no user address after any bias
      {~uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    Elf64_Ehdr eh = header_for(t);
    eh.e_entry = c.entry;
    for (bool want_interp : {false, true}) {
      LoadPlan plan;
      Refusal why{"untouched", nullptr, 0, nullptr, 0};
      EXPECT_EQ(plan_load(eh, t.data(), 0x1000, kUserEnd, 0x10000, want_interp, &plan, &why),
                c.accepted)
          << std::hex << "entry 0x" << c.entry;
      if (!c.accepted) {
        EXPECT_STREQ(why.message, "ELF file has entry point outside its PT_LOAD segments!");
        EXPECT_EQ(why.name1, nullptr);
      }
    }
  }
}

// Replays the plan page by page over the reservation and checks what each
// page of the span ends up holding: every step lies inside the reservation
// (a fixed mapping outside it would replace memory that belongs to someone
// else), each segment's file image is backed by its own file pages, pages
// past a segment's last file page are anonymous, and the gaps between
// segments are inaccessible.  Pages that two segments share are left out:
// the later segment's mapping wins there by design.
void expect_plan_realises_segments(const std::vector<Elf64_Phdr>& t, const LoadPlan& plan,
                                   uint64_t page, const std::string& what) {
  struct Page {
    bool anonymous;
    uint64_t offset;
    int prot;
  };
  const uint64_t span_end = page_end(plan.span_vaddr + plan.span_length, page);
  std::map<uint64_t, Page> pages;
  for (uint64_t p = plan.span_vaddr; p < span_end; p += page) {
    pages[p] = Page{false, plan.span_offset + (p - plan.span_vaddr), plan.span_prot};
  }
  const std::vector<LoadStep> steps = steps_of(plan, t.data(), page);
  for (size_t i = 0; i < steps.size(); ++i) {
    const LoadStep& s = steps[i];
    const std::string step = what + " step " + std::to_string(i);
    ASSERT_GT(s.length, 0u) << step << " " << s;
    ASSERT_GE(s.vaddr, plan.span_vaddr) << step << " " << s;
    ASSERT_LE(s.vaddr + s.length, span_end) << step << " " << s;
    if (s.kind == kZeroTail) {
      // Inside one page that is still backed by the file.
      ASSERT_EQ(page_start(s.vaddr, page), page_start(s.vaddr + s.length - 1, page)) << step;
      EXPECT_FALSE(pages[page_start(s.vaddr, page)].anonymous) << step;
      EXPECT_NE(pages[page_start(s.vaddr, page)].prot & kProtWrite, 0) << step;
      continue;
    }
    ASSERT_EQ(s.vaddr % page, 0u) << step << " " << s;
    ASSERT_EQ(s.length % page, 0u) << step << " " << s;
    for (uint64_t p = s.vaddr; p < s.vaddr + s.length; p += page) {
      Page& pg = pages[p];
      if (s.kind == kProtectHole) pg.prot = kProtNone;
      if (s.kind == kMapSegment) pg = Page{false, s.offset + (p - s.vaddr), s.prot};
      if (s.kind == kMapBss) pg = Page{true, 0, s.prot};
    }
  }
  // How many load segments' pages cover each page.
  std::map<uint64_t, int> users;
  for (const Elf64_Phdr& ph : t) {
    if (ph.p_type != PT_LOAD) continue;
    for (uint64_t p = page_start(ph.p_vaddr, page); p < page_end(ph.p_vaddr + ph.p_memsz, page);
         p += page) {
      users[p] += 1;
    }
  }
  for (size_t i = 0; i < t.size(); ++i) {
    const Elf64_Phdr& ph = t[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::string seg = what + " segment " + std::to_string(i);
    // A segment with no file bytes has no file page, as the kernel maps it.
    const uint64_t file_page_end = ph.p_filesz == 0 && ph.p_memsz > 0
                                       ? page_start(ph.p_vaddr, page)
                                       : page_end(ph.p_vaddr + ph.p_filesz, page);
    for (uint64_t p = page_start(ph.p_vaddr, page); p < page_end(ph.p_vaddr + ph.p_memsz, page);
         p += page) {
      if (users[p] != 1) continue;
      const Page& pg = pages[p];
      EXPECT_EQ(pg.prot, prot_from_phdr(ph.p_flags)) << seg << " page 0x" << std::hex << p;
      if (p < file_page_end) {
        EXPECT_FALSE(pg.anonymous) << seg << " page 0x" << std::hex << p;
        EXPECT_EQ(pg.offset, page_start(ph.p_offset, page) + (p - page_start(ph.p_vaddr, page)))
            << seg << " page 0x" << std::hex << p;
      } else {
        EXPECT_TRUE(pg.anonymous) << seg << " page 0x" << std::hex << p;
      }
    }
  }
  for (const auto& [p, pg] : pages) {
    if (users[p] == 0) {
      EXPECT_EQ(pg.prot, kProtNone) << what << " gap page 0x" << std::hex << p;
    }
  }
}

TEST(PlanLoad, StepsStayInsideTheReservationForTypicalFiles) {
  struct Case {
    const char* name;
    uint64_t page_size;
    std::vector<Elf64_Phdr> t;
  };
  const std::vector<Case> cases = {
      {"single segment with bss", 0x1000, {load(PF_R | PF_W | PF_X, 0, 0, 0x123, 0x9000)}},
      {"non-zero first vaddr and offset", 0x1000,
       {other(6), load(PF_R, 0x40, 0x10040, 0x300, 0x300),
        load(PF_R | PF_X, 0x1000, 0x11000, 0x500, 0x500),
        load(PF_R | PF_W, 0x1500, 0x13500, 0x10, 0x2000)}},
      {"compact layout, segments share pages", 0x1000,
       {load(PF_R | PF_X, 0, 0, 0x1234, 0x1234), load(PF_R | PF_W, 0x1e00, 0x2e00, 0x300, 0x5000)}},
      {"64 KiB pages", 0x10000,
       {load(PF_R, 0, 0, 0x800, 0x800), load(PF_R | PF_X, 0x10000, 0x10000, 0x12345, 0x12345),
        load(PF_R | PF_W, 0x22345, 0x42345, 0x100, 0x30000)}},
  };
  for (const Case& c : cases) {
    const Elf64_Ehdr eh = header_for(c.t);
    LoadPlan plan;
    Refusal why{};
    ASSERT_TRUE(plan_load(eh, c.t.data(), c.page_size, kUserEnd, 0x100000, false, &plan, &why))
        << c.name << ": " << why.message;
    expect_plan_realises_segments(c.t, plan, c.page_size, c.name);
  }

  // The same over many generated layouts: ascending, page-congruent load
  // segments of random sizes, with other headers mixed in.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    const uint64_t page = round % 5 == 0 ? 0x10000 : 0x1000;
    std::vector<Elf64_Phdr> t;
    const int loads = 1 + static_cast<int>(rng() % 4);
    uint64_t vaddr = (rng() % 3) * page + rng() % page;
    uint64_t offset = vaddr % page;
    for (int i = 0; i < loads && static_cast<int>(t.size()) < kMaxPhnum; ++i) {
      if (rng() % 3 == 0 && static_cast<int>(t.size()) < kMaxPhnum - 1) t.push_back(other(4));
      const uint64_t filesz = rng() % (3 * page);
      const uint64_t memsz = filesz + (rng() % 2 == 0 ? 0 : rng() % (4 * page));
      const uint32_t flags = static_cast<uint32_t>(rng() % 8);
      t.push_back(load(flags, offset, vaddr, filesz, memsz));
      offset += filesz + rng() % page;
      // The next segment starts at or after this one's end, congruent to its
      // file offset.
      uint64_t next = vaddr + memsz + rng() % (3 * page);
      next += (offset - next) & (page - 1);
      vaddr = next;
    }
    const Elf64_Ehdr eh = header_for(t);
    LoadPlan plan;
    Refusal why{};
    const std::string what = "round " + std::to_string(round);
    ASSERT_TRUE(plan_load(eh, t.data(), page, kUserEnd, offset + page, false, &plan, &why))
        << what << ": " << why.message;
    expect_plan_realises_segments(t, plan, page, what);
    if (::testing::Test::HasFailure()) break;
  }
}

// Whether the interpreter path is used where it lies, as read from the
// plan; running hoist cannot tell the two apart, since both give the same
// path.
TEST(PlanLoad, InterpreterPathInPlaceOnlyWhereTheMappedBytesAreTheFilesBytes) {
  struct Case {
    const char* name;
    std::vector<Elf64_Phdr> t;
    uint64_t file_size;
    bool in_place;
  };
  const Elf64_Phdr text = load(PF_R | PF_X, 0, 0, 0x800, 0x800);
  const std::vector<Case> cases = {
      {"inside the first segment", {other(PT_INTERP, 0x238, 0x238, 28), text}, 0x800, true},
      {"ends at the end of the file image", {other(PT_INTERP, 0x7e4, 0x7e4, 28), text}, 0x800, true},
      {"reaches past the file image", {other(PT_INTERP, 0x7f0, 0x7f0, 28), text}, 0x800, false},
      {"before the first segment's offset",
       {other(PT_INTERP, 0x20, 0x20, 16), load(PF_R, 0x40, 0x40, 0x800, 0x800)}, 0x1000, false},
      {"vaddr does not match offset", {other(PT_INTERP, 0x238, 0x338, 28), text}, 0x800, false},
      {"first segment not readable",
       {other(PT_INTERP, 0x238, 0x238, 28), load(PF_X, 0, 0, 0x800, 0x800)}, 0x800, false},
      {"past the end of the file", {other(PT_INTERP, 0x238, 0x238, 28), text}, 0x240, false},
      {"empty", {other(PT_INTERP, 0x238, 0x238, 0), text}, 0x800, false},
      {"covered by the next segment's page",
       {other(PT_INTERP, 0x238, 0x238, 28), text, load(PF_R, 0x800, 0x800, 0x100, 0x100)}, 0x900,
       false},
      {"next segment on the following page",
       {other(PT_INTERP, 0x238, 0x238, 28), text, load(PF_R, 0x800, 0x1800, 0x100, 0x100)}, 0x900,
       true},
      {"larger than 4096 in place",
       {other(PT_INTERP, 0x100, 0x100, 0x2000), load(PF_R, 0, 0, 0x3000, 0x3000)}, 0x3000, true},
  };
  for (const Case& c : cases) {
    const Elf64_Ehdr eh = header_for(c.t);
    LoadPlan plan;
    Refusal why{};
    ASSERT_TRUE(plan_load(eh, c.t.data(), 0x1000, kUserEnd, c.file_size, true, &plan, &why))
        << c.name << ": " << why.message;
    EXPECT_EQ(plan.interp_index, 0) << c.name;
    EXPECT_EQ(plan.interp_in_place, c.in_place) << c.name;
  }
}

TEST(PlanLoad, InterpreterIgnoredUnlessAskedForAndLowestHeaderWins) {
  const std::vector<Elf64_Phdr> t = {load(PF_R, 0, 0, 0x800, 0x800),
                                     other(PT_INTERP, 0x5000, 0x5000, 9000),
                                     other(PT_INTERP, 0x238, 0x238, 28)};
  const Elf64_Ehdr eh = good_header(3);
  LoadPlan plan;
  Refusal why{};
  ASSERT_TRUE(plan_load(eh, t.data(), 0x1000, kUserEnd, 0x800, false, &plan, &why));
  EXPECT_EQ(plan.interp_index, -1);
  ASSERT_TRUE(plan_load(eh, t.data(), 0x1000, kUserEnd, 0x800, true, &plan, &why));
  EXPECT_EQ(plan.interp_index, 1);
  EXPECT_FALSE(plan.interp_in_place);
  EXPECT_EQ(plan.interp_size, 9000u);
  EXPECT_EQ(plan.interp_offset, 0x5000u);
}

// ---------------------------------------------------------------------------
// The user space: the plan is bounded by the one the kernel runs, not by
// x86-64's.  A span the size of user space plans; a page more, or an
// alignment that leaves no aligned place for it, is refused in a smaller
// space and planned in a larger one.

TEST(PlanLoad, BoundedByTheUserSpaceItIsGiven) {
  const uint64_t spaces[] = {uint64_t{1} << 39, 0x7ffffffff000, uint64_t{1} << 48};
  for (const uint64_t user_end : spaces) {
    SCOPED_TRACE(::testing::Message() << std::hex << "user space 0x" << user_end);
    for (const uint64_t span : {user_end, user_end + 0x1000}) {
      const std::vector<Elf64_Phdr> t = {load(PF_R, 0, 0, 0x100, span)};
      LoadPlan plan;
      Refusal why{};
      EXPECT_EQ(plan_load(header_for(t), t.data(), 0x1000, user_end, 0x100, false, &plan, &why),
                span <= user_end);
    }
    for (const uint64_t space : spaces) {
      // Aligned to the next power of two above the space: no room for a
      // page there in a space that size or smaller.
      std::vector<Elf64_Phdr> t = {load(PF_R, 0, 0, 0x100, 0x1000)};
      t[0].p_align = uint64_t{1} << (64 - __builtin_clzll(space - 1));
      LoadPlan plan;
      Refusal why{};
      EXPECT_EQ(plan_load(header_for(t), t.data(), 0x1000, user_end, 0x100, false, &plan, &why),
                t[0].p_align <= user_end - 0x1000)
          << std::hex << "p_align 0x" << t[0].p_align;
    }
  }
}

// Each kind of kernel's greatest top as configure computes it
// (cmake/HoistOptions.cmake, VA:PAGE:TOP rows for this architecture, comma-separated), from
// hoist's own arithmetic: the user space found from an address on the
// stack, anywhere the kernel may start the stack, and the room below it.
TEST(UserSpace, GreatestTopsAsConfigureHasThem) {
  std::istringstream rows(HOIST_TEST_GREATEST_TOPS);
  int seen = 0;
  for (std::string row; std::getline(rows, row, ',');) {
    SCOPED_TRACE(row);
    uint64_t va = 0, page = 0, top = 0;
    ASSERT_EQ(sscanf(row.c_str(), "%lu:%lu:%lx", &va, &page, &top), 3);
    const uint64_t end = hoist::arch::user_space_end(top);
    // 2^N, or a page below it, with N at most the VA size (a 52- or 56-bit
    // kernel lays a process out in 48 or 47 bits).
    const uint64_t power = page_end(end, 0x10000);
    EXPECT_TRUE((power & (power - 1)) == 0 && power <= uint64_t{1} << va) << std::hex << end;
    const uint64_t lowest_stack = end - hoist::arch::stack_random_range(page);
    for (const uint64_t stack : {end - 8, lowest_stack, lowest_stack - 0x1000 * 32}) {
      EXPECT_EQ(hoist::arch::user_space_end(stack), end) << std::hex << "stack at 0x" << stack;
    }
    EXPECT_EQ(page_start(hoist::greatest_top(end, page), HOIST_TEST_LINK_PAGE), top);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace hoist_unit
