#include "voter/digest_set.hpp"

#include "platform/random.hpp"

namespace pb {

uint64_t flat_digest_key() {
  static const uint64_t key = [] {
    uint64_t k = 0;
    // Without randomness the tables still work; they only lose their guard against chosen ids.
    (void)fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&k), sizeof k));
    return k;
  }();
  return key;
}

}  // namespace pb
