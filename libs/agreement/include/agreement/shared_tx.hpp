#pragma once
// A transaction waiting to be proposed: its bytes, held once and shared read-only by every list it
// waits in (the voter's mempool, offers, the host's selection, the engine's proposable list), and
// its id, the plain BLAKE3 hash of the bytes, computed once when it is made. Copies share both.

#include <memory>
#include <vector>

#include "common/bytes.hpp"

namespace pb {

// The id of a transaction: the plain BLAKE3 hash of its bytes.
Hash32 tx_id(ByteView tx);
// The ids of a list of transactions, in order.
std::vector<Hash32> tx_ids(const std::vector<Bytes>& txs);

class SharedTx {
 public:
  SharedTx() = default;  // holds nothing
  explicit SharedTx(Bytes bytes);

  const Bytes& operator*() const { return held_->bytes; }
  const Bytes* operator->() const { return &held_->bytes; }
  const Hash32& id() const { return held_->id; }
  explicit operator bool() const { return held_ != nullptr; }
  // Like shared pointers: equal when both hold the very same transaction, not merely equal bytes.
  bool operator==(const SharedTx& other) const { return held_ == other.held_; }

 private:
  struct Held {
    Bytes bytes;
    Hash32 id;
  };
  std::shared_ptr<const Held> held_;
};

}  // namespace pb
