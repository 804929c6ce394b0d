#include "guard.h"

#include "image.h"
#include "runtime.h"

namespace hoist {
namespace {

// One attempt to map [start, top): the error number, 0 when it was
// granted.  The error number is looked at here and not stored: my_errno
// lives in hoist's bss, a page no start otherwise touches, and its first
// write costs a page fault in every start where page 0 is refused.
int32_t attempt_from(uint64_t start, uint64_t top) {
  const uint64_t raw = sys_mmap(start, top - start, kProtNone,
                                kMapPrivate | kMapFixed | kMapAnonymous | kMapNoReserve, -1, 0);
  if (raw == start) return 0;
  // Anything but a failure (a mapping elsewhere) is no error number: it is
  // reported as 0 and ends the start, as any other unexpected outcome.
  return sys::is_error(raw) ? static_cast<int32_t>(0 - raw) : -1;
}

// The kernel keeps pages below mmap_min_addr to itself: EPERM or EACCES,
// or EINVAL for address 0.
bool is_refusal(int32_t error, uint64_t start) {
  return error == kEACCES || error == kEPERM || (error == kEINVAL && start == 0);
}

// The page to try next, by its index among the pages below TEXT_START,
// while every page below lo is known refused and hi is the lowest page
// known not to be (the page count while there is none): page 0 first, then
// the page after it, then the last; those settle the common lower bounds
// (none, one page, all of them) in at most three calls.  Any other bound
// is found by halving what is left.
uint64_t next_page(uint64_t lo, uint64_t hi, int made) {
  if (made == 0) return 0;
  if (made == 1) return lo;
  if (made == 2) return hi - 1;
  return lo + (hi - lo) / 2;
}

}  // namespace

// The kernel refuses the pages below one bound and grants or fails the
// rest by what they are, not where they lie, so the lowest page not
// refused is what a walk up from page 0 would stop at: there the guard
// begins, or the start fails with that page's error.
void ReserveBottomPages(uint64_t page_size) {
  const uint64_t top = text_start();
  const uint64_t pages = (top + page_size - 1) / page_size;
  uint64_t lo = 0;
  uint64_t hi = pages;
  int32_t error_at_hi = 0;
  for (int made = 0; lo < hi; ++made) {
    const uint64_t page = next_page(lo, hi, made);
    const int32_t error = attempt_from(page * page_size, top);
    if (error != 0 && is_refusal(error, page * page_size)) {
      lo = page + 1;
    } else {
      hi = page;
      error_at_hi = error;
    }
  }
  if (hi < pages && error_at_hi != 0) {
    fail("ReserveBottomPages", {"NULL pointer guard page ", "errno", error_at_hi < 0 ? 0 : error_at_hi});
  }
}

}  // namespace hoist
