// The values hoist gives the kernel's records, worked out from an image's
// headers and a start-up record built in memory: where the heap starts,
// the code and data fields, and the ranges behind cmdline and environ.
// What the kernel then shows of them is compared with a direct start in
// tests/loader/records_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/records.h"

namespace hoist_unit {
namespace {

using hoist::Elf64_Phdr;
using hoist::ImageExtent;

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(ProgramBrk, TheKernelsDistancePastTheProgramOrPastTheVdsoInTheWay) {
  struct Case {
    const char* name;
    uint64_t hoist_brk, hoist_end, program_end, vdso, vdso_end, stack;
    uint64_t expected;
  };
  // hoist's image ends at 0x215028: the kernel's heap would begin at
  // 0x216000 without randomisation.  The stack lies 16 GiB above the
  // program, as the x86-64 kernel may leave it, or 1 GiB, as arm64's may.
  constexpr uint64_t kFar = 0x7f0000004000 + 16 * kGiB;
  constexpr uint64_t kNear = 0x7f0000108000 + kGiB + 0x2000;
  const Case cases[] = {
      {"no offset, no vDSO", 0x216000, 0x215028, 0x7f0000003800, 0, 0, kFar, 0x7f0000004000},
      {"the kernel's page and random pages", 0x216000 + 0x5000, 0x215028, 0x7f0000003800, 0, 0,
       kFar, 0x7f0000004000 + 0x5000},
      {"vDSO right above the program", 0x216000 + 0x2000, 0x215028, 0x7f0000004000,
       0x7f0000008000, 0x7f0000108000, kFar, 0x7f0000108000 + 0x2000},
      {"vDSO right above, the stack's gap too small for the heap: hoist's brk", 0x216000 + 0x2000,
       0x215028, 0x7f0000004000, 0x7f0000008000, 0x7f0000108000, kNear, 0x216000 + 0x2000},
      {"vDSO right above, the stack below it", 0x216000 + 0x2000, 0x215028, 0x7f0000004000,
       0x7f0000008000, 0x7f0000108000, 0x7f0000000000, 0x216000 + 0x2000},
      {"vDSO beyond the heap's room", 0x216000 + 0x2000, 0x215028, 0x7f0000004000,
       0x7f0000004000 + 2 * kGiB, 0x7f0000004000 + 2 * kGiB + 0x100000, kFar,
       0x7f0000004000 + 0x2000},
      {"vDSO below the program", 0x216000 + 0x2000, 0x215028, 0x7f0000004000, 0x7e0000000000,
       0x7e0000100000, kNear, 0x7f0000004000 + 0x2000},
      {"hoist's brk not past its image: left as it is", 0x100000, 0x215028, 0x7f0000004000, 0, 0,
       kFar, 0x100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hoist::program_brk(c.hoist_brk, c.hoist_end, c.program_end, c.vdso, c.vdso_end,
                                 c.stack, kPage),
              c.expected)
        << c.name;
  }
}

Elf64_Phdr load(uint32_t flags, uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
  return Elf64_Phdr{1, flags, vaddr, vaddr, vaddr, filesz, memsz, kPage};
}

TEST(ImageExtent, CodeFromExecutableSegmentsDataFromAllAsTheKernelTakesThem) {
  const Elf64_Phdr table[] = {
      {6, 4, 0x40, 0x40, 0x40, 0x2a0, 0x2a0, 8},  // PT_PHDR: not a load segment
      load(4, 0, 0x800, 0x800),
      load(5, 0x1000, 0x1234, 0x1234),
      load(4, 0x3000, 0x500, 0x500),
      load(6, 0x4dd0, 0x258, 0x1268),
  };
  const ImageExtent x = hoist::image_extent(table, 5, 0x7f0000000000);
  EXPECT_EQ(x.start_code, 0x7f0000001000u);
  EXPECT_EQ(x.end_code, 0x7f0000002234u);
  // The highest segment's start, and the end of the file bytes.
  EXPECT_EQ(x.start_data, 0x7f0000004dd0u);
  EXPECT_EQ(x.end_data, 0x7f0000005028u);
  EXPECT_EQ(x.end, 0x7f0000006038u);
}

// A record as the kernel lays it out: the pointers, then the strings, each
// right after the one before.
TEST(MmMapFor, RangesOfTheStringsAndTheAuxiliaryVectorOfTheRewrittenRecord) {
  const std::vector<std::string> args = {"./prog", "one", ""};
  const std::vector<std::string> env = {"A=1", "LONGER=value"};
  std::string strings;
  std::vector<size_t> at;
  for (const std::vector<std::string>* list : {&args, &env}) {
    for (const std::string& s : *list) {
      at.push_back(strings.size());
      strings += s + '\0';
    }
  }
  const uint64_t base = reinterpret_cast<uint64_t>(strings.data());
  std::vector<uint64_t> w = {args.size()};
  for (size_t i = 0; i < args.size(); ++i) w.push_back(base + at[i]);
  w.push_back(0);
  for (size_t i = 0; i < env.size(); ++i) w.push_back(base + at[args.size() + i]);
  w.push_back(0);
  const size_t auxv = w.size();
  for (uint64_t v : {uint64_t{6}, uint64_t{4096}, uint64_t{9}, uint64_t{0x1234}, uint64_t{0}, uint64_t{0}}) {
    w.push_back(v);
  }

  const ImageExtent x{0x1000, 0x2000, 0x3000, 0x3100, 0x4000};
  const hoist::MmMap m = hoist::mm_map_for(w.data(), x, 0x9000);
  EXPECT_EQ(m.start_code, 0x1000u);
  EXPECT_EQ(m.end_data, 0x3100u);
  EXPECT_EQ(m.start_brk, 0x9000u);
  EXPECT_EQ(m.brk, 0x9000u);
  EXPECT_EQ(m.start_stack, reinterpret_cast<uint64_t>(w.data()));
  EXPECT_EQ(m.arg_start, base);
  EXPECT_EQ(m.arg_end, base + at[args.size()]) << "past the empty last argument's NUL";
  EXPECT_EQ(m.env_start, m.arg_end);
  EXPECT_EQ(m.env_end, base + strings.size());
  EXPECT_EQ(m.auxv, reinterpret_cast<uint64_t>(&w[auxv]));
  EXPECT_EQ(m.auxv_size, 3u * 16) << "AT_NULL counted";
  EXPECT_EQ(m.exe_fd, ~uint32_t{0});

  // Without an environment its range is empty, at the arguments' end.
  std::vector<uint64_t> bare = {1, base, 0, 0, 0, 0};
  const hoist::MmMap b = hoist::mm_map_for(bare.data(), x, 0x9000);
  EXPECT_EQ(b.arg_end, base + args[0].size() + 1);
  EXPECT_EQ(b.env_start, b.arg_end);
  EXPECT_EQ(b.env_end, b.arg_end);
  EXPECT_EQ(b.auxv_size, 16u);
}

}  // namespace
}  // namespace hoist_unit
