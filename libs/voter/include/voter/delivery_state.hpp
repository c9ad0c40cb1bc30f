#pragma once
// What the voter keeps to turn finalizations into deliveries, kept by the run loop for the life of
// the process. persist_and_send records proposals, certificates and finalizations in it; the
// delivery steps walk, fetch, apply, sync and checkpoint from it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agreement/certificate.hpp"
#include "agreement/checkpoint.hpp"
#include "agreement/message.hpp"
#include "voter/block_store.hpp"
#include "voter/digest_set.hpp"
#include "voter/events.hpp"
#include "voter/host.hpp"
#include "voter/mark_writer.hpp"
#include "voter/reply_gate.hpp"

namespace pb {

// Certificates of finalized blocks waiting for delivery: as many as the blocks that may wait.
inline constexpr size_t kPendingCertificates = kPendingBlocks;
// Sync replies kept until a certificate proves them and they follow the delivered block: those
// that arrive before the ones they follow, and those without a certificate (a run of blocks whose
// first certified one did not fit a frame). At most 16 replies and 64 MiB (each counted at its
// transactions' bytes plus the overheads below), and besides them one reply that follows
// the delivered block (at most a frame, 8 MiB); past either bound a reply is dropped and asked for
// again later. With the inbound channel this bounds what a catching-up voter holds.
inline constexpr size_t kSyncKeptReplies = 16;
inline constexpr size_t kSyncKeptBytes = 64ull << 20;
// What a kept block and each of its transactions cost besides the transactions' bytes: the block's
// record and hash, each transaction's vector and allocation header.
inline constexpr size_t kKeptBlockOverhead = 256;
inline constexpr size_t kKeptTxOverhead = sizeof(Bytes) + 16;

// A sync reply (its certificate, when it has one, proves its last block) waiting to be applied,
// with its blocks' hashes.
struct KeptSyncReply {
  SyncReplyEvent reply;
  std::vector<Hash32> hashes;
  size_t bytes = 0;
};

struct DeliveryState {
  // The blocks the voter may still deliver and the window of those it delivered last (see
  // BlockStore for what is kept and for how long).
  BlockStore block_store;
  // The certificate of each finalized block not delivered yet; at most kPendingCertificates, the
  // oldest iteration dropped first (its block is then delivered without one).
  DigestMap<Certificate> certificates;
  bool finalized_pending = false;  // a finalization arrived; cleared by a completed walk
  Hash32 finalized_hash{};         // the block of the newest finalization

  uint64_t delivered_height = 0;  // the last block handed to the host
  Hash32 delivered_hash{};
  // The height the delivered mark names: the delivered one once the host holds it durably (see
  // EngineHost::durable_height).
  uint64_t marked_height = 0;
  // The delivered blocks above the mark, oldest first; as many as the host has not made durable,
  // which its apply_block bounds by waiting.
  std::deque<std::pair<uint64_t, Hash32>> unmarked;
  // Writes the delivered mark behind the run loop when the host stores its blocks; none writes it
  // in line.
  std::unique_ptr<MarkWriter> mark_writer;
  // The blocks delivered last (and the one named by the delivered mark at start); a walk ends at
  // any of them.
  DeliveredRecord delivered_hashes;
  // Delivered heights whose checkpoint is not signed yet.
  std::vector<std::pair<uint64_t, Hash32>> checkpoint_pending;
  // Heights delivered in the current pass, for its checkpoint step.
  std::vector<std::pair<uint64_t, Hash32>> newly_delivered;

  // Rotation, fixed at start: the period length, or none for one committee for ever.
  std::optional<uint64_t> rotation_period;
  std::vector<RotatedCommittee> new_committees;  // fetched in this pass, installed at its end
  uint64_t known_periods = 2;                    // periods that have a committee in the schedule

  std::optional<Hash32> awaited_block;     // the block last asked for with a block request
  std::optional<uint64_t> stuck_since_ms;  // now_ms since when delivery waits for a missing block
  uint64_t last_request_ms = 0;
  size_t request_cursor = 0;  // the voter asked last for a block (starts at own_id)
  size_t sync_cursor = 0;     // the voter asked last for a sync
  uint64_t next_sync_ms = 0;
  bool sync_more = false;                // a sync reply was delivered, so ask again at once
  uint64_t sync_asked_through = 0;       // heights below this were asked for since the last reply
  uint64_t last_sync_progress_ms = 0;    // when a sync reply last delivered blocks
  std::vector<KeptSyncReply> sync_kept;  // at most kSyncKeptReplies
  size_t sync_kept_bytes = 0;

  CheckpointKeys checkpoint_keys;  // keys accepted for each voter's checkpoints

  // When each voter was last sent each block, so that a flood of requests for one block costs one
  // reply per retry gap (see ReplyGate).
  ReplyGate replies;
};

// Keeps a proposal not delivered yet in block_store (see BlockStore::keep); true when it is held
// afterwards, stored now or before.
bool store_proposal(DeliveryState& d, const Hash32& hash, Proposal proposal, std::vector<Hash32> tx_ids,
                    bool needed = false);
// Records the certificate of a finalized block until its delivery, within kPendingCertificates.
void record_certificate(DeliveryState& d, const Hash32& hash, Certificate certificate);

}  // namespace pb
