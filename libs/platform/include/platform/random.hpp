#pragma once
// Random bytes from the kernel's generator, for secrets such as key seeds.

#include <span>

#include "common/result.hpp"

namespace pb {

// Fills every byte from getrandom(2), which waits only until the kernel's pool has been seeded once
// after boot. Where getrandom itself is unavailable (an old kernel, a filter that forbids the call),
// /dev/urandom is read instead. When both fail the error is "OS Error: {n}", n being the error
// number that getrandom reported.
Status fill_random(std::span<uint8_t> out);

}  // namespace pb
