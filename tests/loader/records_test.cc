// The kernel's records of a process started under hoist, against those of
// the same program started directly, on each way in: the name ps and pgrep
// go by (comm), the strings behind /proc/PID/cmdline and environ, the saved
// auxiliary vector (/proc/PID/auxv), the code and data fields of
// /proc/PID/stat, and where the heap begins.  The probe prints them
// (tests/programs/records_probe.c).  What stays different is named in
// hoist(1): /proc/PID/exe, and the heap of a program without an
// interpreter, which the kernel starts at a base of its own.
#include <errno.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "elf_reader.h"
#include "helpers.h"
#include "hoist_test/paths.h"
#include "process.h"

namespace hoist_test {
namespace {

const std::string kDynamicProbe = std::string(kProgramsDir) + "/records_dynamic_probe";
const std::string kStaticProbe = std::string(kProgramsDir) + "/records_static_probe";

using Records = std::map<std::string, std::string>;

Records parse_records(const std::string& out) {
  Records r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    r[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return r;
}

Records start(const std::vector<std::string>& argv, const std::function<void()>& in_child = {}) {
  RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOIST_A=1", "LC_ALL=C"};
  options.in_child = in_child;
  const RunResult r = run(argv, options);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  return parse_records(r.out);
}

// The kernel moves the brk by a random number of pages below 1 GiB (32 MiB
// on older kernels), after a page of its own.
bool brk_within_reach(const std::string& distance) {
  if (distance.empty() || distance == "none") return false;
  const long long d = std::stoll(distance);
  return d > 0 && static_cast<uint64_t>(d) <= (uint64_t{1} << 30) + page_size();
}

// Where the kernel leaves hoist's own heap when no placement past PROGRAM
// keeps its room: past hoist's image, which the kernel loads where it is
// linked.
bool brk_is_hoists(const std::string& start_brk) {
  uint64_t end = 0;
  for (const Elf64_Phdr& ph : read_elf_image(kHoist).phdrs) {
    if (ph.p_type == PT_LOAD && ph.p_vaddr + ph.p_memsz > end) end = ph.p_vaddr + ph.p_memsz;
  }
  const uint64_t page = page_size();
  const uint64_t heap = (end + page - 1) & ~(page - 1);
  const uint64_t at = std::stoull(start_brk, nullptr, 16);
  return at >= heap && at - heap <= (uint64_t{1} << 30) + page;
}

struct Route {
  const char* name;
  std::vector<std::string> argv;  // as started directly; hoist goes first
  // Whether the kernel starts the heap past the image: not for a program
  // without an interpreter (static-pie, ld.so itself).
  bool heap_past_image;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class KernelRecords : public ::testing::TestWithParam<Route> {};

TEST_P(KernelRecords, AreThoseOfADirectStart) {
  const Route& route = GetParam();
  const Records direct = start(route.argv);
  std::vector<std::string> argv = {kHoist};
  argv.insert(argv.end(), route.argv.begin(), route.argv.end());
  const Records hoisted = start(argv);

  for (const char* key : {"comm", "cmdline", "environ", "auxv", "auxv_types", "execfn", "code", "ps"}) {
    ASSERT_EQ(direct.count(key), 1u) << key;
    EXPECT_EQ(hoisted.count(key) ? hoisted.at(key) : "(missing)", direct.at(key)) << key;
  }
  EXPECT_EQ(direct.at("environ"), "SAME");
  EXPECT_EQ(hoisted.at("heap"), "FROM_START_BRK GROWS");
  EXPECT_EQ(direct.at("heap"), "FROM_START_BRK GROWS");
  // Past the image by the kernel's distance, or past the vDSO that the
  // kernel put right above the image under hoist; where the stack's gap
  // past the vDSO leaves the heap too little room, hoist's own.
  EXPECT_TRUE(brk_within_reach(hoisted.at("brk_past_image")) ||
              brk_within_reach(hoisted.at("brk_past_vdso")) ||
              brk_is_hoists(hoisted.at("start_brk")))
      << hoisted.at("brk_past_image") << " / " << hoisted.at("brk_past_vdso") << " / "
      << hoisted.at("start_brk");
  if (route.heap_past_image) {
    EXPECT_TRUE(brk_within_reach(direct.at("brk_past_image"))) << direct.at("brk_past_image");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, KernelRecords,
    ::testing::Values(Route{"Program", {kDynamicProbe, "one", "two words", ""}, true},
                      Route{"StaticPie", {kStaticProbe, "one"}, false},
                      Route{"DynamicLinker", {kDynamicLinker, kDynamicProbe, "one"}, false}),
    [](const ::testing::TestParamInfo<Route>& i) { return std::string(i.param.name); });

// Without randomisation the kernel leaves the stack its least gap above the
// vDSO (128 MiB), too little for the heap: the brk stays where the kernel
// put hoist's, and grows there; the other records are the program's.
TEST(RecordsHeap, WithoutRoomPastTheVdsoStaysHoistsAndGrows) {
  const auto fixed = [] { ASSERT_NE(personality(ADDR_NO_RANDOMIZE), -1); };
  const Records r = start({kHoist, kDynamicProbe, "one"}, fixed);
  EXPECT_TRUE(brk_is_hoists(r.at("start_brk"))) << r.at("start_brk");
  EXPECT_EQ(r.at("heap"), "FROM_START_BRK GROWS");
  EXPECT_EQ(r.at("cmdline"), kDynamicProbe + "|one");
  EXPECT_EQ(r.at("auxv"), "SAME");
}

// comm keeps the first 15 bytes of the base name, as the kernel's does.
TEST(RecordsName, IsTheFirst15BytesOfTheBaseName) {
  TempDir dir;
  const std::string program = dir.file("a-name-longer-than-fifteen-bytes");
  write_file(program, read_file(kDynamicProbe), 0755);
  const Records direct = start({program});
  const Records hoisted = start({kHoist, program});
  EXPECT_EQ(direct.at("comm"), "a-name-longer-t");
  EXPECT_EQ(hoisted.at("comm"), direct.at("comm"));
  EXPECT_EQ(hoisted.at("cmdline"), program);
}

// Each record is set where the kernel lets it be: refused, that one stays
// hoist's and the program starts all the same.
struct Refusal {
  const char* name;
  std::vector<SeccompRule> rules;
  bool named;      // comm is the program's
  bool described;  // cmdline and auxv are
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RecordsRefused : public ::testing::TestWithParam<Refusal> {};

constexpr uint64_t kPrSetName = 15;
constexpr uint64_t kPrSetMm = 35;

SeccompRule prctl_refused(int error, uint64_t option) {
  return SeccompRule{SYS_prctl, error, {{ArgCondition::kEq, 0, option}}, {}};
}

TEST_P(RecordsRefused, LeaveThatRecordHoistsAndStartTheProgram) {
  const Refusal& c = GetParam();
  const Records r = start({kHoist, kDynamicProbe, "one"}, [&c] { install_seccomp(c.rules); });
  EXPECT_EQ(r.at("comm"), c.named ? "records_dynamic" : "hoist");
  EXPECT_EQ(r.at("cmdline"), (c.described ? "" : std::string(kHoist) + "|") + kDynamicProbe + "|one");
  EXPECT_EQ(r.at("auxv"), c.described ? "SAME" : "DIFFERS");
  EXPECT_EQ(r.at("execfn"), kDynamicProbe) << "the record handed over names PROGRAM regardless";
  EXPECT_EQ(r.at("heap").substr(r.at("heap").find(' ') + 1), "GROWS");
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, RecordsRefused,
    ::testing::Values(
        Refusal{"EveryPrctlEperm", {SeccompRule{SYS_prctl, EPERM, {}, {}}}, false, false},
        Refusal{"EveryPrctlEnosys", {SeccompRule{SYS_prctl, ENOSYS, {}, {}}}, false, false},
        Refusal{"SetMmEinval", {prctl_refused(EINVAL, kPrSetMm)}, true, false},
        Refusal{"SetNameEperm", {prctl_refused(EPERM, kPrSetName)}, false, true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hoist_test
