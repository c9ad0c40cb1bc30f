#include "platform/memory.hpp"

#include <malloc.h>

#include <climits>

namespace pb {

void map_large_allocations(size_t bytes) {
  // Setting the threshold also stops glibc from moving it on its own.
  (void)mallopt(M_MMAP_THRESHOLD, bytes > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes));
}

void return_free_memory() { (void)malloc_trim(0); }

}  // namespace pb
