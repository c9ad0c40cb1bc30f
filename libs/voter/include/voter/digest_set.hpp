#pragma once
// Sets and maps keyed by 32-byte digests (transaction ids, message hashes). The keys are uniformly
// distributed hash outputs, so their first eight bytes serve as the table hash.

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.hpp"

namespace pb {

struct DigestHasher {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

using DigestSet = std::unordered_set<Hash32, DigestHasher>;
template <class V>
using DigestMap = std::unordered_map<Hash32, V, DigestHasher>;

}  // namespace pb
