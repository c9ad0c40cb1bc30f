#pragma once
// Voter key files: a new file that only this account may open, holding the 32-byte Ed25519 seed as
// 64 lower-case hex digits with no line end.

#include <string>

#include "common/bytes.hpp"
#include "common/ed25519.hpp"
#include "common/result.hpp"

namespace pb {

// Writes the seed to a new key file at path and returns its public key. The file is created
// exclusively (anything already at the path, a link included, fails and is left untouched) with
// mode 0600, restricted and checked owner-only while still empty, and only then given the seed,
// which is forced to disk before the call returns. Errors are the whole message for voter_fatal,
// "writing {path}: {error}"; a failed restriction removes the new file first, a failed write
// leaves it.
Result<Key32> write_key_file(const std::string& path, const Seed32& seed);

// The keygen command: a fresh seed from the system's random source, written with write_key_file;
// the seed is wiped from memory before returning. Errors as write_key_file, and "system random
// source: OS Error: {n}" when no random bytes can be had.
Result<Key32> generate_key_file(const std::string& path);

}  // namespace pb
