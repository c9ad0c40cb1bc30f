#include "platform/memory.hpp"

#include <malloc.h>

namespace pb {

void keep_large_blocks_off_the_heap() { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)); }

void return_free_memory() { (void)malloc_trim(0); }

}  // namespace pb
