#pragma once
// What the voter keeps to turn finalizations into deliveries, kept by the run loop for the life of
// the process. persist_and_send records proposals, certificates and finalizations in it; the
// delivery steps walk, fetch, apply, sync and checkpoint from it.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "agreement/certificate.hpp"
#include "agreement/checkpoint.hpp"
#include "agreement/message.hpp"
#include "voter/digest_set.hpp"
#include "voter/host.hpp"

namespace pb {

// A proposal kept for delivery and block requests, with its transactions' ids (for claims and
// for the mempool at delivery).
struct StoredProposal {
  Proposal proposal;
  std::vector<Hash32> tx_ids;  // tx_id of each of proposal.block.txs, in block order
};

struct DeliveryState {
  // Every proposal sent (own and re-sent), every received proposal that passed the screen and every
  // awaited block reply, by block hash. Never pruned: without rotation it is the only source block
  // requests are answered from, and a delivery walk needs every block between the delivered one
  // and any later finalization. Filled through store_proposal.
  DigestMap<StoredProposal> block_store;
  // The hashes in block_store by block iteration, so that a proposal the engine hands out again
  // is found without hashing its block.
  std::map<uint64_t, std::vector<Hash32>> stored_by_iteration;
  // The certificate of each finalized block not delivered yet.
  DigestMap<Certificate> certificates;
  bool finalized_pending = false;  // a finalization arrived; cleared by a completed walk
  Hash32 finalized_hash{};         // the block of the newest finalization

  uint64_t delivered_height = 0;  // the last block handed to the host
  Hash32 delivered_hash{};
  // Every block delivered by this process and the one named by the delivered mark at start; a
  // walk ends at any of them. Never pruned, for the same reason as block_store.
  DigestSet delivered_hashes;
  // Delivered heights whose checkpoint is not signed yet.
  std::vector<std::pair<uint64_t, Hash32>> checkpoint_pending;
  // Heights delivered in the current pass, for its checkpoint step.
  std::vector<std::pair<uint64_t, Hash32>> newly_delivered;

  // Rotation, fixed at start: the period length, or none for one committee for ever.
  std::optional<uint64_t> rotation_period;
  std::vector<RotatedCommittee> new_committees;  // fetched in this pass, installed at its end
  uint64_t known_periods = 2;                    // periods that have a committee in the schedule

  std::optional<Hash32> awaited_block;  // the block last asked for with a block request
  uint64_t last_request_ms = 0;
  size_t request_cursor = 0;  // the voter asked last for a block (starts at own_id)
  size_t sync_cursor = 0;     // the voter asked last for a sync
  uint64_t next_sync_ms = 0;
  bool sync_more = false;  // a sync reply was delivered, so ask again at once

  CheckpointKeys checkpoint_keys;  // keys accepted for each voter's checkpoints
};

// Puts the proposal in block_store under its block hash (tx_ids as StoredProposal holds them),
// replacing what was there.
void store_proposal(DeliveryState& d, const Hash32& hash, Proposal proposal, std::vector<Hash32> tx_ids);
// The block_store entry (hash and stored proposal) equal to this proposal, signature included, or
// null. Costs a comparison instead of hashing the block.
const std::pair<const Hash32, StoredProposal>* find_stored(const DeliveryState& d, const Proposal& proposal);

}  // namespace pb
