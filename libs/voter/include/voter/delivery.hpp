#pragma once
// Turning finalizations into deliveries: each finalized block reaches the host exactly once, in
// height order, with its certificate. A finalized block is found by walking parent hashes back to
// the last delivered block; a missing ancestor is asked for with a block request; a voter that fell
// behind catches up with proven batches of another voter's stored blocks (sync); the committees of
// later rotation periods are learned as the chain advances; checkpoints of delivered heights are
// signed, stored and exchanged.
//
// These steps run at the end of every pass of the run loop, in the order of delivery_steps; sync
// replies and checkpoints are inbound events. Main thread only.

#include <cstdint>
#include <optional>

#include "voter/voter.hpp"

namespace pb {

// One block request per 200 ms while the same block is missing.
inline constexpr uint64_t kBlockRequestGapMs = 200;
// At most one sync request per 300 ms unless the last reply delivered blocks.
inline constexpr uint64_t kSyncGapMs = 300;
// A walk that has waited this long for a missing block also asks for a sync, with or without
// rotation: the others keep only a window of delivered blocks for block requests, while a host
// that stores the chain (the ledger) hands out any part of it. A host that stores nothing (the
// stand-alone voter) answers nothing, which costs a 10-byte request per 300 ms.
inline constexpr uint64_t kSyncWhenStuckMs = 1000;
// A voter that is catching up (its last sync reply delivered blocks) keeps sync requests out for
// the 8 heights after its delivered one, each to the next voter in turn: a voter busy with its own
// blocks answers the requests of a whole pass at once, so one pass brings several blocks instead of
// one. Replies that arrive before the one they follow are kept (see kSyncKeptReplies).
inline constexpr uint64_t kSyncAhead = 8;
// A height whose checkpoint roots are not ready is retried until this many more blocks followed.
inline constexpr uint64_t kCheckpointPatience = 1000;

// Step A. When a finalization is pending, walks from its block back to a delivered block (or the
// zero parent) through block_store, or the engine's proposals for a block the store had no room
// for, and applies the chain oldest first, each block with the certificate recorded for it. Returns the hash that is
// missing when the walk cannot complete (the finalization stays pending, and the time it started waiting is noted for
// step C). A walk that ends at the zero parent after something was delivered, or at a block delivered before the last
// one, is dropped: its finalization is of an ancestor of the delivered block (re-sent after a restart), and following
// it would deliver old blocks again at new heights.
std::optional<Hash32> deliver_finalized(Voter& voter);

// Step D: moves the delivered mark to the newest delivered block the host holds durably, when
// that moved, and then checks the mempool again.
void mark_durable(Voter& voter);

// At start, after the delivered mark is read: the blocks the host stored above the mark (applied
// before a stop, while the mark lagged behind) are delivered again from the host's own store
// without reaching the host, as far as each follows the one before, and the mark moves to them.
void deliver_stored_blocks(Voter& voter);

// Step B: installs the committees fetched in this pass, in order (see install_rotated_committee).
void install_new_committees(Voter& voter);
// Adds the committee's keys to checkpoint_keys, installs it and persists the engine step's outbox.
void install_rotated_committee(Voter& voter, const RotatedCommittee& committee);

// Step C: reads and clears the engine's beyond_schedule flag. When the last sync reply delivered
// blocks, asks for the heights of the window of kSyncAhead after the delivered one that were not
// asked for yet, each of the next voter in turn. When the flag was set (with rotation), or delivery
// has waited kSyncWhenStuckMs for a missing block, and no request went out and no reply delivered
// in the last 300 ms, asks the next voter that has a sender for the blocks after the delivered
// height.
void request_sync(Voter& voter);

// Step E: for checkpoint_pending and this pass's deliveries, asks the host for the roots; signs,
// stores and sends the ready ones, keeps the not-yet ones for 1000 more blocks, drops the rest.
void sign_checkpoints(Voter& voter);

// Step F: asks the next voter in turn (never itself) for the missing block, unless that block was
// asked for less than 200 ms ago.
void request_block(Voter& voter, const Hash32& missing);

// Steps A to F of one pass (D after C).
void delivery_steps(Voter& voter);

// A sync reply whose blocks each follow the one before, whose first block is not delivered yet and
// whose certificate, when it has one, proves its last block, is kept while there is room (see
// kSyncKeptReplies); dropped silently otherwise. Then the kept replies that follow the delivered
// block one after the other are applied as far as a certificate proves them.
void handle_sync_reply(Voter& voter, SyncReplyEvent reply);

// What deliver_stored_blocks asks the host for at a time.
inline constexpr uint64_t kStoredBlocksPerRead = 64;
inline constexpr uint64_t kStoredBytesPerRead = 8ull << 20;

// A checkpoint record: stored with the host when its signature verifies under one of its voter's
// checkpoint keys and the voter is another one; dropped silently otherwise.
void handle_checkpoint(Voter& voter, const CheckpointEvent& checkpoint);

}  // namespace pb
