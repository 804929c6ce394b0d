// What hoist, as a program's interpreter, reads from the program's headers
// in memory: the real interpreter its note or its dynamic section gives,
// and where the program would lie under hoist's image.  The "program" is a
// buffer of this process, its headers pointing into it.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/mapped_program.h"

namespace hoist_unit {
namespace {

using hoist::Elf64_Phdr;
using hoist::MappedProgram;
using hoist::Refusal;

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtNote = 4, kPtPhdr = 6;
// phdr() gives this flag to each header it builds, so a test that wants an unreadable segment has
// to clear p_flags afterwards.
constexpr uint32_t kPfR = 4;
constexpr char kStandard[] = "/lib/standard-ld.so";

// Bytes at link-time addresses 0.. of a program whose bias is the buffer's
// address; one readable load segment covers them all.
struct Program {
  // Bytes that no case writes stay zero. The alignment makes an offset that is a multiple of 8 an
  // 8-aligned address as well, which the 64-bit entries of a dynamic section need.
  alignas(8) unsigned char bytes[0x3000] = {};
  std::vector<Elf64_Phdr> table;
  // The bias is this object's own address, so a copy has a different one. The table holds
  // link-time addresses alone and stays valid in a copy.
  uint64_t bias() const { return reinterpret_cast<uint64_t>(bytes); }
  // The view borrows the table's storage. Adding a header can move that storage, so take the view
  // after the last push_back, as find() does.
  MappedProgram view() const { return {table.data(), table.size(), bias()}; }
};

// Nothing is checked here: at + size must stay within the 0x3000 bytes.
void put(Program* p, uint64_t at, const void* data, size_t size) { memcpy(p->bytes + at, data, size); }

// One note at at: its header, owner and description, padded to align.
uint64_t put_note(Program* p, uint64_t at, const std::string& owner, uint32_t type,
                  const std::string& desc, uint64_t align = 4) {
  // The owner's size counts its NUL, so "hoist" gives 6. The description's size is taken as it is:
  // a caller that wants a NUL counted must put it into desc.
  const uint32_t header[3] = {static_cast<uint32_t>(owner.size() + 1),
                              static_cast<uint32_t>(desc.size()), type};
  put(p, at, header, sizeof header);
  at += sizeof header;
  put(p, at, owner.c_str(), owner.size() + 1);
  at += (owner.size() + 1 + align - 1) & ~(align - 1);
  put(p, at, desc.data(), desc.size());
  // The result is the padded end, usable both as the place of the next note and, less the start,
  // as the header's size. With align 4, "hoist" and a 25-byte description at 0x100: 12 bytes of
  // header, 6 padded to 8, so the description starts at 0x114; 25 padded to 28 ends the note at
  // 0x130.
  return at + ((desc.size() + align - 1) & ~(align - 1));
}

// File offset, virtual and physical address are all vaddr, and the file size equals the memory
// size, so a segment made here has no zero-filled tail.
Elf64_Phdr phdr(uint32_t type, uint64_t vaddr, uint64_t size, uint64_t align = 4) {
  return Elf64_Phdr{type, kPfR, vaddr, vaddr, vaddr, size, size, align};
}

// The load segment takes index 0. The first header a case adds is therefore number 1, which is the
// "segment=1" in the expected refusals.
Program with_load() {
  Program p;
  p.table.push_back(phdr(kPtLoad, 0, sizeof p.bytes, 0x1000));
  return p;
}

struct Outcome {
  bool ok;
  std::string path;  // "" for none
  std::string line;  // the refusal's message and first item
};

// Flattens a call into comparable strings. A null path and an empty one both become "", and the
// line stays empty unless the call was refused. For a refusal the line is the message followed
// directly by the first item, as in "...  segment=1"; a second item would not show.
Outcome find(const Program& p) {
  const char* path = nullptr;
  Refusal why{""};
  const bool ok = hoist::find_real_interpreter(p.view(), kStandard, &path, &why);
  std::string line = why.message;
  if (!ok && why.name1 != nullptr) line += std::string(why.name1) + "=" + std::to_string(static_cast<int64_t>(why.value1.bits));
  return {ok, path != nullptr ? path : "", ok ? "" : line};
}

// Both variants share the value and the terminator, so the first entry's tag is all that tells a
// program needing a library from one that needs none.
void add_dynamic(Program* p, uint64_t at, bool needed) {
  const int64_t dyn[] = {needed ? 1 : 12, 0x10, 0, 0};  // DT_NEEDED or DT_INIT, then DT_NULL
  put(p, at, dyn, sizeof dyn);
  p->table.push_back(phdr(kPtDynamic, at, sizeof dyn, 8));
}

TEST(RealInterpreter, FromTheNoteElseTheDynamicSection) {
  // The NUL is appended by hand because put_note() writes desc.size() bytes, and that size leaves
  // out a string's own terminator. The description is 25 bytes long.
  const std::string musl = std::string("/lib/ld-musl-x86_64.so.1") + '\0';
  struct Case {
    const char* name;
    void (*make)(Program*, const std::string&);
    Outcome expected;
  };
  const Case cases[] = {
      {"note names a path",
       [](Program* p, const std::string& m) {
         const uint64_t end = put_note(p, 0x100, "hoist", 1, m);
         p->table.push_back(phdr(kPtNote, 0x100, end - 0x100));
         // Without the note this section would give kStandard, so the expected path shows that the
         // note wins.
         add_dynamic(p, 0x800, true);
       },
       {true, "/lib/ld-musl-x86_64.so.1", ""}},
      {"note with the NUL alone names none, libraries or not",
       [](Program* p, const std::string&) {
         // The dynamic header comes first in the table here, so the result must not depend on
         // which of the two headers is met first. An empty name in the note also overrides the
         // needed library.
         add_dynamic(p, 0x800, true);
         const uint64_t end = put_note(p, 0x100, "hoist", 1, std::string(1, '\0'));
         p->table.push_back(phdr(kPtNote, 0x100, end - 0x100));
       },
       {true, "", ""}},
      {"after other notes in the same header, and behind an 8-aligned header",
       [](Program* p, const std::string& m) {
         uint64_t end = put_note(p, 0x100, "GNU", 5, std::string(16, 'p'), 8);
         p->table.push_back(phdr(kPtNote, 0x100, end - 0x100, 8));
         // These four notes are chained through end and share one header. Two near misses stand
         // before the right one: "hoisty" has the right type but a longer owner, and the next has
         // the right owner but type 2. Owner and type must both match.
         end = put_note(p, 0x200, "GNU", 3, std::string(20, 'b'));
         end = put_note(p, end, "hoisty", 1, "/wrong");
         end = put_note(p, end, "hoist", 2, "/wrong");
         end = put_note(p, end, "hoist", 1, m);
         p->table.push_back(phdr(kPtNote, 0x200, end - 0x200));
       },
       {true, "/lib/ld-musl-x86_64.so.1", ""}},
      {"no note, a library needed: the standard linker",
       [](Program* p, const std::string&) { add_dynamic(p, 0x800, true); },
       {true, kStandard, ""}},
      {"no note, no library needed (a static-pie): none",
       [](Program* p, const std::string&) { add_dynamic(p, 0x800, false); }, {true, "", ""}},
      {"no note, no dynamic section: none", [](Program*, const std::string&) {}, {true, "", ""}},
      {"a note cut short by its header is no note",
       [](Program* p, const std::string& m) {
         add_dynamic(p, 0x800, true);
         put_note(p, 0x100, "hoist", 1, m);
         // 24 bytes cover the note's header, the padded owner and 4 of the description's 25 bytes.
         // The note is passed over without a refusal, and the dynamic section decides.
         p->table.push_back(phdr(kPtNote, 0x100, 12 + 8 + 4));
       },
       {true, kStandard, ""}},
      {"description without its NUL",
       [](Program* p, const std::string&) {
         // The description is 10 bytes and its padding is two zero bytes. A reader that ran on
         // into the padding would find a NUL there, but it lies outside the stated size, so the
         // note is refused.
         const uint64_t end = put_note(p, 0x100, "hoist", 1, "/lib/ld.so");
         p->table.push_back(phdr(kPtNote, 0x100, end - 0x100));
       },
       {false, "", "ELF file has unreasonable interpreter note!  segment=1"}},
      {"description longer than a path",
       [](Program* p, const std::string&) {
         // 4097 bytes with the NUL in its place, so the length alone causes the refusal.
         const uint64_t end = put_note(p, 0x100, "hoist", 1, std::string(4096, 'a') + '\0');
         p->table.push_back(phdr(kPtNote, 0x100, end - 0x100));
       },
       {false, "", "ELF file has unreasonable interpreter note!  segment=1"}},
      {"PT_NOTE beyond the load segments",
       [](Program* p, const std::string&) { p->table.push_back(phdr(kPtNote, 0x2ff0, 0x20)); },
       {false, "", "ELF file has PT_NOTE outside its segments!  segment=1"}},
      {"PT_DYNAMIC beyond the load segments",
       [](Program* p, const std::string&) {
         // The end wraps round: 2^64 - 9 plus 0x20 is 0x17. A check that just compared start +
         // size with the segment's end would take this for a range inside it.
         p->table.push_back(phdr(kPtDynamic, ~uint64_t{0} - 8, 0x20));
       },
       {false, "", "ELF file has PT_DYNAMIC outside its segments!  segment=1"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh program, since make() writes to both the bytes and the table.
    Program p = with_load();
    c.make(&p, musl);
    const Outcome got = find(p);
    EXPECT_EQ(got.ok, c.expected.ok) << c.name;
    EXPECT_EQ(got.path, c.expected.path) << c.name;
    EXPECT_EQ(got.line, c.expected.line) << c.name;
  }
}

TEST(RealInterpreter, UnreadableSegmentsHoldNoNote) {
  Program p = with_load();
  // The note's range, 0x100 to 0x120, still lies inside the load segment's addresses. Without the
  // read flag the segment does not count as covering it, and the refusal is the same as for a
  // range outside.
  p.table[0].p_flags = 0;
  p.table.push_back(phdr(kPtNote, 0x100, 0x20));
  EXPECT_EQ(find(p).line, "ELF file has PT_NOTE outside its segments!  segment=1");
}

// The kernel maps hoist over whatever of the program lies in [0, end).
TEST(ProgramPlace, HeadersAndSegmentsBelowHoistsEndAreRefused) {
  constexpr uint64_t kEnd = 0x40001000;
  Refusal why{""};
  // The bound is exclusive: a table starting exactly at kEnd passes, and one starting 8 bytes
  // lower is refused. Zero as the second argument is refused even at the address that passed with
  // 8.
  EXPECT_TRUE(hoist::check_table_place(kEnd, 8, kEnd, &why));
  EXPECT_FALSE(hoist::check_table_place(kEnd - 8, 8, kEnd, &why));
  EXPECT_STREQ(why.message, "ELF file has program headers in hoist's image or reserve!");
  EXPECT_FALSE(hoist::check_table_place(kEnd, 0, kEnd, &why));

  // Unsorted, as the kernel maps an ET_EXEC file's segments: each one is
  // checked.
  const Elf64_Phdr table[] = {phdr(kPtPhdr, 0x2040, 0x100), phdr(kPtLoad, 0x2000, 0x1000),
                              phdr(kPtNote, 0, 0x10), phdr(kPtLoad, 0, 0x1000)};
  // The bias is the table's address in memory less PT_PHDR's link-time address: 0x555555556040 -
  // 0x2040 = 0x555555554000.
  EXPECT_EQ(hoist::mapped_bias(table, 4, 0x555555556040), 0x555555554000u);
  EXPECT_EQ(hoist::mapped_bias(table + 1, 3, 0x402040), 0u) << "no PT_PHDR: an ET_EXEC file";
  EXPECT_TRUE(hoist::check_segment_places(MappedProgram{table, 4, kEnd}, kEnd, &why));
  // The load segment at 0x2000 now starts at kEnd + 0x1000 and passes; the one at 0 starts 0x1000
  // below kEnd and is refused. The note at index 2 lies just as low but is not a load segment, so
  // the number reported is 3, an index into the whole table.
  EXPECT_FALSE(hoist::check_segment_places(MappedProgram{table, 4, kEnd - 0x1000}, kEnd, &why));
  EXPECT_STREQ(why.message, "ELF file has PT_LOAD segment in hoist's image or reserve!  ");
  EXPECT_STREQ(why.name1, "segment");
  EXPECT_EQ(why.value1.bits, 3u);
}

}  // namespace
}  // namespace hoist_unit
