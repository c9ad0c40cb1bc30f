#pragma once
// Deterministic voter keys for tests: voter i's seed is 32 bytes of value i + 1.

#include <vector>

#include "agreement/message.hpp"
#include "common/ed25519.hpp"

namespace pb::testing {

inline SigningKey voter_key(uint16_t i) {
  Seed32 seed;
  seed.fill(static_cast<uint8_t>(i + 1));
  seed[0] = static_cast<uint8_t>(i >> 8);
  return SigningKey::from_seed(seed);
}

struct Voters {
  std::vector<SigningKey> signing;
  KeyTable keys;
  explicit Voters(uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
      signing.push_back(voter_key(i));
      keys.push_back(signing.back().public_key());
    }
  }
};

inline Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

}  // namespace pb::testing
