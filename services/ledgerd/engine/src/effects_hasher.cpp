#include "ledgerd/engine/effects_hasher.hpp"

namespace pb {

EffectsHasher::EffectsHasher() {
  static const DeriveKey kBlockEffects("ZOLT private bank block v1");
  hasher_ = kBlockEffects.hasher();
}

}  // namespace pb
