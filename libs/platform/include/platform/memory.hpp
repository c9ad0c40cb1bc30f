#pragma once
// What the process's allocator keeps after memory is freed. A service that parses large requests
// on many threads otherwise keeps the freed memory in each thread's arena and in the heap, and its
// resident size stays at its worst moment.

#include <cstddef>

namespace pb {

// Blocks of at least `bytes` are mapped on their own and unmapped when freed, instead of the
// allocator raising that threshold as it goes (which keeps large freed blocks in the heap). Call
// once at start, before threads.
void map_large_allocations(size_t bytes);

// Hands free pages of every arena back to the system. Takes each arena's lock in turn: call it
// after a burst of large frees, not on every request.
void return_free_memory();

}  // namespace pb
