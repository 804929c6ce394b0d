#include "guard.h"

#include "image.h"
#include "runtime.h"

void ReserveBottomPages(uint64_t page_size) {
  const uint64_t top = text_start();
  for (uint64_t start = 0; start < top; start += page_size) {
    const int64_t got = sys_result(sys::call6(
        sys::kMmap, start, top - start, kProtNone,
        kMapPrivate | kMapFixed | kMapAnonymous | kMapNoReserve, static_cast<uint64_t>(-1), 0));
    if (got == static_cast<int64_t>(start)) return;
    // The kernel keeps pages below mmap_min_addr to itself: EPERM or EACCES,
    // or EINVAL for address 0.
    const bool refused = got == -1 && (my_errno == kEACCES || my_errno == kEPERM ||
                                       (my_errno == kEINVAL && start == 0));
    if (!refused) {
      fail("ReserveBottomPages", "NULL pointer guard page ", "errno", my_errno, nullptr, 0);
    }
  }
}
