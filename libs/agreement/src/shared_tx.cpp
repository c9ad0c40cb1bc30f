#include "agreement/shared_tx.hpp"

#include "common/hash.hpp"

namespace pb {

Hash32 tx_id(ByteView tx) { return blake3(tx); }

std::vector<Hash32> tx_ids(const std::vector<Bytes>& txs) {
  std::vector<Hash32> ids;
  ids.reserve(txs.size());
  for (const Bytes& tx : txs) ids.push_back(tx_id(tx));
  return ids;
}

SharedTx::SharedTx(Bytes bytes) {
  const Hash32 id = tx_id(bytes);
  held_ = std::make_shared<const Held>(Held{std::move(bytes), id});
}

}  // namespace pb
