// The inputs in regressions/ once crashed hoist.  Run under the real hoist,
// each must end as a refusal does: exit status 2 and one diagnostic line,
// never a signal.
#include <string>

#include <gtest/gtest.h>

#include "elf_builder.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace {

struct RegressionCase {
  const char* file;
  // The line's end, where the file fixes it; empty for any "hoist: " line.
  const char* line_end;
};

TEST(FuzzRegressions, EndAsRefusalsUnderHoist) {
  const RegressionCase cases[] = {
      // The path lies in the first segment's file image, past its memory
      // image, in the hole before the second segment; and the same past the
      // end of a single segment's mapping.  Such a segment is refused now,
      // as the kernel refuses it.
      {"interp_in_hole.elf",
       ": ELF file has PT_LOAD segment with p_filesz above p_memsz!  segment=0\n"},
      {"interp_past_span.elf",
       ": ELF file has PT_LOAD segment with p_filesz above p_memsz!  segment=0\n"},
      // As the fuzzer found it: PT_INTERP over the header, in a hole.
      {"found-interp-in-hole-d9d93d64", ""},
      // Found by the black-box campaign: an entry that is no user address
      // (hoist's own jump faulted), and a newline in the interpreter path
      // (the line broke in two).
      {"found-entry-not-canonical.elf", ""},
      // (Its path's last byte is no NUL: it is refused as the kernel
      // refuses it, before the path is opened.)
      {"found-newline-in-interp.elf", ": ELF file has PT_INTERP path without NUL!  segment=1\n"},
  };
  for (const RegressionCase& c : cases) {
    SCOPED_TRACE(c.file);
    // Copied with execute permission, which hoist requires as exec does.
    hoist_test::TempDir dir;
    const std::string path = dir.file(c.file);
    hoist_test::write_file(
        path, hoist_test::read_file(std::string(HOIST_FUZZ_REGRESSION_DIR) + "/" + c.file));
    const hoist_test::RunResult r = hoist_test::run({hoist_test::kHoist, path});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << hoist_test::describe(r);
    EXPECT_EQ(r.status, 2) << hoist_test::describe(r);
    EXPECT_EQ(r.err.rfind("hoist: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    const std::string end = c.line_end;
    EXPECT_TRUE(r.err.size() >= end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
