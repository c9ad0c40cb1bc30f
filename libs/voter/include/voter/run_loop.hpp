#pragma once
// The voter's run loop. Each pass takes what the listener's readers delivered, feeds agreement
// messages to the engine, answers other voters' requests, admits transactions into the mempool,
// offers queued transactions to the next own proposal, runs the iteration timer, persists and
// sends what the engine produced, then delivers finalized blocks, syncs and checkpoints.

#include <cstdint>
#include <vector>

#include "voter/config.hpp"
#include "voter/frames.hpp"
#include "voter/host.hpp"
#include "voter/voter.hpp"

namespace pb {

// A received proposal's block time may lie at most this far ahead of the wall clock.
inline constexpr uint64_t kMaxProposalAheadMs = 5000;
// Transactions received and waiting for their screening into the mempool: at most 20,000 and at
// most 32 MiB of them (held_tx_bytes); at either bound an arriving transaction is dropped and the
// waiting ones stay. A pass screens 256, so at full load the inbox holds a few passes' worth: 32
// MiB is 400 transactions of the largest size, or all 20,000 up to 1.4 KiB each.
inline constexpr size_t kTxInboxLimit = 20000;
inline constexpr size_t kTxInboxBytes = 32ull << 20;
// Transactions screened per pass, so a flood of submissions cannot starve agreement messages.
inline constexpr size_t kTxPerPass = 256;
// The least time between two gathers.
inline constexpr uint64_t kGatherGapMs = 20;
// A proposal's claims on transactions count once it is at most this many iterations above the
// voter's current one (see claim_transactions in run_loop.cpp).
inline constexpr uint64_t kClaimLookahead = 1;
// The largest encoded proposal a peer can receive: a frame holds at most 8 MiB, type byte included.
inline constexpr size_t kMaxProposalBytes = 8'388'607;
// A sync answer asks the host for blocks whose transactions hold up to 8 MiB (the host adds the
// block that crosses it), so it reads and holds at most 16 MiB of blocks, where 256 blocks of the
// largest size were 2 GiB. Every list that fits a frame still comes whole; one that would not fit
// is cut to the blocks that do (the requester's reader refuses a longer frame and drops the
// connection), and the requester keeps that run until a certified block proves it.
inline constexpr uint64_t kSyncAnswerBytes = MAX_FRAME_LEN;
// A sync request is answered only while the requester's sender queue holds less than 16 MiB, so
// the sync replies waiting for one peer take at most 16 MiB plus one reply, however often it asks
// (the request names its voter unauthenticated); an honest requester waits for each reply.
inline constexpr size_t kSyncAnswerQueuedBytes = 16ull << 20;

// Runs start-up, then the loop until the process ends. Never returns.
[[noreturn]] void run_voter(const VoterConfig& config, EngineHost& host);

// One pass of the loop.
void voter_pass(Voter& voter);

// Handles one event (transactions included) as a pass does.
void handle_event(Voter& voter, InboundEvent event);

// The gather and timer steps of a pass.
void gather(Voter& voter);
void timer_step(Voter& voter);

// The longest prefix of the host's selection that keeps the own proposal receivable: at most
// 65,536 transactions and an encoding (119 bytes plus 4 + length per transaction) of at most
// 8,388,607 bytes.
std::vector<SharedTx> fit_proposal(std::vector<SharedTx> selected);

}  // namespace pb
