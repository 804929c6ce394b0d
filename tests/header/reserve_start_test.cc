// hoist_reserve_start (hoist.h): RESERVE_START as the program reads it from
// hoist's program headers in memory.  Under hoist, it must be the image's
// own RESERVE_START; against a page crafted at hoist's text address in this
// process, it must take only the headers of a reserve that ends at the top
// it is given, and read nothing when that top is 0.
#include "hoist.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <sstream>
#include <string>

#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kCraftedTop = 0x40000000;  // the top of the crafted reserve
const std::string kProbe = HOIST_TEST_RESERVE_START_PROBE;
const std::string kTemplate = "--reserved_at_zero=0xXXXXXXXXXXXXXXXX";

// The name becomes the suffix of the generated test's name, so it must be unique within kImages
// and hold only letters, digits and underscores.
struct ImageCase {
  const char* name;
  std::string path;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure instead
// of the raw bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

const ImageCase kImages[] = {
    {"Delivered", kHoist},
    {"Reserve1GiB", kHoist1G},
    {"Reserve64GiB", kHoist64G},
    {"ReserveGreatest", HOIST_TEST_IMAGE_GREATEST},
};

class ReserveStartUnderHoist : public ::testing::TestWithParam<ImageCase> {};

// The expected output is built from the symbols in the image file, while the probe reports what it
// reads from memory. After the probe maps zeros over the text, the same call must give -1, so an
// answer remembered from the first call would fail here.
TEST_P(ReserveStartUnderHoist, IsTheImagesOwnUntilTheProgramMapsOverHoistsText) {
  const std::string& image = GetParam().path;
  const uint64_t top = symbol_value(image, "RESERVE_TOP");
  const RunResult r = run({image, kProbe, kTemplate, "replace"});
  ASSERT_EQ(r.status, 0) << describe(r) << "\n" << r.out << r.err;
  std::ostringstream want;
  // std::hex stays in force on the stream, so RESERVE_START below is also written in hex, as the
  // probe's %llx prints it.
  want << std::hex << "top 0x" << top << "\n";
  // With a top of 0 nothing is reserved, and both answers are 0 whether or not the text was
  // replaced.
  if (top == 0) {
    want << "start 0 0x0\nreplaced 0 0x0\n";
  } else {
    want << "start 1 0x" << symbol_value(image, "RESERVE_START") << "\nreplaced -1 0x0\n";
  }
  EXPECT_EQ(r.out, want.str());
}

INSTANTIATE_TEST_SUITE_P(Images, ReserveStartUnderHoist, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase>& p) {
                           return std::string(p.param.name);
                         });

// A page at HOIST_TEXT_START in this process, holding what each case puts
// there: the header and table of a reserve image, changed by one field.
class CraftedImagePage : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(reinterpret_cast<void*>(HOIST_TEXT_START), kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // The skip returns with page_ still null. GoogleTest calls TearDown even then, hence the null
    // check there.
    if (p == MAP_FAILED) GTEST_SKIP() << "this process has a mapping at HOIST_TEXT_START";
    page_ = static_cast<unsigned char*>(p);
    // The headers of an image whose reserve is [0x15000, 1 GiB).
    Elf64_Ehdr ehdr{};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_type = ET_EXEC;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    // Six entries of 56 bytes after the 64-byte header end at byte 400, inside the text's 0x800
    // bytes. Entries not written here stay zero, which is PT_NULL.
    ehdr.e_phnum = 6;
    std::memcpy(page_, &ehdr, sizeof ehdr);
    // Its text, which holds the table.
    const Elf64_Phdr text = {PT_LOAD, PF_R | PF_X, 0, HOIST_TEXT_START, HOIST_TEXT_START,
                             0x800, 0x800, 0x1000};
    std::memcpy(page_ + sizeof ehdr, &text, sizeof text);
    Elf64_Phdr reserve{};
    reserve.p_type = PT_LOAD;
    reserve.p_flags = 0;
    reserve.p_vaddr = 0x15000;
    // The size is derived so that p_vaddr + p_memsz is exactly kCraftedTop: 0x15000 + 0x3ffeb000 =
    // 0x40000000.
    reserve.p_memsz = kCraftedTop - 0x15000;
    std::memcpy(reserve_header(), &reserve, sizeof reserve);
  }
  void TearDown() override {
    if (page_ != nullptr) munmap(page_, kPage);
  }
  Elf64_Ehdr* ehdr() { return reinterpret_cast<Elf64_Ehdr*>(page_); }
  // The offset comes from the fixed layout, not from e_phoff, so it still points at the crafted
  // entry after a case changes e_phoff.
  unsigned char* reserve_header() {
    return page_ + sizeof(Elf64_Ehdr) + HOIST_RESERVE_HEADER * sizeof(Elf64_Phdr);
  }
  Elf64_Phdr* reserve() { return reinterpret_cast<Elf64_Phdr*>(reserve_header()); }
  unsigned char* page_ = nullptr;
};

TEST_F(CraftedImagePage, GivesTheReserveStartOfTheHeaderThatEndsAtTheTop) {
  uint64_t start = 0;
  EXPECT_EQ(hoist_reserve_start(kCraftedTop, &start), 1);
  EXPECT_EQ(start, 0x15000u);
  // The 7 is a sentinel: neither the -1 nor the 0 result may write to start.
  start = 7;
  EXPECT_EQ(hoist_reserve_start(kCraftedTop + kPage, &start), -1) << "another top";
  EXPECT_EQ(hoist_reserve_start(0, &start), 0) << "nothing reserved";
  EXPECT_EQ(start, 7u) << "written without a reserve";
}

// A plain function pointer, so the lambdas in kChanges cannot capture. SetUp crafts the page anew
// for each case, so changes never add up.
struct Change {
  const char* name;
  void (*apply)(Elf64_Ehdr* ehdr, Elf64_Phdr* reserve);
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// Most cases break one condition and leave the others true. For example, e_phoff 8 lies inside the
// 64-byte header, 68 is past it but no multiple of 8, and kPage - 112 leaves room for two entries
// only. Empty and NotPageAligned adjust address and size together, so the reserve still ends at
// kCraftedTop and the end check alone would accept them.
const Change kChanges[] = {
    {"ZeroPage", [](Elf64_Ehdr* e, Elf64_Phdr*) { std::memset(e, 0, kPage); }},
    {"NotElf", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_ident[EI_MAG1] = 'e'; }},
    {"Class32", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_ident[EI_CLASS] = ELFCLASS32; }},
    {"PositionIndependent", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_type = ET_DYN; }},
    {"OtherEntrySize", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phentsize = 32; }},
    {"NoThirdHeader", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phnum = HOIST_RESERVE_HEADER; }},
    {"TableInsideTheHeader", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phoff = 8; }},
    {"TableMisaligned", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phoff = 68; }},
    {"TablePastThePage", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phoff = kPage - 2 * 56; }},
    {"HugeTable", [](Elf64_Ehdr* e, Elf64_Phdr*) { e->e_phnum = 0xffff; }},
    {"NoText",
     [](Elf64_Ehdr* e, Elf64_Phdr*) {
       reinterpret_cast<Elf64_Phdr*>(reinterpret_cast<unsigned char*>(e) + sizeof *e)->p_type =
           PT_NOTE;
     }},
    {"NotLoad", [](Elf64_Ehdr*, Elf64_Phdr* r) { r->p_type = PT_NOTE; }},
    {"Readable", [](Elf64_Ehdr*, Elf64_Phdr* r) { r->p_flags = PF_R; }},
    {"Empty", [](Elf64_Ehdr*, Elf64_Phdr* r) { r->p_vaddr = kCraftedTop, r->p_memsz = 0; }},
    {"AtTheText",
     [](Elf64_Ehdr*, Elf64_Phdr* r) {
       // This reserve also ends at kCraftedTop; only its start, on the text itself, is wrong.
       r->p_vaddr = HOIST_TEXT_START;
       r->p_memsz = kCraftedTop - HOIST_TEXT_START;
     }},
    {"NotPageAligned", [](Elf64_Ehdr*, Elf64_Phdr* r) { r->p_vaddr += 8, r->p_memsz -= 8; }},
    {"EndsBelowTheTop", [](Elf64_Ehdr*, Elf64_Phdr* r) { r->p_memsz -= kPage; }},
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class CraftedImageChange : public CraftedImagePage, public ::testing::WithParamInterface<Change> {};

TEST_P(CraftedImageChange, IsNotTakenForAReserve) {
  GetParam().apply(ehdr(), reserve());
  uint64_t start = 7;
  EXPECT_EQ(hoist_reserve_start(kCraftedTop, &start), -1);
  EXPECT_EQ(start, 7u);
}

INSTANTIATE_TEST_SUITE_P(Changes, CraftedImageChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace hoist_test
