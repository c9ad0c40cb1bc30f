#pragma once
// How the process's allocator holds on to freed memory. A service that parses large requests on
// many threads, or holds blocks of several MiB, otherwise keeps the freed memory in each thread's
// arena and in the heap, and its resident size stays at its worst moment.

#include <cstddef>

namespace pb {

// Allocations of at least 1 MiB (blocks, frames, sync replies) get pages of their own, given back
// to the system when freed. By default the allocator raises that threshold to the largest block
// freed so far (up to 32 MiB), after which every block of a few MiB comes from the heap, and a
// heap fragmented by them keeps its high-water mark resident for good.
inline constexpr size_t kOwnPagesFrom = 1u << 20;

// Fixes the threshold at kOwnPagesFrom. Called once at the start of a program, before its threads.
void keep_large_blocks_off_the_heap();

// Hands free pages of every arena back to the system. Takes each arena's lock in turn: call it
// after a burst of large frees, not on every request.
void return_free_memory();

}  // namespace pb
