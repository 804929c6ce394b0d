// The fuzz target is only as good as its checks: a plan made by plan_load
// for a sound file passes them, and each kind of unsafe plan is caught.
#include "plan_checker.h"

#include <string.h>

#include <functional>

#include <gtest/gtest.h>

#include "elf_builder.h"

namespace {

using namespace hoist;
using hoist_test::Bytes;
using hoist_test::ElfSpec;
using hoist_test::PhdrSpec;

// x86-64's user space under 4-level paging.
constexpr uint64_t kUserEnd = 0x7ffffffff000;

// Text at 0 with the table and an interpreter path in place; data at
// 0x3100 with a bss that ends past its last file page, behind a hole.
Bytes sound_file() {
  // Later cases index the table by the order built here: 0 is the text, 1 the data segment, 2 the
  // PT_INTERP header, so each push_back must keep its place.
  ElfSpec s = hoist_test::exit_program(0);
  // 0x400 bytes take in the path placed at 0x300 and still end within the first page, so the hole
  // runs from 0x1000 to 0x3000.
  s.phdrs[0].filesz = s.phdrs[0].memsz = 0x400;
  // File bytes fill 0x3100 to 0x3180 and memory ends at 0x6100. With 4096-byte pages that gives a
  // file page at 0x3000, a zero tail from 0x3180 to 0x4000, and bss pages from 0x4000 to 0x7000.
  s.phdrs.push_back(PhdrSpec{1, 6, 0x1100, 0x3100, 0, 0x80, 0x3000, 0x1000});
  s.phdrs.push_back(PhdrSpec{3, 4, 0x300, 0x300, 0, 12, 12, 1});
  const std::string path = "/lib/ld.so";
  s.blobs.emplace_back(0x300, Bytes(path.begin(), path.end() + 1));
  // The data's last file byte is at 0x1100 + 0x80 - 1, so the file must be at least this long to
  // hold it.
  s.min_size = 0x1180;
  return hoist_test::build_elf(s);
}

// Holds the plan together with the header and table it was made from, so a case can falsify either
// side and leave the other as it was.
struct Planned {
  Bytes bytes;
  Elf64_Ehdr eh;
  Elf64_Phdr table[kMaxPhnum];
  LoadPlan plan;
  std::vector<LoadStep> steps;
};

Planned plan_sound_file() {
  Planned p;
  p.bytes = sound_file();
  memcpy(&p.eh, p.bytes.data(), sizeof p.eh);
  // Needs eh filled first, since both the table's place and its length come from it.
  memcpy(p.table, p.bytes.data() + p.eh.e_phoff, p.eh.e_phnum * sizeof(Elf64_Phdr));
  Refusal why;
  // A fatal assertion cannot be used in a function that returns a value, so a refusal is recorded
  // as a failure and the code below still runs.
  EXPECT_TRUE(
      plan_load(p.eh, p.table, 4096, kUserEnd, p.bytes.size(), true, &p.plan, &why));
  p.steps = hoist_fuzz::plan_steps(p.plan, p.table, 4096);
  return p;
}

// Returns the first step of that kind, as a pointer into the vector that holds only until the
// vector is changed. If there is none, the test fails, but the caller still gets a dummy step it
// can write to.
LoadStep* step_of_kind(std::vector<LoadStep>* steps, StepKind kind) {
  for (LoadStep& s : *steps) {
    if (s.kind == kind) return &s;
  }
  ADD_FAILURE() << "plan has no step of kind " << int{kind};
  static LoadStep none;
  return &none;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

TEST(PlanChecker, PlanOfSoundFilePasses) {
  Planned p = plan_sound_file();
  // Fatal, because the corruptions below count on exactly these steps.
  ASSERT_EQ(p.steps.size(), 4u);  // hole, segment, bss, zero tail
  ASSERT_TRUE(p.plan.interp_in_place);
  const auto v = hoist_fuzz::plan_violations({p.bytes.data(), p.bytes.size()}, p.eh, p.table,
                                             4096, kUserEnd, true, p.plan, p.steps);
  EXPECT_TRUE(v.empty()) << joined(v);
  EXPECT_TRUE(hoist_fuzz::check_file({p.bytes.data(), p.bytes.size()}).violations.empty());
}

// One way to spoil a sound plan, and a part of the message that must result.
struct Corruption {
  const char* name;
  std::function<void(Planned*)> apply;
  uint64_t file_size;  // 0: the whole file
  const char* expected;
};

// Other violations may be reported beside the expected one, as a single change can break several
// rules.
TEST(PlanChecker, CatchesUnsafePlans) {
  const Corruption cases[] = {
      {"segment mapped past the reservation",
       [](Planned* p) { step_of_kind(&p->steps, kMapSegment)->vaddr += 0x10000; }, 0,
       "outside the reservation"},
      {"hole below the reservation", [](Planned* p) { p->plan.span_vaddr = 0x2000; }, 0,
       "outside the reservation"},
      {"reservation too short", [](Planned* p) { p->plan.span_length = 0x3000; }, 0,
       "outside the reservation"},
      {"step that wraps",
       [](Planned* p) { step_of_kind(&p->steps, kMapBss)->length = ~uint64_t{0}; }, 0, "wraps"},
      {"unaligned segment offset",
       [](Planned* p) { step_of_kind(&p->steps, kMapSegment)->offset = 0x1100; }, 0,
       "not page-aligned"},
      {"empty hole", [](Planned* p) { step_of_kind(&p->steps, kProtectHole)->length = 0; }, 0,
       "is empty"},
      {"zero tail over two pages",
       [](Planned* p) { step_of_kind(&p->steps, kZeroTail)->length += 0x10; }, 0,
       "more than one page"},
      {"zero tail in a page past the end of the file", [](Planned*) {}, 0x1000,
       "past the end of the file"},
      {"zero tail in read-only memory",
       [](Planned* p) { step_of_kind(&p->steps, kMapSegment)->prot = kProtRead; }, 0,
       "without access"},
      {"zero tail inside a hole",
       [](Planned* p) {
         // Copied by value, as the vector they come from is replaced below.
         const LoadStep map = *step_of_kind(&p->steps, kMapSegment);
         const LoadStep zero = *step_of_kind(&p->steps, kZeroTail);
         // The order matters: the hole covers 0x3000 to 0x4000 after the file page is mapped, so
         // the zero tail at 0x3180 then writes to memory without access.
         p->steps = {map, LoadStep{kProtectHole, kProtNone, map.index, 0x3000, 0x1000, 0}, zero};
       },
       0, "without access"},
      {"step for a header that is no load segment",
       [](Planned* p) { step_of_kind(&p->steps, kMapBss)->index = 2; }, 0, "names no load segment"},
      {"segment left to the reservation's pages",
       [](Planned* p) {
         std::erase_if(p->steps, [](const LoadStep& s) { return s.kind == kMapSegment; });
       },
       0, "has 0 file mappings"},
      {"segment mapped without its final protection",
       [](Planned* p) { step_of_kind(&p->steps, kMapSegment)->prot = kProtRead | kProtWrite | kProtExec; },
       0, "not as its header says"},
      {"hole left accessible",
       [](Planned* p) {
         std::erase_if(p->steps, [](const LoadStep& s) { return s.kind == kProtectHole; });
       },
       0, "lies in no segment, yet is accessible"},
      {"alignment not the largest p_align", [](Planned* p) { p->plan.span_align = 0x10000; }, 0,
       "the largest p_align asks"},
      {"stack not made executable as asked",
       [](Planned* p) { p->plan.exec_stack = true; }, 0, "against the last PT_GNU_STACK"},
      {"AT_PHDR in the first of two segments holding the table",
       [](Planned* p) { p->plan.phdr_vaddr += 0x10; }, 0, "the last segment holding e_phoff"},
      {"segment larger in the file than in memory", [](Planned* p) { p->table[1].p_filesz = 0x4000; },
       0, "above p_memsz"},
      {"interpreter vaddr off its offset", [](Planned* p) { p->plan.interp_vaddr += 0x1000; }, 0,
       "inconsistent"},
      {"interpreter in place past the segment",
       [](Planned* p) {
         // Both move together, because changing one alone would break their agreement instead.
         // 0x1300 lies past the first segment's 0x400 bytes.
         p->plan.interp_vaddr = 0x1300;
         p->plan.interp_offset = 0x1300;
       },
       0, "outside the first segment"},
      {"interpreter scan into a hole", [](Planned* p) { p->plan.interp_vaddr = 0x2300; }, 0,
       "scan faults"},
      {"wrong PT_INTERP index", [](Planned* p) { p->plan.interp_index = 0; }, 0, "names PT_INTERP"},
      {"entry past the reservation", [](Planned* p) { p->eh.e_entry = 0x7000; }, 0,
       "entry 0x7000 lies outside"},
      {"file page for a segment without file bytes", [](Planned* p) { p->table[1].p_filesz = 0; },
       0, "has no file bytes"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned afresh for each case, so no corruption carries over to the next.
    Planned p = plan_sound_file();
    c.apply(&p);
    // Only the size reported to the checker shrinks. At 0x1000 the data's file page, at offset
    // 0x1000, starts right at the end of the file.
    const size_t size = c.file_size != 0 ? c.file_size : p.bytes.size();
    const std::string v = joined(hoist_fuzz::plan_violations({p.bytes.data(), size}, p.eh, p.table,
                                                             4096, kUserEnd, true, p.plan,
                                                             p.steps));
    EXPECT_NE(v.find(c.expected), std::string::npos) << v;
  }
}

}  // namespace
