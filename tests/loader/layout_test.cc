// hoist's images have the layout every build must give them: the delivered
// one at the build's RESERVE_TOP, and the same objects linked with 1 GiB and
// 64 GiB reservations.  Only what holds for any build is checked; addresses
// that follow from the size of the code are read from the image and checked
// against the rules that place them.

#include <elf.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "hoist_test/paths.h"

namespace hoist_test {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kTextStart = 0x10000;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct ImageCase {
  const char* name;
  std::string path;
  std::string linked;  // the link output before the fill
  uint64_t top;        // the RESERVE_TOP it was built with
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

const ImageCase kImages[] = {
    {"Delivered", kHoist, kHoistLinked, kReserveTop},
    {"Reserve1GiB", kHoist1G, std::string(kHoist1G) + ".linked", 0x40000000},
    {"Reserve64GiB", kHoist64G, std::string(kHoist64G) + ".linked", 0x1000000000},
};

class ImageLayout : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override { img_ = read_elf_image(GetParam().path); }

  const ElfImage& image() const { return img_; }
  uint64_t top() const { return GetParam().top; }

  const Section& section(const char* name) const {
    const Section* s = image().section(name);
    if (s == nullptr) throw std::runtime_error(std::string("hoist has no section ") + name);
    return *s;
  }

  const Elf64_Sym& symbol(const char* name) const {
    const Symbol* s = image().symbol(name);
    if (s == nullptr) throw std::runtime_error(std::string("hoist has no symbol ") + name);
    return s->sym;
  }

  uint64_t section_index(const char* name) const {
    const Section* s = &section(name);
    return static_cast<uint64_t>(s - image().sections.data());
  }

 private:
  ElfImage img_;
};

uint64_t end_of(const Section& s) { return s.header.sh_addr + s.header.sh_size; }

TEST_P(ImageLayout, ElfHeaderFixedFields) {
  const Elf64_Ehdr& h = image().header;
  EXPECT_EQ(memcmp(h.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(h.e_ident[EI_VERSION], EV_CURRENT);
  EXPECT_EQ(h.e_ident[EI_OSABI], ELFOSABI_SYSV);
  EXPECT_EQ(h.e_ident[EI_ABIVERSION], 0);
  EXPECT_EQ(h.e_type, ET_EXEC);
  EXPECT_EQ(h.e_machine, EM_X86_64);
  EXPECT_EQ(h.e_version, EV_CURRENT);
  EXPECT_EQ(h.e_phoff, 64u);
  EXPECT_EQ(h.e_flags, 0u);
  EXPECT_EQ(h.e_ehsize, 64);
  EXPECT_EQ(h.e_phentsize, 56);
  EXPECT_EQ(h.e_phnum, 6);
  EXPECT_EQ(h.e_entry, symbol("_start").st_value);
  EXPECT_EQ(h.e_entry, section(".text").header.sh_addr) << "_start must be the first byte of .text";
}

TEST_P(ImageLayout, SixProgramHeadersInOrder) {
  struct Expected {
    uint32_t type;
    uint32_t flags;
    uint64_t align;
  };
  const Expected expected[] = {
      {PT_LOAD, PF_R | PF_X, kPage},
      {PT_LOAD, PF_R | PF_W, kPage},
      {PT_LOAD, 0, kPage},
      {PT_LOAD, PF_R | PF_W, kPage},
      {PT_NOTE, PF_R, 4},
      {PT_GNU_STACK, PF_R | PF_W, 8},
  };
  const auto& ph = image().phdrs;
  ASSERT_EQ(ph.size(), std::size(expected));
  for (size_t i = 0; i < ph.size(); ++i) {
    SCOPED_TRACE("program header " + std::to_string(i));
    EXPECT_EQ(ph[i].p_type, expected[i].type);
    EXPECT_EQ(ph[i].p_flags, expected[i].flags);
    EXPECT_EQ(ph[i].p_align, expected[i].align);
    EXPECT_EQ(ph[i].p_paddr, ph[i].p_vaddr);
    if (ph[i].p_type == PT_LOAD && ph[i].p_memsz != 0) {
      EXPECT_EQ(ph[i].p_offset % kPage, ph[i].p_vaddr % kPage) << "the kernel could not map it";
    }
  }
}

// The kernel tells a program where its program-header table lies from the
// last PT_LOAD whose file bytes hold the table's first byte; a filled reserve that began at
// file offset 0 would take that part from the text segment.
TEST_P(ImageLayout, OnlyTheTextSegmentHoldsTheProgramHeaderTable) {
  const Elf64_Ehdr& h = image().header;
  for (size_t i = 0; i < image().phdrs.size(); ++i) {
    const Elf64_Phdr& ph = image().phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    const bool holds = ph.p_offset <= h.e_phoff && h.e_phoff < ph.p_offset + ph.p_filesz;
    EXPECT_EQ(holds, i == 0) << "program header " << i;
  }
}

TEST_P(ImageLayout, TextSegmentStartsTheFileAtTextStartAndEndsAtEtext) {
  const Elf64_Phdr& text = image().phdrs.at(0);
  EXPECT_EQ(text.p_offset, 0u);
  EXPECT_EQ(text.p_vaddr, kTextStart);
  EXPECT_EQ(symbol("TEXT_START").st_value, kTextStart);
  EXPECT_EQ(text.p_filesz, text.p_memsz);
  const uint64_t etext = symbol("etext").st_value;
  EXPECT_EQ(text.p_vaddr + text.p_memsz, etext);
  EXPECT_EQ(end_of(section(".rodata")), etext) << "etext ends .rodata, not .text";

  // Header, table, note, code and constants, contiguous and in this order:
  // each section right after the one before, at its own alignment, and in
  // the file where the one mapping of the segment puts it.
  uint64_t end = kTextStart + sizeof(Elf64_Ehdr) + image().phdrs.size() * sizeof(Elf64_Phdr);
  for (const char* name : {".note.gnu.build-id", ".text", ".rodata"}) {
    const Section& s = section(name);
    EXPECT_EQ(s.header.sh_addr, align_up(end, s.header.sh_addralign)) << name;
    EXPECT_EQ(s.header.sh_offset, s.header.sh_addr - kTextStart) << name;
    end = end_of(s);
  }
}

TEST_P(ImageLayout, BssSegmentHasNoFileBytesAndCoversBss) {
  const Elf64_Phdr& seg = image().phdrs.at(1);
  const Section& bss = section(".bss");
  EXPECT_EQ(seg.p_filesz, 0u);
  EXPECT_LE(seg.p_vaddr, bss.header.sh_addr);
  EXPECT_GE(seg.p_vaddr + seg.p_memsz, end_of(bss));
  // 2 MiB above the end of entry 0 when nothing is reserved; otherwise on
  // the page right after entry 0's last, so that no page lies between
  // them.  Either way at the same offset within its page as etext, raised
  // to .bss's own alignment.
  const uint64_t etext = symbol("etext").st_value;
  const uint64_t align = bss.header.sh_addralign;
  if (top() == 0) {
    EXPECT_EQ(bss.header.sh_addr, align_up(etext + 0x200000, align));
  } else {
    EXPECT_EQ(bss.header.sh_addr, align_up(align_up(etext, kPage) + etext % kPage, align));
    EXPECT_EQ(seg.p_vaddr / kPage * kPage, align_up(etext, kPage));
  }
  EXPECT_EQ(bss.header.sh_offset % kPage, bss.header.sh_addr % kPage);
}

TEST_P(ImageLayout, ReserveHeaderHoldsNoSectionAndReachesUpToReserveTop) {
  const Elf64_Phdr& reserve = image().phdrs.at(2);
  EXPECT_EQ(reserve.p_type, PT_LOAD);
  EXPECT_EQ(reserve.p_flags, 0u);
  int without_access = 0;
  for (const auto& ph : image().phdrs) without_access += ph.p_type == PT_LOAD && ph.p_flags == 0;
  EXPECT_EQ(without_access, 1) << "the reserve header is the only PT_LOAD without access rights";
  for (const Section& s : image().sections) {
    if ((s.header.sh_flags & SHF_ALLOC) == 0 || s.header.sh_size == 0) continue;
    const bool inside = s.header.sh_addr < reserve.p_vaddr + reserve.p_memsz &&
                        reserve.p_vaddr < s.header.sh_addr + s.header.sh_size;
    EXPECT_FALSE(inside) << s.name << " lies in the reserve header";
  }
  EXPECT_EQ(symbol("RESERVE_TOP").st_value, top())
      << "the image does not carry the top it was built with";
  EXPECT_EQ(reserve.p_filesz, reserve.p_memsz) << "the reserve header was not filled";
  const uint64_t reserve_start = symbol("RESERVE_START").st_value;
  EXPECT_EQ(reserve_start, align_up(end_of(section(".bss")), kPage));
  if (top() == 0) {
    // Empty, at address 0, at the file position where entry 0's contents
    // end.
    EXPECT_EQ(reserve.p_vaddr, 0u);
    EXPECT_EQ(reserve.p_memsz, 0u);
    EXPECT_EQ(reserve.p_offset, symbol("etext").st_value - kTextStart);
  } else {
    // From the first page above .bss up to the top, from the file page
    // after entry 0's contents, which _r_debug's bytes begin.
    EXPECT_EQ(reserve.p_vaddr, reserve_start);
    EXPECT_EQ(reserve.p_vaddr + reserve.p_memsz, top());
    EXPECT_EQ(reserve.p_offset, section(".r_debug").header.sh_offset);
    // Only the two empty sections that give it its extent touch it.
    EXPECT_EQ(section(".reserve_start").header.sh_addr, reserve_start);
    EXPECT_EQ(section(".reserve_top").header.sh_addr, top());
    for (const char* end : {".reserve_start", ".reserve_top"}) {
      EXPECT_EQ(section(end).header.sh_size, 0u) << end;
    }
  }
}

TEST_P(ImageLayout, LinkOutputHasReserveFileSizeZeroAndTheFillChangesNothingElse) {
  const ElfImage linked = read_elf_image(GetParam().linked);
  ASSERT_EQ(linked.phdrs.size(), 6u);
  EXPECT_EQ(linked.phdrs[2].p_filesz, 0u);
  EXPECT_EQ(linked.phdrs[2].p_flags, 0u);
  EXPECT_EQ(linked.phdrs[2].p_memsz, image().phdrs.at(2).p_memsz);
  // The fill rewrites the reserve header's p_filesz and nothing else; with
  // nothing reserved, not even that.
  Bytes expected = linked.bytes;
  const size_t field =
      linked.header.e_phoff + 2 * sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_filesz);
  memcpy(expected.data() + field, &linked.phdrs[2].p_memsz, sizeof(uint64_t));
  EXPECT_TRUE(expected == image().bytes) << "the image differs from the filled link output";
  if (top() == 0) {
    EXPECT_TRUE(linked.bytes == image().bytes) << "the image differs from the link output";
  }
}

TEST_P(ImageLayout, RDebugPageHoldsTheFortyZeroBytesOfRDebug) {
  const Elf64_Phdr& seg = image().phdrs.at(3);
  const Section& rd = section(".r_debug");
  EXPECT_EQ(seg.p_filesz, 40u);
  EXPECT_EQ(seg.p_memsz, 40u);
  EXPECT_EQ(seg.p_vaddr % kPage, 0u);
  EXPECT_EQ(seg.p_offset % kPage, 0u);
  EXPECT_EQ(seg.p_vaddr, rd.header.sh_addr);
  EXPECT_EQ(seg.p_offset, rd.header.sh_offset);
  EXPECT_EQ(rd.header.sh_size, 40u);
  // The first page boundary above .bss, or the page at the top of the
  // reserve; and the next page of the file after entry 0.
  const uint64_t above_bss = align_up(end_of(section(".bss")), kPage);
  EXPECT_EQ(rd.header.sh_addr, top() == 0 ? above_bss : top());
  EXPECT_EQ(rd.header.sh_offset, align_up(symbol("etext").st_value - kTextStart, kPage));
  EXPECT_EQ(symbol("RESERVE_START").st_value, above_bss);

  const Elf64_Sym& r = symbol("_r_debug");
  EXPECT_EQ(r.st_value, rd.header.sh_addr);
  EXPECT_EQ(r.st_size, 40u);
  EXPECT_EQ(r.st_shndx, section_index(".r_debug"));
  ASSERT_LE(rd.header.sh_offset + 40, image().bytes.size());
  const std::vector<uint8_t> bytes(
      image().bytes.begin() + static_cast<long>(rd.header.sh_offset),
      image().bytes.begin() + static_cast<long>(rd.header.sh_offset + 40));
  EXPECT_EQ(bytes, std::vector<uint8_t>(40, 0));
}

TEST_P(ImageLayout, NoteHeaderCoversTheGnuBuildId) {
  const Elf64_Phdr& seg = image().phdrs.at(4);
  const Section& note = section(".note.gnu.build-id");
  EXPECT_EQ(note.header.sh_type, static_cast<uint32_t>(SHT_NOTE));
  EXPECT_EQ(seg.p_offset, note.header.sh_offset);
  EXPECT_EQ(seg.p_vaddr, note.header.sh_addr);
  EXPECT_EQ(seg.p_filesz, note.header.sh_size);
  ASSERT_EQ(note.header.sh_size, 12u + 4 + 20);
  Elf64_Nhdr n;
  memcpy(&n, image().bytes.data() + note.header.sh_offset, sizeof n);
  EXPECT_EQ(n.n_namesz, 4u);
  EXPECT_EQ(n.n_descsz, 20u);
  EXPECT_EQ(n.n_type, static_cast<uint32_t>(NT_GNU_BUILD_ID));
  EXPECT_EQ(memcmp(image().bytes.data() + note.header.sh_offset + sizeof n, "GNU", 4), 0);
}

TEST_P(ImageLayout, SectionsHaveTheirTypesFlagsAndAlignments) {
  struct Expected {
    const char* name;
    uint32_t type;
    uint64_t flags;
    uint64_t align;
  };
  std::vector<Expected> expected = {
      {".note.gnu.build-id", SHT_NOTE, SHF_ALLOC, 4},
      {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 16},
      {".rodata", SHT_PROGBITS, SHF_ALLOC, 32},
      {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 32},
      {".r_debug", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 32},
  };
  if (top() != 0) {
    // The ends of the reserve, empty, before _r_debug.
    expected.insert(expected.end() - 1, {{".reserve_start", SHT_PROGBITS, SHF_ALLOC, 1},
                                         {".reserve_top", SHT_NOBITS, SHF_ALLOC, 1}});
  }
  std::vector<std::string> loaded;
  uint64_t last = 0;
  for (const Section& s : image().sections) {
    if ((s.header.sh_flags & SHF_ALLOC) == 0) continue;
    loaded.push_back(s.name);
    EXPECT_GE(s.header.sh_addr, kTextStart) << s.name << " lies below TEXT_START";
    EXPECT_GE(s.header.sh_addr, last) << s.name << " is out of address order";
    last = s.header.sh_addr;
  }
  std::vector<std::string> names;
  for (const Expected& e : expected) {
    names.push_back(e.name);
    SCOPED_TRACE(e.name);
    const Section& s = section(e.name);
    EXPECT_EQ(s.header.sh_type, e.type);
    EXPECT_EQ(s.header.sh_flags, e.flags);
    EXPECT_EQ(s.header.sh_addralign, e.align);
  }
  EXPECT_EQ(loaded, names) << "exactly these sections are loaded, in this order";

  const char* const kForbidden[] = {".data",       ".init",          ".fini",   ".init_array",
                                    ".fini_array", ".preinit_array", ".tdata",  ".tbss",
                                    ".dynamic",    ".dynsym",        ".interp", ".rela",
                                    ".rel",        ".eh_frame",      ".got",    ".plt"};
  for (const Section& s : image().sections) {
    for (const char* f : kForbidden) {
      EXPECT_NE(s.name.rfind(f, 0), 0u) << "hoist must not have " << s.name;
    }
    EXPECT_NE(s.header.sh_type, static_cast<uint32_t>(SHT_RELA)) << s.name;
    EXPECT_NE(s.header.sh_type, static_cast<uint32_t>(SHT_REL)) << s.name;
    EXPECT_NE(s.header.sh_type, static_cast<uint32_t>(SHT_DYNAMIC)) << s.name;
  }
}

TEST_P(ImageLayout, NothingLoadableBelowTextStartAndNoRuntimeLinkingHeaders) {
  for (const auto& ph : image().phdrs) {
    if (ph.p_type == PT_LOAD && ph.p_memsz != 0) {
      EXPECT_GE(ph.p_vaddr, kTextStart);
    }
    for (uint32_t forbidden : std::initializer_list<uint32_t>{
             PT_INTERP, PT_DYNAMIC, PT_TLS, PT_GNU_RELRO, PT_GNU_EH_FRAME, PT_PHDR}) {
      EXPECT_NE(ph.p_type, forbidden);
    }
  }
}

TEST_P(ImageLayout, OnlyTheInterfaceSymbolsAreGlobal) {
  struct Expected {
    const char* name;
    unsigned type;  // STT_*
    unsigned visibility;
    uint64_t shndx;  // SHN_ABS, or a section index
  };
  const Expected expected[] = {
      {"TEXT_START", STT_NOTYPE, STV_DEFAULT, SHN_ABS},
      {"RESERVE_TOP", STT_NOTYPE, STV_DEFAULT, SHN_ABS},
      // Labels without a size: absolute, so that no symbolizer takes an
      // address above one for a place in it.
      {"RESERVE_START", STT_NOTYPE, STV_DEFAULT, SHN_ABS},
      {"etext", STT_NOTYPE, STV_DEFAULT, SHN_ABS},
      {"_r_debug", STT_OBJECT, STV_HIDDEN, section_index(".r_debug")},
      {"_start", STT_FUNC, STV_DEFAULT, section_index(".text")},
      {"do_load", STT_FUNC, STV_HIDDEN, section_index(".text")},
  };
  std::set<std::string> interface;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    interface.insert(e.name);
    const Elf64_Sym& s = symbol(e.name);
    EXPECT_EQ(ELF64_ST_BIND(s.st_info), STB_GLOBAL);
    // etext and RESERVE_START are plain linker-script labels; their type
    // is whatever the linker gives such a label.
    if (e.type != STT_NOTYPE) {
      EXPECT_EQ(ELF64_ST_TYPE(s.st_info), e.type);
    }
    EXPECT_EQ(ELF64_ST_VISIBILITY(s.st_other), e.visibility);
    EXPECT_EQ(s.st_shndx, e.shndx);
  }
  EXPECT_EQ(symbol("RESERVE_TOP").st_value, top());
  EXPECT_EQ(symbol("TEXT_START").st_value, kTextStart);

  const auto& symbols = image().symbols;
  ASSERT_FALSE(symbols.empty());
  for (size_t i = 1; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    EXPECT_NE(s.sym.st_shndx, SHN_UNDEF) << "undefined symbol " << s.name;
    // A symbolizer given an offset in a program hoist started looks it up
    // in hoist's file (/proc/PID/exe): a symbol of a section without a size
    // would name every offset above it.
    const unsigned type = ELF64_ST_TYPE(s.sym.st_info);
    if (s.sym.st_shndx != SHN_ABS && (type == STT_NOTYPE || type == STT_FUNC || type == STT_OBJECT)) {
      EXPECT_NE(s.sym.st_size, 0u) << s.name << " has no size";
    }
    if (ELF64_ST_BIND(s.sym.st_info) != STB_LOCAL) {
      EXPECT_EQ(interface.count(s.name), 1u) << s.name << " should be local";
    }
  }
}

TEST_P(ImageLayout, CodeNeverUsesTheThreadPointer) {
  // No stack-protector canary and no thread-local storage: nothing in hoist
  // sets %fs up, so any %fs access would fault or read garbage.
  const std::string command =
      std::string(HOIST_OBJDUMP) + " -d --no-show-raw-insn '" + GetParam().path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << command;
  ASSERT_NE(text.find("<_start>:"), std::string::npos) << "objdump printed no code";
  EXPECT_EQ(text.find("%fs:"), std::string::npos) << text;
  EXPECT_EQ(text.find("%gs:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLayout, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace hoist_test
