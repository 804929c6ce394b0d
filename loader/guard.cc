#include "guard.h"

#include "image.h"
#include "runtime.h"

namespace hoist {

void ReserveBottomPages(uint64_t page_size) {
  const uint64_t top = text_start();
  for (uint64_t start = 0; start < top; start += page_size) {
    const uint64_t raw = sys_mmap(start, top - start, kProtNone,
                                  kMapPrivate | kMapFixed | kMapAnonymous | kMapNoReserve, -1, 0);
    if (raw == start) return;
    // The error number is looked at here and not stored: my_errno lives in
    // hoist's bss, a page no start otherwise touches, and its first write
    // costs a page fault in every start where page 0 is refused.  Anything
    // but a failure leaves it 0, as nothing has failed before the guard.
    const int32_t error = sys::is_error(raw) ? static_cast<int32_t>(0 - raw) : 0;
    // The kernel keeps pages below mmap_min_addr to itself: EPERM or EACCES,
    // or EINVAL for address 0.
    const bool refused = error == kEACCES || error == kEPERM || (error == kEINVAL && start == 0);
    if (!refused) fail("ReserveBottomPages", {"NULL pointer guard page ", "errno", error});
  }
}

}  // namespace hoist
