// Compilers may emit calls to these even in freestanding code.  The empty
// asm in each loop keeps the compiler from turning the loop back into a
// call to the function itself; the loader's copies are a few hundred bytes
// at most.
#include <stddef.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) {
    d[i] = s[i];
    asm volatile("" ::: "memory");
  }
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  if (dst <= src || static_cast<const char*>(src) + n <= static_cast<char*>(dst)) {
    return memcpy(dst, src, n);
  }
  // Overlapping with dst above src: copy from the top down.
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (size_t i = n; i > 0; --i) {
    d[i - 1] = s[i - 1];
    asm volatile("" ::: "memory");
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) {
    d[i] = static_cast<unsigned char>(c);
    asm volatile("" ::: "memory");
  }
  return dst;
}

}  // extern "C"
