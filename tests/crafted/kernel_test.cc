// Files at the edges of what the kernel accepts, each started under hoist
// and directly: empty segments, the program-header table's place, segment
// sizes and alignments, and where an ET_DYN linked away from zero lands.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "crafted.h"
#include "hoist_test/paths.h"

namespace hoist_test::crafted {
namespace {

constexpr uint64_t kLinkedHigh = 0x200000000;  // above any range reserved at zero

PhdrSpec load(uint32_t flags, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz,
              uint64_t align = kPage) {
  return PhdrSpec{PT_LOAD, flags, offset, vaddr, 0, filesz, memsz, align};
}

Bytes with_nul(const std::string& s) {
  Bytes b = text_bytes(s);
  b.push_back(0);
  return b;
}

// Code placed at code_vaddr: exit_group(1) when it runs at that address,
// exit_group(0) anywhere else.
Bytes at_link_address_code(uint64_t code_vaddr) { return arch_at_link_address_code(code_vaddr); }

// Code placed at code_vaddr: exit_group(1) when its load bias is a multiple
// of align (a power of two up to 2^31), exit_group(0) otherwise.
Bytes bias_aligned_code(uint64_t code_vaddr, uint64_t align) {
  return arch_bias_aligned_code(code_vaddr, align);
}

// One R+X segment linked at vaddr, holding the header, the table and code
// at vaddr + 0x200, its entry.
ElfSpec linked_at(uint64_t vaddr, const Bytes& code) {
  ElfSpec s;
  s.entry = vaddr + 0x200;
  s.phdrs.push_back(load(kRX, 0, vaddr, 0x200 + code.size(), 0x200 + code.size()));
  s.blobs.emplace_back(0x200, code);
  return s;
}

// Started directly, the kernel refuses the file: execve fails, or, past
// the point of no return, the process is killed.
void expect_kernel_refuses(const std::string& name, const Bytes& bytes) {
  TempDir dir;
  const std::string path = dir.file(name);
  write_file(path, bytes);
  const RunResult direct = run({path});
  EXPECT_TRUE(direct.status == 127 || direct.signal != 0)
      << name << " started by the kernel: " << describe(direct);
}

std::vector<LoadCase> kernel_loads() {
  std::vector<LoadCase> c;
  // A PT_LOAD without bytes maps nothing, wherever it lies.  In the page
  // where the segment before it ends, its page of the file would replace
  // that segment's zeroed tail and its protection.
  {
    ElfSpec s = checked_program(
        70, {bytes_equal(kPage, 0x10, 0x55), bytes_equal(kPage + 0x10, 0x7f0, 0)});
    s.phdrs.push_back(load(kRW, kPage, kPage, 0x10, 0x800));
    s.phdrs.push_back(load(kR, kPage + 0x900, kPage + 0x900, 0, 0));
    s.blobs.emplace_back(kPage, Bytes(0x10, 0x55));
    s.blobs.emplace_back(kPage + 0x10, Bytes(kPage - 0x10, 0xaa));
    c.push_back({"empty_load_in_previous_segments_page", build_elf(s), 70, true});
  }
  // In a page of its own, past the others: no file page there.  The
  // kernel leaves the pages after the first segment unmapped, and may put
  // its vDSO there; hoist makes them inaccessible.
  {
    ElfSpec s = checked_program(71, {unreadable_page(kPage), unreadable_page(3 * kPage)});
    s.phdrs.push_back(load(kR, 3 * kPage + 0x100, 3 * kPage + 0x100, 0, 0));
    s.min_size = 4 * kPage;
    c.push_back({"empty_load_in_a_page_of_its_own", build_elf(s), 71});
  }
  // Its p_offset does not matter, as it maps no byte of the file.
  {
    ElfSpec s = checked_program(72, {});
    s.phdrs.push_back(load(kR, 0x123, 0x1800, 0, 0));
    c.push_back({"empty_load_offset_not_congruent", build_elf(s), 72, true});
  }
  // The table inside a first segment that starts past the header: it must
  // end within p_offset + p_filesz.
  {
    ElfSpec s;
    s.phoff = 0x1040;
    s.entry = 0x1200;
    s.phdrs.push_back(load(kRX, 0x1000, 0x1000, 0x300, 0x300));
    s.blobs.emplace_back(0x1200, exit_code(73));
    c.push_back({"table_in_first_segment_past_the_header", build_elf(s), 73, true});
  }
  // The table at the first segment's first byte, as PHDRS without FILEHDR
  // lays it out.
  {
    ElfSpec s;
    s.entry = 0x200;
    s.phdrs.push_back(load(kRX, 0x40, 0x40, 0x1d0, 0x1d0));
    s.blobs.emplace_back(0x200, exit_code(74));
    c.push_back({"table_at_first_segments_start", build_elf(s), 74, true});
  }
  // An ET_DYN linked away from zero is placed where the kernel chooses, as
  // the kernel places it: its link address is no hint.
  c.push_back({"linked_high_without_interpreter",
               build_elf(linked_at(kLinkedHigh, at_link_address_code(kLinkedHigh + 0x200))), 0,
               true});
  // The load bias is a multiple of the largest p_align, as the kernel
  // places the file: 64 KiB asked by a later segment.  (A span of 2 MiB
  // and more may be aligned so by the kernel's placement alone.)
  {
    ElfSpec s = linked_at(0, bias_aligned_code(0x200, 0x10000));
    s.phdrs.push_back(load(kR, 0x1000, 0x11000, 0x10, 0x10, 0x10000));
    s.min_size = 0x1010;
    c.push_back({"bias_aligned_to_largest_p_align", build_elf(s), 1, true});
  }
  // A segment that ends exactly where the last page begins is in range
  // (the kernel refuses any p_vaddr above its user space; hoist places the
  // segment anywhere).
  {
    const uint64_t vaddr = 0 - 2 * kPage;
    ElfSpec s = linked_at(vaddr, exit_code(75));
    s.phdrs[0].memsz = kPage;
    c.push_back({"segment_ends_where_last_page_begins", build_elf(s), 75});
  }
  return c;
}

class KernelEdge : public testing::TestWithParam<LoadCase> {};
TEST_P(KernelEdge, LoadsAsTheKernelLoadsIt) { expect_loads(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Crafted, KernelEdge, testing::ValuesIn(kernel_loads()), CaseName());

struct KernelRefusal {
  RefusalCase refusal;
  bool kernel_refuses;
};
void PrintTo(const KernelRefusal& c, std::ostream* os) { *os << c.refusal.name; }

std::vector<KernelRefusal> kernel_refusals() {
  const auto with_load = [](PhdrSpec later) {
    ElfSpec s = exit_program(0);
    s.phdrs.push_back(later);
    s.min_size = 0x2000;
    return build_elf(s);
  };
  std::vector<KernelRefusal> c;
  c.push_back({{"filesz_above_memsz", with_load(load(kR, 0x1000, 0x1000, 0x20, 0x10)),
                "ELF file has PT_LOAD segment with p_filesz above p_memsz!  segment=1"},
               true});
  // The kernel passes over such an alignment; hoist refuses it.
  c.push_back(
      {{"p_align_not_a_power_of_two", with_load(load(kR, 0x1000, 0x1000, 0x10, 0x10, 0x3000)),
        "ELF file has unreasonable PT_LOAD alignment!  segment=1"},
       false});
  // No aligned place above zero exists in the user address space.
  c.push_back({{"p_align_beyond_user_space",
                with_load(load(kR, 0x1000, 0x1000, 0x10, 0x10, uint64_t{1} << 47)),
                "ELF file has unreasonable PT_LOAD alignment!  segment=1"},
               true});
  return c;
}

class KernelEdgeRefusal : public testing::TestWithParam<KernelRefusal> {};
TEST_P(KernelEdgeRefusal, RefusedWithOneLine) {
  const KernelRefusal& c = GetParam();
  expect_refused(c.refusal);
  if (c.kernel_refuses) expect_kernel_refuses(c.refusal.name, c.refusal.bytes);
}
INSTANTIATE_TEST_SUITE_P(Crafted, KernelEdgeRefusal, testing::ValuesIn(kernel_refusals()),
                         [](const testing::TestParamInfo<KernelRefusal>& i) {
                           return i.param.refusal.name;
                         });

// A program with a PT_INTERP, and its interpreter, are placed where the
// kernel chooses whatever address they are linked at, as the kernel places
// them: an interpreter left at its link address would get AT_BASE 0 and take
// itself for a command.  And AT_PHDR names the last PT_LOAD that holds the
// table, as the kernel's does.  Each file exits 1 when it runs at its link
// address; the interpreter checker hands on to PROGRAM with a status.
TEST(KernelEdge, PlacedAndDescribedAsTheKernelDoes) {
  struct Case {
    const char* name;
    int status;
  };
  TempDir dir;
  const auto program_with_interp = [&](const std::string& interp, ElfSpec s) {
    const Bytes p = with_nul(interp);
    s.phdrs[0].filesz = s.phdrs[0].memsz = std::max<uint64_t>(s.phdrs[0].filesz, 0x300);
    s.phdrs.push_back(PhdrSpec{PT_INTERP, kR, 0x2000, 0x2000, 0, p.size(), p.size(), 1});
    s.blobs.emplace_back(0x2000, p);
    return s;
  };
  // An interpreter that checks PROGRAM's table through AT_PHDR and hands on.
  const auto checking_interp = [&](const std::string& name, uint64_t phnum,
                                   uint64_t entry_minus_phdr, int status) {
    ElfSpec in = exit_program(0);
    const Bytes code = interp_checker(phnum, entry_minus_phdr, PT_LOAD, status);
    in.phdrs[0].filesz = in.phdrs[0].memsz = 0x200 + code.size();
    in.blobs = {{0x200, code}};
    write_file(dir.file(name), build_elf(in));
    return dir.file(name);
  };

  // PROGRAM linked high, through an interpreter: placed anywhere.
  {
    const Bytes code = at_link_address_code(kLinkedHigh + 0x200);
    const std::string interp = checking_interp("interp_for_high", 2, 0x200 - 0x40, 0);
    write_file(dir.file("high_program"),
               build_elf(program_with_interp(interp, linked_at(kLinkedHigh, code))));
  }
  // The interpreter linked high: placed anywhere, it exits 0 itself.
  {
    write_file(dir.file("high_interp"),
               build_elf(linked_at(kLinkedHigh, at_link_address_code(kLinkedHigh + 0x200))));
    ElfSpec s = exit_program(0);
    write_file(dir.file("program_of_high_interp"),
               build_elf(program_with_interp(dir.file("high_interp"), s)));
  }
  // Two PT_LOADs map the table's file bytes: AT_PHDR names the second.
  {
    ElfSpec s;
    s.entry = 0x200;
    s.phdrs.push_back(load(kRX, 0, 0, 0x300, 0x300));
    s.phdrs.push_back(load(kR, 0, 0x4000, 0x300, 0x300));
    s.blobs.emplace_back(0x200, exit_with_rbx());
    const std::string interp = checking_interp("interp_for_two", 3, uint64_t{0x200} - 0x4040, 77);
    write_file(dir.file("table_twice"), build_elf(program_with_interp(interp, s)));
  }
  const Case cases[] = {{"high_program", 0}, {"program_of_high_interp", 0}, {"table_twice", 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    export_to_corpus(c.name, read_file(path));
    const RunResult direct = run({path});
    EXPECT_EQ(direct.status, c.status) << "started by the kernel: " << describe(direct);
    const RunResult r = run_hoist({path});
    EXPECT_EQ(r.status, c.status) << describe(r) << " (101-105: the interpreter's check failed)";
    EXPECT_EQ(r.err, "");
  }
}

// The stack is made executable only for a program whose last PT_GNU_STACK
// asks for it, and a large alignment costs a room of its own: each shown by
// the call that fails.
TEST(KernelEdge, StackAndAlignmentCallsOnlyWhenAsked) {
  const SeccompRule stack_rule = from_hoist(SYS_mprotect, 13, {{ArgCondition::kEq, 2, 0x01000007}});
  const SeccompRule room_rule = from_hoist(SYS_mmap, 12, {{ArgCondition::kEq, 3, 0x4022}});
  const auto with_stack = [](std::vector<uint32_t> flags) {
    ElfSpec s = exit_program(0);
    for (uint32_t f : flags) s.phdrs.push_back(PhdrSpec{PT_GNU_STACK, f, 0, 0, 0, 0, 0, 16});
    return build_elf(s);
  };
  ElfSpec aligned = exit_program(0);
  aligned.phdrs[0].align = 16 * kPage;  // above the page under every kernel
  struct Case {
    const char* name;
    Bytes bytes;
    SeccompRule rule;
    std::string text;  // empty: starts
  };
  const Case cases[] = {
      {"executable_stack", with_stack({kRW | 1}), stack_rule,
       "Failed to make stack executable!  errno=13"},
      {"last_stack_header_decides", with_stack({kRW | 1, kRW}), stack_rule, ""},
      {"no_stack_header", with_stack({}), stack_rule, ""},
      {"large_alignment", build_elf(aligned), room_rule,
       "Failed to map segment!  segment=0, errno=12"},
      {"page_alignment", build_elf(exit_program(0)), room_rule, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.name);
    write_file(path, c.bytes);
    export_to_corpus(c.name, c.bytes);
    const RunResult r = run_hoist({path}, {c.rule});
    EXPECT_EQ(r.status, c.text.empty() ? 0 : 2) << describe(r);
    EXPECT_EQ(r.err, c.text.empty() ? "" : line(path, c.text));
  }
}

}  // namespace
}  // namespace hoist_test::crafted
