#include "runtime.h"

namespace hoist {

int32_t my_errno;

int my_open(const char* path, int flags, int mode) {
  return static_cast<int>(sys_result(sys::open(path, flags, mode)));
}

void my_close(int fd) { sys_result(sys::call1(sys::kClose, static_cast<uint64_t>(fd))); }

int my_mprotect(uint64_t addr, uint64_t len, int prot) {
  return static_cast<int>(
      sys_result(sys::call3(sys::kMprotect, addr, len, static_cast<uint64_t>(prot))));
}

int my_munmap(uint64_t addr, uint64_t len) {
  return static_cast<int>(sys_result(sys::call2(sys::kMunmap, addr, len)));
}

int64_t my_writev(int fd, const iovec* iov, int count) {
  return sys_result(sys::call3(sys::kWritev, static_cast<uint64_t>(fd),
                               reinterpret_cast<uint64_t>(iov), static_cast<uint64_t>(count)));
}

int64_t my_pread(int fd, void* dst, uint64_t count, int64_t offset) {
  return sys_result(sys::call4(sys::kPread64, static_cast<uint64_t>(fd),
                               reinterpret_cast<uint64_t>(dst), count,
                               static_cast<uint64_t>(offset)));
}

void my_exit(int status) {
  sys::call1(sys::kExitGroup, static_cast<uint64_t>(status));
  // exit_group does not return; if it ever did, fault rather than go on.
  arch::fault_forever();
}

bool same_string(const char* a, const char* b) {
  while (*a == *b) {
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
  return false;
}

int64_t my_file_size(int fd) {
  // struct stat: 144 bytes on x86-64, 128 on arm64; st_size at byte 48 on
  // both.
  uint64_t st[18];
  if (sys_result(
          sys::call2(sys::kFstat, static_cast<uint64_t>(fd), reinterpret_cast<uint64_t>(st))) < 0) {
    return -1;
  }
  return static_cast<int64_t>(st[6]);
}

// The type and permission bits of the file at path, following symbolic
// links as exec does, or -1.
int64_t my_path_mode(const char* path) {
  uint64_t st[18];  // struct stat: 144 bytes on x86-64, 128 on arm64
  if (sys_result(sys::call4(sys::kNewfstatat, static_cast<uint64_t>(sys::kAtFdcwd),
                            reinterpret_cast<uint64_t>(path), reinterpret_cast<uint64_t>(st), 0)) <
      0) {
    return -1;
  }
  // The low half of a little-endian word on both.
  static_assert(sys::kStatModeOffset % 8 == 0);
  return static_cast<uint32_t>(st[sys::kStatModeOffset / 8]);
}

// 0 when the kernel would let this process execute the file open as fd
// (at path), else -1: its execute permission for the effective ids, with
// ACLs, noexec mounts and security modules, of the very file that is then
// read, whatever its path names meanwhile.  Kernels before 5.8 lack
// faccessat2, and some system-call filters refuse it with EPERM, which no
// permission check of X_OK gives; then faccessat asks by path, for the real
// ids, which are the effective ones for a hoist that is not installed
// set-id, as none may be.
int my_access_exec(int fd, const char* path) {
  int64_t r = sys_result(sys::call4(sys::kFaccessat2, static_cast<uint64_t>(fd),
                                    reinterpret_cast<uint64_t>(""), kXOk,
                                    kAtEAccess | kAtEmptyPath));
  if (r < 0 && (my_errno == kENOSYS || my_errno == kEPERM)) {
    r = sys_result(sys::call3(sys::kFaccessat, static_cast<uint64_t>(sys::kAtFdcwd),
                              reinterpret_cast<uint64_t>(path), kXOk));
  }
  return static_cast<int>(r);
}

int open_program_file(const char* path, Refusal* why) {
  constexpr const char* kCannotOpen = "Cannot open ELF file!  ";
  constexpr const char* kNotExecutable = "Cannot execute ELF file!  ";
  const int64_t mode = my_path_mode(path);
  if (mode < 0) {
    *why = {kCannotOpen, "errno", my_errno};
    return -1;
  }
  // Refused before it is opened, so that no FIFO's writer is released and
  // no device's open routine runs: with the kernel's EACCES.
  if ((static_cast<uint32_t>(mode) & kSIfmt) != kSIfreg) {
    *why = {kNotExecutable, "errno", kEACCES};
    return -1;
  }
  // Blocking, as exec opens it: under a write lease the open waits until
  // the lease is broken.
  const int fd = my_open(path, kORdOnly | kOCloExec, 0);
  if (fd < 0) {
    *why = {kCannotOpen, "errno", my_errno};
    return -1;
  }
  // The descriptor stays open: the process ends with the refusal.
  if (my_access_exec(fd, path) < 0) {
    *why = {kNotExecutable, "errno", my_errno};
    return -1;
  }
  return fd;
}

void read_exactly(const char* path, const char* message, int fd, void* dst, uint64_t count,
                  int64_t offset) {
  const int64_t got = my_pread(fd, dst, count, offset);
  if (got < 0) fail(path, {message, "errno", my_errno});
  if (static_cast<uint64_t>(got) != count) {
    fail(path, {message, "read count", got});
  }
}

uint64_t my_mmap(const char* path, const char* kind, int32_t index, uint64_t addr, uint64_t len,
                 int prot, int flags, int fd, int64_t offset) {
  const uint64_t raw = sys_mmap(addr, len, prot, flags, fd, offset);
  if (sys_result(raw) == -1) {
    fail(path, {"Failed to map segment!  ", kind, index, "errno", my_errno});
  }
  return raw;
}

namespace {

uint64_t string_length(const char* s) {
  uint64_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Control characters, which could start a line of their own in a log, and
// the backslash, so that an escape in the line always stands for the byte it
// names: the subject reads back exactly.
bool needs_escape(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f || c == '\\';
}

// Writes \\, \n, \t, \r or \xHH for such a byte; returns its length.
uint64_t put_escape(char c, char* out) {
  out[0] = '\\';
  switch (c) {
    case '\\': out[1] = '\\'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\r': out[1] = 'r'; return 2;
    default: break;
  }
  const unsigned char u = static_cast<unsigned char>(c);
  out[1] = 'x';
  out[2] = kHexDigits[u >> 4];
  out[3] = kHexDigits[u & 15];
  return 4;
}

// Room for the escaped span of a subject: a path as long as the kernel
// takes, every byte of it a control character, and the mark of a cut.
constexpr uint64_t kEscapeSpan = 4 * 4096;
constexpr char kCutMark[] = "...";
constexpr uint64_t kCutMarkLength = sizeof kCutMark - 1;
constexpr uint64_t kEscapeRoom = kEscapeSpan + kCutMarkLength;

// The pieces of one line, appended in order.
struct Line {
  // "hoist: ", the subject's three, ": ", the message, two items of three
  // with ", " between them, and the newline.
  iovec piece[14];
  int count;
};

// Everything the line is built in.  Static, not in fail's frame: a failure
// must write its line on whatever stack hoist got so far on, however small
// the limit on it, and fail runs at most once.
struct LineRoom {
  Line line;
  char digits[2][32];
  char escaped[kEscapeRoom];
};
LineRoom line_room;

void append(Line* line, const char* s, uint64_t n) { line->piece[line->count++] = iovec{s, n}; }

void append(Line* line, const char* s) { append(line, s, string_length(s)); }

// The subject in up to three pieces, so that a file name cannot start a
// line of its own in a log: the bytes before its first byte to escape and
// after its last stay in place, whatever their length, and the span from
// the first to the last is escaped into room.  A span whose escaped
// form does not fit is cut after a whole byte and marked "...".
void append_subject(Line* line, const char* subject, char* room) {
  const uint64_t n = string_length(subject);
  uint64_t first = 0;
  while (first < n && !needs_escape(subject[first])) ++first;
  append(line, subject, first);
  if (first == n) return;
  uint64_t last = n - 1;
  while (!needs_escape(subject[last])) --last;

  uint64_t used = 0;
  uint64_t i = first;
  for (; i <= last && used + 4 <= kEscapeSpan; ++i) {
    if (needs_escape(subject[i])) {
      used += put_escape(subject[i], room + used);
    } else {
      room[used++] = subject[i];
    }
  }
  if (i <= last) {
    for (uint64_t k = 0; k < kCutMarkLength; ++k) room[used++] = kCutMark[k];
  }
  append(line, room, used);
  append(line, subject + last + 1, n - last - 1);
}

// "NAME=VALUE", its digits at the end of digits[32].
void append_item(Line* line, const char* name, Value value, char* digits) {
  append(line, name);
  append(line, "=");
  iov_int_string(value, &line->piece[line->count++], digits);
}

}  // namespace

void iov_int_string(Value value, iovec* iov, char* buffer) {
  const bool negative = value.is_signed && (value.bits >> 63) != 0;
  uint64_t magnitude = negative ? 0 - value.bits : value.bits;
  char* end = buffer + 32;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  iov->iov_base = p;
  iov->iov_len = static_cast<uint64_t>(end - p);
}

void fail(const char* subject, const Refusal& why) {
  Line* const line = &line_room.line;
  line->count = 0;
  append(line, "hoist: ");
  append_subject(line, subject, line_room.escaped);
  append(line, ": ");
  append(line, why.message);
  if (why.name1 != nullptr) append_item(line, why.name1, why.value1, line_room.digits[0]);
  if (why.name1 != nullptr && why.name2 != nullptr) append(line, ", ");
  if (why.name2 != nullptr) append_item(line, why.name2, why.value2, line_room.digits[1]);
  append(line, "\n");
  my_writev(2, line->piece, line->count);
  my_exit(2);
}

}  // namespace hoist
