#pragma once
// The blocks a voter holds by hash: those it may still deliver (proposals it sent or received and
// blocks it asked for), and a window of the ones it delivered last, from which it answers other
// voters' block requests. Everything in it is bounded in count and in bytes; a voter further
// behind than the window catches up through its host's sync source instead.
//
// Blocks not delivered yet ("pending") are kept per proposer up to a byte bound, so one faulty
// leader signing many or large proposals (far ahead, or many for one iteration) fills only its own
// share; a pending block at or below the iteration of the newest delivered block can never be
// delivered (iterations rise along the chain) and goes at once. Delivered blocks are kept in
// delivery order, the oldest dropped first past either bound.
//
// Main thread only; no locks.

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "agreement/message.hpp"
#include "voter/digest_set.hpp"
#include "voter/frames.hpp"

namespace pb {

// The delivered blocks kept for block requests: the last 1,024, or 256 MiB of them (as
// BlockStore::stored_bytes counts them), whichever is less. A voter restarted within a few minutes of a committee at
// full load is still within 1,024 blocks; the bytes keep a chain of large blocks to a steady footprint.
inline constexpr size_t kKeepDeliveredBlocks = 1024;
inline constexpr size_t kKeepDeliveredBytes = 256ull << 20;
// Pending blocks per proposer: 64 MiB, eight blocks of the largest size a frame carries; an
// honest proposer has one or two in flight.
inline constexpr size_t kPendingBytesPerProposer = 64ull << 20;
// Pending blocks in all: a walk that needs more (a voter far behind) waits for sync instead.
inline constexpr size_t kPendingBlocks = 2048;
inline constexpr size_t kPendingBytes = 256ull << 20;

// Reply frames kept encoded at once: a requester asks for one block at a time, so a few voters
// catching up together each find theirs; the ninth evicts the oldest (which is encoded again if
// asked for again). Without a bound, requests for every block of the window would hold each block
// twice.
inline constexpr size_t kCachedReplies = 8;

struct BlockStoreLimits {
  size_t delivered_blocks = kKeepDeliveredBlocks;
  size_t delivered_bytes = kKeepDeliveredBytes;
  size_t pending_bytes_per_proposer = kPendingBytesPerProposer;
  size_t pending_blocks = kPendingBlocks;
  size_t pending_bytes = kPendingBytes;
};

// A proposal kept for delivery and block requests, with its transactions' ids (for claims and
// for the mempool at delivery).
struct StoredProposal {
  Proposal proposal;
  std::vector<Hash32> tx_ids;  // tx_id of each of proposal.block.txs, in block order
};

class BlockStore {
 public:
  enum class Kept { stored, held_already, refused };

  explicit BlockStore(BlockStoreLimits limits = {}) : limits_(limits) {}

  // What a held block counts against the bounds: its encoding, plus per transaction its id and the
  // record and allocation that hold its bytes, so that the bounds are close to the memory used.
  static size_t stored_bytes(const Proposal& proposal, size_t tx_ids);

  // Keeps a block that is not delivered yet, under its hash. Refused when it lies at or below the
  // newest delivered block's iteration, when the pending totals are reached, or (unless `needed`,
  // a block a delivery walk is waiting for) when its proposer's share is full. A hash held already
  // keeps its block and takes this proposal's signature.
  Kept keep(const Hash32& hash, Proposal proposal, std::vector<Hash32> tx_ids, bool needed = false);

  const StoredProposal* find(const Hash32& hash) const;
  bool contains(const Hash32& hash) const { return entries_.find(hash) != entries_.end(); }
  // The pending block equal to this proposal (signature included) and its hash, found among the
  // blocks of its iteration by comparison instead of hashing; null when none.
  const StoredProposal* find_pending_equal(const Proposal& proposal, Hash32& hash) const;

  // The BlockReply frame of a held block, encoded on the first request and shared by every later
  // reply while it is among the kCachedReplies built last and the block is held; null when the
  // block is not held.
  Frame reply_frame(const Hash32& hash);

  // The block with this hash and iteration was handed to the host. A held block joins the
  // delivered window; one that is not held is copied in from `copy` when given (a block the engine
  // held), else only its iteration counts (a block from a sync reply carries no signature to hand
  // out). Then the oldest delivered blocks past the window's bounds and every pending block at or
  // below this iteration are dropped.
  void delivered(const Hash32& hash, uint64_t iteration, const Proposal* copy = nullptr);

  size_t size() const { return entries_.size(); }
  std::vector<Hash32> hashes() const;  // every held hash, in no order
  size_t delivered_blocks() const { return delivered_order_.size(); }
  size_t delivered_bytes() const { return delivered_bytes_; }
  size_t pending_blocks() const { return entries_.size() - delivered_order_.size(); }
  size_t pending_bytes() const { return pending_bytes_; }
  // stored_bytes of every held block, and the bytes of the reply frames built.
  size_t held_bytes() const { return delivered_bytes_ + pending_bytes_ + reply_bytes_; }
  // The iteration of the newest delivered block (0 before the first delivery).
  uint64_t delivered_iteration() const { return delivered_iteration_; }

 private:
  struct Entry {
    StoredProposal stored;
    size_t bytes = 0;  // stored_bytes
    bool delivered = false;
    Frame reply;
  };

  void erase(DigestMap<Entry>::iterator it);
  void drop_pending_through(uint64_t iteration);

  BlockStoreLimits limits_;
  DigestMap<Entry> entries_;
  std::map<uint64_t, std::vector<Hash32>> pending_by_iteration_;
  std::map<uint16_t, size_t> pending_by_proposer_;
  size_t pending_bytes_ = 0;
  std::deque<Hash32> delivered_order_;
  size_t delivered_bytes_ = 0;
  size_t reply_bytes_ = 0;
  std::deque<Hash32> reply_order_;  // blocks with a cached reply, oldest first (may name gone ones)
  uint64_t delivered_iteration_ = 0;
};

// The hashes of the blocks delivered last, with their heights: what a delivery walk stops at and
// what tells a sync reply or a finalization that is old news. Holds the last 65,536 deliveries, 64
// times the block window: a finalization older than that is of a block no peer can hand out any
// more either.
inline constexpr size_t kDeliveredRecord = 65536;

class DeliveredRecord {
 public:
  explicit DeliveredRecord(size_t capacity = kDeliveredRecord) : capacity_(capacity) {}
  void insert(const Hash32& hash, uint64_t height);
  bool contains(const Hash32& hash) const { return heights_.find(hash) != heights_.end(); }
  // The height a recorded hash was delivered at.
  std::optional<uint64_t> height_of(const Hash32& hash) const;
  size_t size() const { return heights_.size(); }
  bool empty() const { return heights_.empty(); }

 private:
  size_t capacity_;
  DigestMap<uint64_t> heights_;
  std::deque<Hash32> order_;
};

}  // namespace pb
