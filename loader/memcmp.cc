// Compilers may emit calls to memcmp even in freestanding code.  It reads
// bytes in a plain loop on every architecture; the copies and fills, which
// differ, are in arch/.
#include <stddef.h>

extern "C" int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
