#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "voter/digest_set.hpp"

namespace pb {
namespace {

// Half of the keys have homes in the last slots of the array at every size (the top bits of their
// mixed prefix are all ones), the rest anywhere: runs keep crossing the end of the array, and
// erasures inside such runs must move exactly the right entries back.
TEST(FlatDigestMap, AgreesWithAnOrderedMapThroughGrowthAndErasure) {
  std::mt19937_64 rng(7);
  std::vector<Hash32> keys;
  while (keys.size() < 1500) {
    Hash32 k{};
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    uint64_t prefix;
    std::memcpy(&prefix, k.data(), sizeof prefix);
    const bool at_the_end = (prefix * FlatDigestMap<uint64_t>::kMultiplier) >> 56 == 0xff;
    if (at_the_end || keys.size() % 2 == 0) keys.push_back(k);
  }
  FlatDigestMap<uint64_t> flat(0);
  std::map<Hash32, uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const Hash32& k = keys[rng() % keys.size()];
    switch (rng() % 3) {
      case 0: {
        auto [v, inserted] = flat.try_emplace(k);
        ASSERT_EQ(inserted, !model.contains(k));
        *v = step;
        model[k] = step;
        break;
      }
      case 1: ASSERT_EQ(flat.erase(k), model.erase(k) == 1); break;
      default: {
        const uint64_t* v = flat.find(k);
        auto it = model.find(k);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v != nullptr) {
          ASSERT_EQ(*v, it->second);
        }
      }
    }
    ASSERT_EQ(flat.size(), model.size());
  }
  std::map<Hash32, uint64_t> seen;
  flat.for_each([&](const Hash32& k, uint64_t v) { seen.emplace(k, v); });
  EXPECT_EQ(seen, model);
  flat.clear();
  EXPECT_TRUE(flat.empty());
  EXPECT_EQ(flat.find(keys[0]), nullptr);
}

}  // namespace
}  // namespace pb
