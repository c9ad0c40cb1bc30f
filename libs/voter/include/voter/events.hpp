#pragma once
// What a connection reader hands the run loop: one event per valid frame after the hello.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "agreement/certificate.hpp"
#include "agreement/checkpoint.hpp"
#include "agreement/message.hpp"
#include "voter/host.hpp"

namespace pb {

// A signed agreement message as decoded; its signature is not verified yet.
struct MessageEvent {
  Message message;
  bool operator==(const MessageEvent&) const = default;
};
// Another voter wants the block with this hash, answered through the sender for `voter`.
struct BlockRequestEvent {
  uint16_t voter = 0;
  Hash32 hash{};
  bool operator==(const BlockRequestEvent&) const = default;
};
// A block asked for, as its proposer signed it.
struct BlockReplyEvent {
  Proposal proposal;
  bool operator==(const BlockReplyEvent&) const = default;
};
// A relayed transaction (0 to 81,920 bytes).
struct TransactionEvent {
  SharedTx tx;
  bool operator==(const TransactionEvent& o) const { return *tx == *o.tx; }
};
// Another voter has delivered up to `height` and wants what follows.
struct SyncRequestEvent {
  uint16_t voter = 0;
  uint64_t height = 0;
  bool operator==(const SyncRequestEvent&) const = default;
};
// Blocks oldest first (possibly none) and the certificate of the last one, unverified.
struct SyncReplyEvent {
  std::vector<Block> blocks;
  std::optional<Certificate> certificate;
  bool operator==(const SyncReplyEvent&) const = default;
};
// A checkpoint record, unparsed and unverified.
struct CheckpointEvent {
  CheckpointBytes record{};
  bool operator==(const CheckpointEvent&) const = default;
};

using InboundEvent = std::variant<MessageEvent, BlockRequestEvent, BlockReplyEvent, TransactionEvent,
                                  SyncRequestEvent, SyncReplyEvent, CheckpointEvent>;

}  // namespace pb
