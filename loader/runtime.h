// The loader's own runtime: system-call wrappers, its error variable and the
// one fatal diagnostic.
#pragma once

#include <stdint.h>

#include "abi.h"
#include "syscall.h"

struct iovec {
  const void* iov_base;
  uint64_t iov_len;
};
static_assert(sizeof(iovec) == 16);

// Error number of the latest failed system call; never cleared.
extern int32_t my_errno;

// Applies the failure convention: the error goes to my_errno, the caller
// sees -1.
inline int64_t sys_result(uint64_t raw) {
  if (sys::is_error(raw)) {
    my_errno = static_cast<int32_t>(-static_cast<int64_t>(raw));
    return -1;
  }
  return static_cast<int64_t>(raw);
}

int my_open(const char* path, int flags, int mode);
void my_close(int fd);
int my_mprotect(uint64_t addr, uint64_t len, int prot);
void my_writev(int fd, const iovec* iov, int count);
[[noreturn]] void my_exit(int status);

// Size of the file behind fd, or -1.
int64_t my_file_size(int fd);

// Reads exactly count bytes or ends the process with message.
void my_pread(const char* path, const char* message, int fd, void* dst, uint64_t count,
              int64_t offset);

// Maps or ends the process with "Failed to map segment!  ", kind=index.
uint64_t my_mmap(const char* path, const char* kind, int32_t index, uint64_t addr, uint64_t len,
                 int prot, int flags, int fd, int64_t offset);

// Writes "hoist: SUBJECT: MESSAGE[NAME1=V1][, ][NAME2=V2]\n" with one writev
// of kFailPieces entries and exits with status 2.  Control characters in
// the subject are written as \n, \t, \r or \xHH, so the line stays one.
constexpr int kFailPieces = 14;
[[noreturn]] void fail(const char* subject, const char* message, const char* name1, int32_t value1,
                       const char* name2, int32_t value2);

// Decimal text of value, ending at buffer + 32.
void iov_int_string(int32_t value, iovec* iov, char* buffer);
