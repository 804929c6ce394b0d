#pragma once

#include <stdint.h>

namespace hoist {

// Covers [0, TEXT_START) with one inaccessible mapping, skipping the lowest
// pages the kernel refuses.  Ends the process on any other failure.
void ReserveBottomPages(uint64_t page_size);

}  // namespace hoist
