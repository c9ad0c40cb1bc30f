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

// A block's hash and its transactions' ids in block order. Hashing a full block costs far more than
// anything else the run loop does with it, so the connection reader that decoded it computes these
// on its own thread, and the voter keeps them beside the block.
struct BlockDigests {
  Hash32 hash{};
  std::vector<Hash32> tx_ids;
  bool operator==(const BlockDigests&) const = default;
};
BlockDigests block_digests(const Block& block);

// A signed agreement message as decoded; its signature is not verified yet.
struct MessageEvent {
  MessageEvent() = default;
  // Computes the digests of a proposal.
  MessageEvent(Message m);  // not explicit: an event is its message
  Message message;
  BlockDigests digests;  // of a proposal's block; empty for the other kinds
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
  BlockReplyEvent() = default;
  // Computes the digests of the block.
  explicit BlockReplyEvent(Proposal p);
  Proposal proposal;
  BlockDigests digests;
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

using InboundEvent = std::variant<MessageEvent, BlockRequestEvent, BlockReplyEvent, TransactionEvent, SyncRequestEvent,
                                  SyncReplyEvent, CheckpointEvent>;

// Roughly the bytes an event holds (its payload in its encoding, its digests, 64 for the record
// itself): what the inbound channel counts against its byte bound. The same event always gives
// the same number, so the reader that counts it in and the run loop that counts it out agree.
size_t inbound_event_bytes(const InboundEvent& event);

}  // namespace pb
