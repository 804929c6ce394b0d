#include "runtime.h"

int32_t my_errno;

int my_open(const char* path, int flags, int mode) {
  return static_cast<int>(
      sys_result(sys::call3(sys::kOpen, reinterpret_cast<uint64_t>(path),
                            static_cast<uint64_t>(flags), static_cast<uint64_t>(mode))));
}

void my_close(int fd) { sys_result(sys::call1(sys::kClose, static_cast<uint64_t>(fd))); }

int my_mprotect(uint64_t addr, uint64_t len, int prot) {
  return static_cast<int>(
      sys_result(sys::call3(sys::kMprotect, addr, len, static_cast<uint64_t>(prot))));
}

void my_writev(int fd, const iovec* iov, int count) {
  sys_result(sys::call3(sys::kWritev, static_cast<uint64_t>(fd), reinterpret_cast<uint64_t>(iov),
                        static_cast<uint64_t>(count)));
}

void my_exit(int status) {
  sys::call1(sys::kExitGroup, static_cast<uint64_t>(status));
  // exit_group does not return; if it ever did, fault rather than go on.
  for (;;) asm volatile("movb $0, 0" ::: "memory");
}

int64_t my_file_size(int fd) {
  // struct stat of x86-64: 144 bytes, st_size at byte 48.
  uint64_t st[18];
  if (sys_result(
          sys::call2(sys::kFstat, static_cast<uint64_t>(fd), reinterpret_cast<uint64_t>(st))) < 0) {
    return -1;
  }
  return static_cast<int64_t>(st[6]);
}

void my_pread(const char* path, const char* message, int fd, void* dst, uint64_t count,
              int64_t offset) {
  int64_t got =
      sys_result(sys::call4(sys::kPread64, static_cast<uint64_t>(fd),
                            reinterpret_cast<uint64_t>(dst), count, static_cast<uint64_t>(offset)));
  if (got < 0) fail(path, message, "errno", my_errno, nullptr, 0);
  if (static_cast<uint64_t>(got) != count) {
    fail(path, message, "read count", static_cast<int32_t>(got), nullptr, 0);
  }
}

uint64_t my_mmap(const char* path, const char* kind, int32_t index, uint64_t addr, uint64_t len,
                 int prot, int flags, int fd, int64_t offset) {
  uint64_t raw =
      sys::call6(sys::kMmap, addr, len, static_cast<uint64_t>(prot), static_cast<uint64_t>(flags),
                 static_cast<uint64_t>(fd), static_cast<uint64_t>(offset));
  if (sys_result(raw) == -1) {
    fail(path, "Failed to map segment!  ", kind, index, "errno", my_errno);
  }
  return raw;
}

namespace {

uint64_t string_length(const char* s) {
  uint64_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

iovec text(const char* s) { return iovec{s, string_length(s)}; }

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_control(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Writes \n, \t, \r or \xHH for a control character; returns its length.
uint64_t put_escape(char c, char* out) {
  out[0] = '\\';
  switch (c) {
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

// The subject as three pieces of the line, so that a file name cannot start
// a line of its own in a log: the bytes before its first control character
// and after its last stay in place, whatever their length, and the span
// from the first to the last is escaped into room.  A span whose escaped
// form does not fit is cut after a whole byte and marked "...".
void subject_pieces(const char* subject, char* room, iovec* piece) {
  const uint64_t n = string_length(subject);
  uint64_t first = 0;
  while (first < n && !is_control(subject[first])) ++first;
  piece[0] = iovec{subject, first};
  if (first == n) return;
  uint64_t last = n - 1;
  while (!is_control(subject[last])) --last;

  uint64_t used = 0;
  uint64_t i = first;
  for (; i <= last && used + 4 <= kEscapeSpan; ++i) {
    if (is_control(subject[i])) {
      used += put_escape(subject[i], room + used);
    } else {
      room[used++] = subject[i];
    }
  }
  if (i <= last) {
    for (uint64_t k = 0; k < kCutMarkLength; ++k) room[used++] = kCutMark[k];
  }
  piece[1] = iovec{room, used};
  piece[2] = iovec{subject + last + 1, n - last - 1};
}

}  // namespace

void iov_int_string(int32_t value, iovec* iov, char* buffer) {
  const bool negative = value < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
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

void fail(const char* subject, const char* message, const char* name1, int32_t value1,
          const char* name2, int32_t value2) {
  char digits1[32];
  char digits2[32];
  char escaped[kEscapeRoom];
  // Pieces that are not present stay in the line with length 0.
  iovec line[kFailPieces];
  for (iovec& piece : line) piece = iovec{"", 0};
  line[0] = text("hoist: ");
  subject_pieces(subject, escaped, &line[1]);
  line[4] = text(": ");
  line[5] = text(message);
  line[13] = text("\n");
  if (name1 != nullptr) {
    line[6] = text(name1);
    line[7] = text("=");
    iov_int_string(value1, &line[8], digits1);
  }
  if (name1 != nullptr && name2 != nullptr) line[9] = text(", ");
  if (name2 != nullptr) {
    line[10] = text(name2);
    line[11] = text("=");
    iov_int_string(value2, &line[12], digits2);
  }
  my_writev(2, line, kFailPieces);
  my_exit(2);
}
