// Files that load: the checker fixture in each reads its own memory and
// exits with the chosen status only when holes are inaccessible, bss pages
// and the zeroed tail of a writable segment's last file page read zero, and
// a read-only segment's tail keeps the file's bytes.
#include <gtest/gtest.h>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

Bytes filled(uint64_t n, uint8_t byte) { return Bytes(n, byte); }

// Data segment at page 1 with bss into two anonymous pages, a hole at
// page 4, and a read-only segment with bss at page 5.  The file holds
// non-zero bytes everywhere beyond the segments' file images.
LoadCase holes_and_bss() {
  const uint64_t p = kPage;
  const std::vector<Check> checks = {
      bytes_equal(p, 0x100, 0x55),                // data
      bytes_equal(p + 0x100, p - 0x100, 0),       // zeroed tail of the last file page
      bytes_equal(2 * p, 2 * p, 0),               // anonymous bss pages
      unreadable_page(4 * p),                     // the hole
      bytes_equal(5 * p, 0x100, 0x66),            // read-only data
      bytes_equal(5 * p + 0x100, p - 0x100, 0xbb),  // read-only tail keeps the file's bytes
      bytes_equal(6 * p, p, 0),                   // read-only anonymous bss
  };
  ElfSpec s = checked_program(50, checks);
  s.phdrs.push_back(PhdrSpec{PT_LOAD, kRW, p, p, 0, 0x100, 3 * p, p});
  s.phdrs.push_back(PhdrSpec{PT_LOAD, kR, 2 * p, 5 * p, 0, 0x100, 2 * p, p});
  s.blobs.emplace_back(p, filled(0x100, 0x55));
  s.blobs.emplace_back(p + 0x100, filled(p - 0x100, 0xaa));
  s.blobs.emplace_back(2 * p, filled(0x100, 0x66));
  s.blobs.emplace_back(2 * p + 0x100, filled(p - 0x100, 0xbb));
  return {"holes_and_bss", build_elf(s), 50};
}

// bss that ends inside the last file page: no anonymous mapping, but the
// whole rest of that page is zeroed.
LoadCase bss_inside_last_file_page() {
  const uint64_t p = kPage;
  ElfSpec s =
      checked_program(51, {bytes_equal(p, 0x100, 0x55), bytes_equal(p + 0x100, p - 0x100, 0)});
  s.phdrs.push_back(PhdrSpec{PT_LOAD, kRW, p, p, 0, 0x100, 0x200, p});
  s.blobs.emplace_back(p, filled(0x100, 0x55));
  s.blobs.emplace_back(p + 0x100, filled(p - 0x100, 0xaa));
  return {"bss_inside_last_file_page", build_elf(s), 51};
}

// A file image that ends on a page boundary: only anonymous pages, which
// must hide the file's next page.
LoadCase bss_from_page_boundary() {
  const uint64_t p = kPage;
  ElfSpec s = checked_program(52, {bytes_equal(p, p, 0x55), bytes_equal(2 * p, 2 * p, 0)});
  s.phdrs.push_back(PhdrSpec{PT_LOAD, kRW, p, p, 0, p, 2 * p + p / 2, p});
  s.blobs.emplace_back(p, filled(p, 0x55));
  s.blobs.emplace_back(2 * p, filled(p, 0xaa));
  return {"bss_from_page_boundary", build_elf(s), 52};
}

// The first load segment's own bss (writable and executable, as it holds
// the checker).
LoadCase first_segment_bss() {
  const uint64_t code_end = 0x200 + checker_size(2);
  ElfSpec s = checked_program(53, {bytes_equal(code_end, kPage - code_end, 0),
                                   bytes_equal(kPage, 2 * kPage, 0)},
                              0x200, 7);
  s.phdrs[0].memsz = 3 * kPage;
  s.blobs.emplace_back(code_end, filled(kPage - code_end, 0xaa));
  s.blobs.emplace_back(kPage, filled(kPage, 0xcc));
  return {"first_segment_bss", build_elf(s), 53};
}

// PT_LOAD headers between others: the hole is measured from the PT_LOAD
// mapped last, and the last load segment is found from the table's end.
LoadCase loads_among_other_headers() {
  ElfSpec s = checked_program(54, {unreadable_page(kPage), unreadable_page(2 * kPage),
                                   bytes_equal(3 * kPage, 0x10, 0x77)});
  const PhdrSpec load0 = s.phdrs[0];
  s.phdrs = {PhdrSpec{4, kR, 0, 0, 0, 0, 0, 4},  // PT_NOTE
             load0,
             PhdrSpec{0, 0, 0, 0, 0, 0, 0, 0},   // PT_NULL
             PhdrSpec{PT_LOAD, kR, kPage, 3 * kPage, 0, 0x10, 0x10, kPage},
             PhdrSpec{0x6474e551, kRW, 0, 0, 0, 0, 0, 16}};  // PT_GNU_STACK
  s.blobs.emplace_back(kPage, filled(0x10, 0x77));
  return {"loads_among_other_headers", build_elf(s), 54};
}

// As many PT_LOAD headers as the table holds, each later one a page of its
// own behind a one-page hole.
LoadCase capacity_of_loads() {
  const int n = kMaxPhnum;
  const size_t count = 2 * static_cast<size_t>(n - 1);
  const uint64_t code_at = (64 + 56 * static_cast<uint64_t>(n) + 15) & ~uint64_t{15};
  const uint64_t data_at = (code_at + checker_size(count) + kPage - 1) & ~(kPage - 1);
  const uint64_t first_vaddr = data_at + kPage;
  std::vector<Check> checks;
  for (int i = 1; i < n; ++i) {
    const uint64_t vaddr = first_vaddr + 2 * kPage * static_cast<uint64_t>(i - 1);
    checks.push_back(bytes_equal(vaddr, 0x10, 0x30));
    checks.push_back(unreadable_page(vaddr - kPage));
  }
  ElfSpec s = checked_program(55, checks, code_at);
  for (int i = 1; i < n; ++i) {
    const uint64_t vaddr = first_vaddr + 2 * kPage * static_cast<uint64_t>(i - 1);
    s.phdrs.push_back(PhdrSpec{PT_LOAD, kR, data_at, vaddr, 0, 0x10, 0x10, kPage});
  }
  s.blobs.emplace_back(data_at, filled(0x10, 0x30));
  return {"capacity_of_loads", build_elf(s), 55};
}

std::vector<LoadCase> memory_cases() {
  return {holes_and_bss(), bss_inside_last_file_page(), bss_from_page_boundary(),
          first_segment_bss(), loads_among_other_headers(), capacity_of_loads()};
}

class MemoryView : public testing::TestWithParam<LoadCase> {};

TEST_P(MemoryView, ProgramFindsItsImage) { expect_loads(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Crafted, MemoryView, testing::ValuesIn(memory_cases()),
                         CaseName());

// The checker itself must see a fault, or it proves nothing: a "hole" that
// is in fact readable, and bytes that differ, end with 100 + the check.
TEST(MemoryView, CheckerReportsWhatItFinds) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
    int status;
  };
  const std::vector<Case> cases = {
      {"readable_is_no_hole", {bytes_equal(0x200, 1, fixture("check")[0]), unreadable_page(0)}, 101},
      {"wrong_byte", {bytes_equal(0, 1, 0x7f), bytes_equal(1, 3, 'E')}, 101},
      {"all_hold", {bytes_equal(0, 1, 0x7f), bytes_equal(1, 1, 'E')}, 56},
  };
  for (const Case& c : cases) {
    expect_loads({c.name, build_elf(checked_program(56, c.checks)), c.status});
  }
}

}  // namespace
}  // namespace hoist_test::crafted
