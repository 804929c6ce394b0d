// The freestanding runtime as compiled into hoist: the system-call
// convention, the decimal formatter, the diagnostic line and the failing
// wrappers, run against the real kernel.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "elf_builder.h"
#include "process.h"
#include "loader/runtime.h"

namespace hoist_unit {
namespace {

using namespace hoist;
using hoist_test::ArgCondition;
using hoist_test::SeccompRule;

// ---------------------------------------------------------------------------
// iov_int_string

struct IntCase {
  // Value keeps the signedness of what it was made from: UINT64_MAX and int64_t{-1} have the same
  // 64 bits but must give different texts.
  Value value;
  const char* text;
};

class IovIntString : public ::testing::TestWithParam<IntCase> {};

TEST_P(IovIntString, TextEndsAtBufferEndAndNothingBeforeItIsTouched) {
  constexpr unsigned char kFill = 0xa5;
  // 32-byte buffer with guard bytes on both sides.
  unsigned char area[8 + 32 + 8];
  memset(area, kFill, sizeof area);
  char* buffer = reinterpret_cast<char*>(area + 8);
  // The length starts as a wrong number, so a call that left it alone would fail the size check
  // below.
  iovec iov{nullptr, 12345};
  iov_int_string(GetParam().value, &iov, buffer);

  const std::string expected = GetParam().text;
  ASSERT_EQ(iov.iov_len, expected.size());
  const char* base = static_cast<const char*>(iov.iov_base);
  // The text is right-aligned in the 32 bytes and no NUL follows it: "10" takes the buffer's bytes
  // 30 and 31.
  EXPECT_EQ(base + iov.iov_len, buffer + 32);
  EXPECT_EQ(std::string(base, iov.iov_len), expected);
  // An index into area, front guard included. For "0" it is 39, so the loop checks the 8 guard
  // bytes and the 31 unused bytes of the buffer.
  const size_t text_start = 8 + 32 - expected.size();
  for (size_t i = 0; i < text_start; ++i) {
    EXPECT_EQ(area[i], kFill) << "byte " << i << " before the text was written";
  }
  for (size_t i = 8 + 32; i < sizeof area; ++i) {
    EXPECT_EQ(area[i], kFill) << "byte " << i << " after the buffer was written";
  }
}

// The longest texts, UINT64_MAX and INT64_MIN, have 20 characters each. INT_MIN and INT64_MIN have
// no positive counterpart in their own type, so negating them there would overflow.
INSTANTIATE_TEST_SUITE_P(
    Values, IovIntString,
    ::testing::Values(IntCase{0, "0"}, IntCase{-1, "-1"}, IntCase{1, "1"}, IntCase{9, "9"},
                      IntCase{10, "10"}, IntCase{-10, "-10"}, IntCase{1000000, "1000000"},
                      IntCase{INT_MAX, "2147483647"}, IntCase{INT_MIN, "-2147483648"},
                      IntCase{INT_MIN + 1, "-2147483647"},
                      // In full width: a size as an unsigned 64-bit number, a
                      // signed 64-bit count with its sign.
                      IntCase{uint64_t{0x100000002}, "4294967298"},
                      IntCase{UINT64_MAX, "18446744073709551615"},
                      IntCase{INT64_MIN, "-9223372036854775808"},
                      IntCase{int64_t{-1}, "-1"}, IntCase{uint16_t{65535}, "65535"}));

// ---------------------------------------------------------------------------
// The system-call convention

TEST(SysResult, RawResultsAroundTheErrorRange) {
  struct Case {
    uint64_t raw;
    int64_t result;
    int32_t errno_after;  // my_errno starts at 77 in each case
  };
  // Linux returns errors as -4095 to -1. The cases stand on both sides of the lower edge: -4096
  // passes through as a value and leaves my_errno at 77, while -4095 becomes -1 with my_errno
  // 4095.
  const Case cases[] = {
      {0, 0, 77},
      {3, 3, 77},
      {0x7ffff7dd1000, 0x7ffff7dd1000, 77},
      {static_cast<uint64_t>(-4096), -4096, 77},  // an address, not an error
      {static_cast<uint64_t>(-4097), -4097, 77},
      {static_cast<uint64_t>(-4095), -1, 4095},
      {static_cast<uint64_t>(-22), -1, 22},
      {static_cast<uint64_t>(-1), -1, 1},
  };
  for (const Case& c : cases) {
    // Set again for each case, so an error left by the case before cannot pass for this one's.
    my_errno = 77;
    EXPECT_EQ(sys_result(c.raw), c.result) << std::hex << c.raw;
    EXPECT_EQ(my_errno, c.errno_after) << std::hex << c.raw;
  }
}

TEST(SysResult, ThinWrappersReportTheKernelsErrorAndASuccessKeepsIt) {
  hoist_test::TempDir dir;
  const std::string file = dir.file("f");
  hoist_test::write_file(file, hoist_test::Bytes(100, 1));

  my_errno = 0;
  EXPECT_EQ(my_open(dir.file("missing").c_str(), kORdOnly, 0), -1);
  EXPECT_EQ(my_errno, ENOENT);

  EXPECT_EQ(my_mprotect(0x1001, 4096, 0), -1);  // not page-aligned
  EXPECT_EQ(my_errno, EINVAL);

  // The call's effect is read from my_errno alone. The EBADF it leaves is also the mark that the
  // successful calls below must not disturb.
  my_close(-1);
  EXPECT_EQ(my_errno, EBADF);

  // Successful calls leave the last error where it was.
  const int fd = my_open(file.c_str(), kORdOnly, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(my_errno, EBADF);
  EXPECT_EQ(my_file_size(fd), 100);
  EXPECT_EQ(my_errno, EBADF);
  my_close(fd);
  EXPECT_EQ(my_errno, EBADF);
  my_errno = 0;
  // Closes the same number a second time. That gives EBADF only if the first close released it,
  // and nothing in between opens a descriptor that could take the number.
  my_close(fd);
  EXPECT_EQ(my_errno, EBADF) << "my_close did not close the descriptor";

  EXPECT_EQ(my_file_size(fd), -1);
  EXPECT_EQ(my_errno, EBADF);
}

// ---------------------------------------------------------------------------
// fail

struct FailCase {
  // An item whose name is null is left out, whatever its value; that is why some cases pass a
  // non-zero value beside a null name.
  const char* name;
  const char* subject;
  const char* message;
  const char* name1;
  Value value1;
  const char* name2;
  Value value2;
  const char* line;
};

// The expected lines fix the spacing. The blanks between message and first item belong to the
// message, so one without them runs straight into the item. The ", " appears between two items,
// and not before a second item that stands alone.
const FailCase kFailCases[] = {
    {"NoItemsIgnoresBothValues", "Usage", "PROGRAM ARGS...", nullptr, 7, nullptr, 8,
     "hoist: Usage: PROGRAM ARGS...\n"},
    {"FirstItemOnly", "/p", "Cannot open ELF file!  ", "errno", 2, nullptr, 99,
     "hoist: /p: Cannot open ELF file!  errno=2\n"},
    {"SecondItemOnlyFollowsTheMessage", "/p", "Msg  ", nullptr, 5, "errno", 12,
     "hoist: /p: Msg  errno=12\n"},
    {"BothItems", "/p", "Failed to map segment!  ", "bss segment", 2, "errno", 12,
     "hoist: /p: Failed to map segment!  bss segment=2, errno=12\n"},
    {"ExtremeValues", "s", "m ", "a", INT_MIN, "b", INT_MAX,
     "hoist: s: m a=-2147483648, b=2147483647\n"},
    {"ZeroAndMinusOne", "s", "m ", "read count", 0, "x", -1, "hoist: s: m read count=0, x=-1\n"},
    // A size is not cut to its low 32 bits, which would look valid.
    {"SizeInFullWidth", "/p", "ELF file has unreasonable PT_INTERP size!  ", "segment", 1,
     "p_filesz", uint64_t{0x100000002},
     "hoist: /p: ELF file has unreasonable PT_INTERP size!  segment=1, p_filesz=4294967298\n"},
    {"EmptySubject", "", "Cannot open ELF file!  ", "errno", 13, nullptr, 0,
     "hoist: : Cannot open ELF file!  errno=13\n"},
    {"EmptyMessage", "/p", "", "errno", 1, nullptr, 0, "hoist: /p: errno=1\n"},
    {"EmptyEverything", "", "", nullptr, 0, nullptr, 0, "hoist: : \n"},
    {"MessageWithoutTrailingBlank", "/p", "Cannot read PT_INTERP segment contents!", "errno", 5,
     nullptr, 0, "hoist: /p: Cannot read PT_INTERP segment contents!errno=5\n"},
    {"GuardLine", "ReserveBottomPages", "NULL pointer guard page ", "errno", 12, nullptr, 0,
     "hoist: ReserveBottomPages: NULL pointer guard page errno=12\n"},
    // Control characters and the backslash in the subject are escaped, and
    // nothing else is: not a byte above 0x7e.
    {"SubjectNewlineEscaped", "/tmp/a\nhoist: forged", "Cannot open ELF file!  ", "errno", 2,
     nullptr, 0, "hoist: /tmp/a\\nhoist: forged: Cannot open ELF file!  errno=2\n"},
    {"SubjectEveryControlCharacter",
     "\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
     "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f",
     "m", nullptr, 0, nullptr, 0,
     "hoist: \\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f\\x10"
     "\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7f: m\n"},
    {"SubjectOtherBytesAsTheyAre", "a b ~\x80\xc3\xa9\xff\x1b[31m", "m", nullptr, 0, nullptr, 0,
     "hoist: a b ~\x80\xc3\xa9\xff\\x1b[31m: m\n"},
    {"SubjectBackslashDoubled", "/a\\n\\", "m", nullptr, 0, nullptr, 0, "hoist: /a\\\\n\\\\: m\n"},
    {"SubjectControlAtBothEnds", "\rmid\x7f", "m", nullptr, 0, nullptr, 0,
     "hoist: \\rmid\\x7f: m\n"},
    // Only the subject: a message is the loader's own text.
    {"MessageAsItIs", "/p", "a\tb ", "x", 1, nullptr, 0, "hoist: /p: a\tb x=1\n"},
};

class Fail : public ::testing::TestWithParam<FailCase> {};

TEST_P(Fail, WritesTheWholeLineInOneCallAndExitsTwo) {
  const FailCase& c = GetParam();
  // fail() ends the process, so it runs in a child, whose exit status and writes are then examined
  // here.
  const ChildOutcome r = run_in_child(
      [&] { fail(c.subject, {c.message, c.name1, c.value1, c.name2, c.value2}); });
  EXPECT_EQ(r.status, 2) << describe(r);
  // The whole line must arrive as one write, which keeps output of other processes on the same
  // descriptor from landing between its parts.
  ASSERT_EQ(r.writes.size(), 1u) << describe(r);
  EXPECT_EQ(r.writes[0], c.line);
}

// The names become parts of test names, where GoogleTest accepts just letters, digits and
// underscores, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Lines, Fail, ::testing::ValuesIn(kFailCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The subject of a line, read back: \\, \n, \t, \r and \xHH stand for
// one byte each, every other byte for itself.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character has nothing to introduce and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    // Needs two characters after the x. For \x1b, substr gives "1b", stoi makes 27 of it, and i
    // moves past both digits.
    if (kind == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Any other character after the backslash stands for itself, which turns a doubled backslash
      // back into one.
      out += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : kind;
    }
  }
  return out;
}

// Every subject reads back to its own bytes, so two paths never give the
// same line: a newline and a backslash followed by n, say.
TEST(FailSubject, ReadsBackToExactlyItsBytes) {
  // Most entries pair a control character with the text of its escape. The byte 0x1b is written as
  // \x1b, and the four characters \x1b as \\x1b; without the doubling the two lines would be
  // equal.
  const std::string subjects[] = {
      "a\nb", "a\\nb", "a\\\nb", "\\", "\\\\", "end\\", "\\x1b", "\x1b",
      "C:\\dir\\file", "\t\\t", std::string("nul\\x00"), "\x7f\\x7f",
  };
  std::set<std::string> lines;
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    const ChildOutcome r = run_in_child([&] { fail(subject.c_str(), {"m"}); });
    ASSERT_EQ(r.writes.size(), 1u) << describe(r);
    const std::string& line = r.writes[0];
    const std::string head = "hoist: ";
    const std::string end = ": m\n";
    ASSERT_GE(line.size(), head.size() + end.size());
    // The head and tail are cut off by length, not by searching for a colon, since a subject such
    // as C:\dir\file contains one itself.
    EXPECT_EQ(unescape(line.substr(head.size(), line.size() - head.size() - end.size())), subject);
    // The set outlives the loop's rounds, so each line is compared with those of all subjects
    // before it.
    EXPECT_TRUE(lines.insert(line).second) << "another subject gave the same line: " << line;
  }
}

// Subjects of any length: the bytes before the first and after the last
// control character stay in place, so only the span between them needs
// room; a span longer than a path can be is cut, and marked.
TEST(FailLongSubject, WrittenWholeWhereverItsControlCharactersLie) {
  const std::string plain(40000, 'p');
  // 4096 bytes with a newline at each end, so the whole string is the span that needs escaping. It
  // grows by just 2 bytes, one for each newline.
  const std::string path_span = "\n" + std::string(4094, 'q') + "\n";  // a path's length
  struct Case {
    const char* name;
    std::string subject;
    std::string written;
  };
  const Case cases[] = {
      {"long without control characters", plain, plain},
      {"long, one control character in the middle", plain + "\x1b" + plain,
       plain + "\\x1b" + plain},
      {"span as long as a path", plain + path_span + plain,
       plain + "\\n" + std::string(4094, 'q') + "\\n" + plain},
      {"span of 4096 control characters", std::string(4096, '\x01'),
       [] {
         std::string s;
         // The largest growth a span of this length can have: each byte becomes 4, giving 16384
         // bytes, and still nothing may be cut.
         for (int i = 0; i < 4096; ++i) s += "\\x01";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    const ChildOutcome r =
        run_in_child([&] { fail(c.subject.c_str(), {"m"}); });
    EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
    ASSERT_EQ(r.writes.size(), 1u) << c.name;
    // Compared inside EXPECT_TRUE, so a mismatch reports the case's name and not two strings of up
    // to some 80000 characters.
    EXPECT_TRUE(r.writes[0] == "hoist: " + c.written + ": m\n") << c.name;
  }

  // Longer than that: the escaped span is cut after a whole byte and marked;
  // what follows the last control character is still there.
  const std::string subject = "\n" + std::string(20000, 'r') + "\n" + "tail";
  const ChildOutcome r = run_in_child([&] { fail(subject.c_str(), {"m"}); });
  EXPECT_EQ(r.status, 2) << describe(r);
  ASSERT_EQ(r.writes.size(), 1u);
  const std::string& line = r.writes[0];
  const std::string head = "hoist: \\n";
  const std::string end = "...tail: m\n";
  ASSERT_GT(line.size(), head.size() + end.size());
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - end.size()), end);
  const std::string middle = line.substr(head.size(), line.size() - head.size() - end.size());
  EXPECT_EQ(middle, std::string(middle.size(), 'r'));
  // 16376, a little less than 16384 minus the 2 bytes of the first newline's escape and the 3 of
  // the mark. The cut must not come much earlier than the room requires.
  EXPECT_GE(middle.size(), 4u * 4096 - 8);
  // The one newline is the line's own end: the subject's first is escaped and its second lies in
  // the part cut away.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  // Cut just before its last control character: that byte is lost, so the
  // mark is still there.
  const std::string at_last = "\x01" + std::string(4 * 4096 - 7, 's') + "\x01";
  const ChildOutcome cut = run_in_child([&] { fail(at_last.c_str(), {"m"}); });
  ASSERT_EQ(cut.writes.size(), 1u);
  EXPECT_TRUE(cut.writes[0] ==
              "hoist: \\x01" + std::string(4 * 4096 - 7, 's') + "...: m\n")
      << cut.writes[0].substr(cut.writes[0].size() - 20);
}

TEST(FailLostLine, ExitStatusStaysTwoAndNothingElseIsWritten) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      // Fails only the expected call: a writev to descriptor 2.  Any other
      // write would reach the socket.
      {"writev of the line to fd 2 fails",
       [] {
         // The condition compares argument 0, the descriptor, with 2. A writev to another
         // descriptor goes through and would show up in r.writes.
         hoist_test::install_seccomp({SeccompRule{
             SYS_writev, EBADF, {ArgCondition{ArgCondition::kEq, 0, 2}}, std::nullopt}});
       }},
      {"standard error closed", [] { close(2); }},
  };
  for (const Case& c : cases) {
    const ChildOutcome r = run_in_child([&] {
      // Runs in the child, so neither the filter nor the closed descriptor affects the test
      // process, and before fail(), which does not return.
      c.prepare();
      fail("/p", {"Cannot open ELF file!  ", "errno", 2});
    });
    EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
    EXPECT_TRUE(r.writes.empty()) << c.name << ": " << describe(r);
  }
}

// ---------------------------------------------------------------------------
// The failing wrappers

struct PreadCase {
  const char* name;
  // What is read: "file" (100 bytes 0..99), "empty", "dir" or "badfd".
  const char* source;
  uint64_t count;
  int64_t offset;
  const char* message;
  const char* line_tail;  // after "hoist: PATH: "; null for success
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const PreadCase& c, std::ostream* os) { *os << c.name; }

// Too few bytes and a failed call are reported differently. Reading 64 bytes at offset 90 of 100
// gives "read count=10", and at or past the end the count is 0; the kernel's refusals give
// "errno=" instead: 21 for a directory, 9 for a bad descriptor, 22 for a negative offset.
const PreadCase kPreadCases[] = {
    {"ExactCountReturns", "file", 40, 50, "M  ", nullptr},
    {"WholeFileReturns", "file", 100, 0, "M  ", nullptr},
    {"ShortReadReportsCount", "file", 64, 90, "Failed to read ELF header from file!  ",
     "Failed to read ELF header from file!  read count=10\n"},
    {"AtEndOfFile", "file", 16, 100, "Failed to read program headers from ELF file!  ",
     "Failed to read program headers from ELF file!  read count=0\n"},
    {"PastEndOfFile", "file", 16, 5000, "M  ", "M  read count=0\n"},
    {"EmptyFile", "empty", 64, 0, "Failed to read ELF header from file!  ",
     "Failed to read ELF header from file!  read count=0\n"},
    {"Directory", "dir", 64, 0, "Failed to read ELF header from file!  ",
     "Failed to read ELF header from file!  errno=21\n"},
    {"DirectoryWithMessageWithoutBlank", "dir", 5, 0, "Cannot read PT_INTERP segment contents!",
     "Cannot read PT_INTERP segment contents!errno=21\n"},
    {"BadDescriptor", "badfd", 8, 0, "M  ", "M  errno=9\n"},
    {"NegativeOffset", "file", 8, -1, "M  ", "M  errno=22\n"},
};

class ReadExactly : public ::testing::TestWithParam<PreadCase> {};

TEST_P(ReadExactly, ReadsExactlyOrFailsWithTheCountOrTheError) {
  const PreadCase& c = GetParam();
  hoist_test::TempDir dir;
  std::string path = dir.file("data");
  hoist_test::Bytes bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::string source = c.source;
  if (source == "file") hoist_test::write_file(path, bytes);
  if (source == "empty") hoist_test::write_file(path, {});
  if (source == "dir") path = dir.path;
  // Shared with the child, because what it read into ordinary memory would be lost to the parent.
  SharedMemory out(4096);
  unsigned char* got = static_cast<unsigned char*>(out.data);
  // The file's bytes are 0 to 99, so 0xee (238) marks a byte that was not written.
  memset(got, 0xee, out.size);

  const ChildOutcome r = run_in_child([&] {
    const int fd = source == "badfd" ? 1000 : my_open(path.c_str(), kORdOnly, 0);
    // A failed open ends the child with 120, which cannot be mistaken for the 2 that the failing
    // cases expect.
    if (fd < 0) _exit(120);
    read_exactly(path.c_str(), c.message, fd, got, c.count, c.offset);
  });
  if (c.line_tail == nullptr) {
    EXPECT_EQ(r.status, kBodyReturned) << describe(r);
    EXPECT_TRUE(r.writes.empty()) << describe(r);
    for (uint64_t i = 0; i < c.count; ++i) {
      // Each byte of the file equals its offset, so the value shows where it was read from: 40
      // bytes at offset 50 must be 50 to 89.
      EXPECT_EQ(got[i], static_cast<uint64_t>(c.offset) + i) << "byte " << i;
    }
    EXPECT_EQ(got[c.count], 0xee) << "read past the count";
  } else {
    EXPECT_EQ(r.status, 2) << describe(r);
    ASSERT_EQ(r.writes.size(), 1u) << describe(r);
    EXPECT_EQ(r.writes[0], "hoist: " + path + ": " + c.line_tail);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadExactly, ::testing::ValuesIn(kPreadCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MyMmap, FailureNamesKindIndexAndError) {
  // The filters below match on this length, argument 1 of mmap, so a mapping of another size in
  // the child still works.
  constexpr uint64_t kMarkedLength = 0x123000;
  struct Case {
    const char* name;
    const char* kind;
    int32_t index;
    uint64_t length;
    int flags;
    std::vector<SeccompRule> rules;
    const char* line;
  };
  const std::vector<SeccompRule> enomem = {
      SeccompRule{SYS_mmap, ENOMEM, {ArgCondition{ArgCondition::kEq, 1, kMarkedLength}}, std::nullopt}};
  // 4095 is the largest error number. The kernel returns it as -4095, the lowest value that still
  // counts as an error and not as an address.
  const std::vector<SeccompRule> largest = {
      SeccompRule{SYS_mmap, 4095, {ArgCondition{ArgCondition::kEq, 1, kMarkedLength}}, std::nullopt}};
  const Case cases[] = {
      {"zero length", "segment", 1, 0, kMapPrivate | kMapAnonymous, {},
       "hoist: /p: Failed to map segment!  segment=1, errno=22\n"},
      {"no descriptor for a file mapping", "bss segment", 3, 4096, kMapPrivate, {},
       "hoist: /p: Failed to map segment!  bss segment=3, errno=9\n"},
      {"ENOMEM", "segment", 1, kMarkedLength, kMapPrivate | kMapAnonymous, enomem,
       "hoist: /p: Failed to map segment!  segment=1, errno=12\n"},
      {"bss ENOMEM", "bss segment", 2, kMarkedLength, kMapPrivate | kMapAnonymous, enomem,
       "hoist: /p: Failed to map segment!  bss segment=2, errno=12\n"},
      {"error number 4095", "segment", 0, kMarkedLength, kMapPrivate | kMapAnonymous, largest,
       "hoist: /p: Failed to map segment!  segment=0, errno=4095\n"},
  };
  for (const Case& c : cases) {
    const ChildOutcome r = run_in_child([&] {
      // Installed in the child, where it ends with the process. The cases without rules get their
      // error from the kernel itself: 22 for a zero length, 9 for descriptor -1 without
      // kMapAnonymous.
      if (!c.rules.empty()) hoist_test::install_seccomp(c.rules);
      my_mmap("/p", c.kind, c.index, 0, c.length, kProtRead, c.flags, -1, 0);
    });
    EXPECT_EQ(r.status, 2) << c.name << ": " << describe(r);
    ASSERT_EQ(r.writes.size(), 1u) << c.name << ": " << describe(r);
    EXPECT_EQ(r.writes[0], c.line) << c.name;
  }
}

TEST(MyMmap, SuccessReturnsTheKernelsAddress) {
  SharedMemory out(4096);
  uint64_t* words = static_cast<uint64_t*>(out.data);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const ChildOutcome r = run_in_child([&] {
    // A hint the kernel is free to ignore, then a fixed mapping over the
    // second page of what it returned.
    const uint64_t a = my_mmap("/p", "segment", 0, 0x100000000, 3 * page, kProtRead | kProtWrite,
                               kMapPrivate | kMapAnonymous, -1, 0);
    words[0] = a;
    // kMapFixed replaces whatever lies at the address. The range is the second of the three pages
    // just mapped, so no other mapping of the child is hit.
    words[1] = my_mmap("/p", "segment", 1, a + page, page, kProtRead,
                       kMapPrivate | kMapAnonymous | kMapFixed, -1, 0);
    // volatile makes the compiler keep the read. It comes after the second mapping, so it also
    // shows that the first page is still there.
    words[2] = *reinterpret_cast<volatile uint64_t*>(a);  // readable, zero
  });
  EXPECT_EQ(r.status, kBodyReturned) << describe(r);
  EXPECT_TRUE(r.writes.empty()) << describe(r);
  EXPECT_NE(words[0], 0u);
  EXPECT_EQ(words[0] % page, 0u);
  EXPECT_EQ(words[1], words[0] + page);
  EXPECT_EQ(words[2], 0u);
}

}  // namespace
}  // namespace hoist_unit
