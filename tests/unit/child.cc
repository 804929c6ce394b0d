/*
 * Ties a shared anonymous mapping to one object's lifetime.
 */
#include "child.h"

#include <sys/mman.h>

#include <stdexcept>

namespace hoist_unit {

SharedMemory::SharedMemory(size_t bytes) : size(bytes) {
  data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // Throwing here keeps the destructor from running, so MAP_FAILED never reaches munmap.
  if (data == MAP_FAILED) throw std::runtime_error("shared mmap failed");
}

SharedMemory::~SharedMemory() { munmap(data, size); }

}  // namespace hoist_unit
