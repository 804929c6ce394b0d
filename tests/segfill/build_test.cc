// The build's side of segfill: the hoist it delivers is the link output as
// segfill leaves it, it is redone when either of them changes, and the
// install puts both programs, unstripped, into bin/.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "hoist_test/paths.h"
#include "private_build.h"
#include "process.h"

namespace hoist_test {
namespace {

constexpr size_t kReserveHeader = 2;

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

bool newer_or_same(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

TEST(DeliveredImage, IsTheLinkOutputWithTheReserveHeaderFilled) {
  const ElfImage linked = read_elf_image(kHoistLinked);
  const ElfImage image = read_elf_image(kHoist);
  ASSERT_GT(linked.phdrs.size(), kReserveHeader);
  ASSERT_EQ(image.phdrs.size(), linked.phdrs.size());

  const Elf64_Phdr& raw = linked.phdrs[kReserveHeader];
  const Elf64_Phdr& reserve = image.phdrs[kReserveHeader];
  EXPECT_EQ(raw.p_type, static_cast<uint32_t>(PT_LOAD));
  EXPECT_EQ(raw.p_flags, 0u);
  EXPECT_EQ(raw.p_filesz, 0u) << "the link should leave the reserve header without file contents";
  EXPECT_EQ(reserve.p_filesz, reserve.p_memsz);

  // Everything but that one field is the link output's.
  Bytes expected = linked.bytes;
  const size_t field = linked.header.e_phoff + kReserveHeader * linked.header.e_phentsize +
                       offsetof(Elf64_Phdr, p_filesz);
  std::memcpy(expected.data() + field, &raw.p_memsz, sizeof raw.p_memsz);
  EXPECT_EQ(image.bytes, expected);
}

TEST(DeliveredImage, EqualsTheLinkOutputWhenNothingIsReserved) {
  if (symbol_value(kHoistLinked, "RESERVE_TOP") != 0) {
    GTEST_SKIP() << "this build reserves a range at address zero";
  }
  EXPECT_EQ(read_elf_image(kHoistLinked).phdrs.at(kReserveHeader).p_memsz, 0u);
  EXPECT_EQ(read_file(kHoist), read_file(kHoistLinked));
}

// The fill step is a build output of its own: a build with nothing changed
// leaves the delivered image alone, and touching either input makes the
// build write it anew (the copy-and-fill step replaces the file, so its inode
// changes).  This runs in a private build tree of the same sources, so the
// tree under test is never rebuilt while other tests read it.
struct PrivateBuild {
  TempDir dir;
  std::string tree = dir.file("build");
  std::string image = tree + "/hoist";
  std::string linked = tree + "/loader/hoist.linked";
  std::string segfill = tree + "/tools/segfill";

  RunResult cmake(const std::vector<std::string>& args) const { return run_cmake(args); }
};

// Sets the file's mtime to now, after waiting for the clock to pass `than`
// (file times are only as fine as the kernel's coarse clock).
void touch_newer_than(const std::string& path, const timespec& than) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path << ": " << strerror(errno);
    if (!newer_or_same(than, stat_of(path).st_mtim)) return;
    usleep(2000);
  }
  FAIL() << "the clock did not pass the image's mtime";
}

TEST(DeliveredImage, IsRedoneExactlyWhenTheLinkOutputOrSegfillChanges) {
  PrivateBuild b;
  const RunResult configure = configure_private_build(b.tree);
  ASSERT_EQ(configure.status, 0) << describe(configure);
  const std::vector<std::string> build = {"--build", b.tree, "--target", "hoist"};
  const RunResult first = b.cmake(build);
  ASSERT_EQ(first.status, 0) << describe(first);

  const struct stat built = stat_of(b.image);
  const RunResult again = b.cmake(build);
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_EQ(stat_of(b.image).st_ino, built.st_ino) << "a build with nothing changed redid the image";

  for (const std::string& input : {b.linked, b.segfill}) {
    SCOPED_TRACE(input);
    const struct stat before = stat_of(b.image);
    touch_newer_than(input, before.st_mtim);
    const RunResult r = b.cmake(build);
    ASSERT_EQ(r.status, 0) << describe(r);
    const struct stat after = stat_of(b.image);
    EXPECT_NE(after.st_ino, before.st_ino) << "the image was not written anew";
    EXPECT_TRUE(newer_or_same(after.st_mtim, stat_of(input).st_mtim));
    const ElfImage image = read_elf_image(b.image);
    EXPECT_EQ(image.phdrs.at(kReserveHeader).p_filesz, image.phdrs.at(kReserveHeader).p_memsz);
  }
}

TEST(Install, PutsUnstrippedHoistAndSegfillIntoBin) {
  TempDir prefix;
  const RunResult r = run_cmake({"--install", kBinaryDir, "--prefix", prefix.path}, 120);
  ASSERT_EQ(r.status, 0) << describe(r);

  const std::string hoist = prefix.file("bin/hoist");
  const std::string segfill = prefix.file("bin/segfill");
  for (const std::string& path : {hoist, segfill}) {
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << path << ": " << strerror(errno);
  }
  EXPECT_EQ(read_file(hoist), read_file(kHoist));
  const ElfImage installed = read_elf_image(hoist);
  const Symbol* r_debug = installed.symbol("_r_debug");
  ASSERT_NE(r_debug, nullptr) << "the installed hoist lost its symbol table";
  EXPECT_EQ(r_debug->sym.st_value, symbol_value(kHoist, "_r_debug"));

  const RunResult usage = run({segfill});
  EXPECT_EQ(usage.status, 1) << describe(usage);
  EXPECT_EQ(usage.err, "Usage: " + segfill + " FILENAME SEGMENT_NUMBER\n");
}

}  // namespace
}  // namespace hoist_test
