#include "agreement/shared_tx.hpp"

#include "common/hash.hpp"

namespace pb {

Hash32 tx_id(ByteView tx) { return blake3(tx); }

SharedTx::SharedTx(Bytes bytes) {
  const Hash32 id = tx_id(bytes);
  held_ = std::make_shared<const Held>(Held{std::move(bytes), id});
}

}  // namespace pb
