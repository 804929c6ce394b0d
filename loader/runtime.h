// The loader's own runtime: system-call wrappers, its error variable and the
// one fatal diagnostic.
#pragma once

#include <stdint.h>

#include "abi.h"
#include "refusal.h"
#include "syscall.h"

namespace hoist {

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
int my_munmap(uint64_t addr, uint64_t len);
// The number of bytes written, or -1.
int64_t my_writev(int fd, const iovec* iov, int count);
// The number of bytes read, or -1.
int64_t my_pread(int fd, void* dst, uint64_t count, int64_t offset);
[[noreturn]] void my_exit(int status);

// The kernel's own result, -4095..-1 for a failure, with my_errno left
// alone: for the guard, which must not write it.
inline uint64_t sys_mmap(uint64_t addr, uint64_t len, int prot, int flags, int fd, int64_t offset) {
  return sys::call6(sys::kMmap, addr, len, static_cast<uint64_t>(prot),
                    static_cast<uint64_t>(flags), static_cast<uint64_t>(fd),
                    static_cast<uint64_t>(offset));
}

// Equal through the terminating NUL.
bool same_string(const char* a, const char* b);

// Size of the file behind fd, or -1.
int64_t my_file_size(int fd);

// The type and permission bits of the file at path (st_mode), or -1.
int64_t my_path_mode(const char* path);
// 0 when this process may execute the file open as fd (at path), as exec
// checks it; else -1.
int my_access_exec(int fd, const char* path);
// Opens the file at path to be loaded, close-on-exec, with the checks the
// kernel's exec makes: a regular file (before the open) that this process
// may execute (the file opened).
// Otherwise -1, with why "Cannot open ELF file!  " or "Cannot execute ELF
// file!  " and the errno: for the caller's fail, which is then no deeper
// on the stack than this call was.
int open_program_file(const char* path, Refusal* why);

// Reads exactly count bytes or ends the process with message.
void read_exactly(const char* path, const char* message, int fd, void* dst, uint64_t count,
                  int64_t offset);

// Maps or ends the process with "Failed to map segment!  ", kind=index.
uint64_t my_mmap(const char* path, const char* kind, int32_t index, uint64_t addr, uint64_t len,
                 int prot, int flags, int fd, int64_t offset);

// Writes "hoist: SUBJECT: MESSAGE[NAME1=V1][, ][NAME2=V2]\n" with one writev
// and exits with status 2.  Control characters in the subject are written
// as \n, \t, \r or \xHH, so the line stays one.
[[noreturn]] void fail(const char* subject, const Refusal& why);

// Decimal text of value, ending at buffer + 32: at most 20 digits and a
// sign.
void iov_int_string(Value value, iovec* iov, char* buffer);

}  // namespace hoist
