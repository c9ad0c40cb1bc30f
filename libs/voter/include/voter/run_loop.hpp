#pragma once
// The voter's run loop. Each pass takes what the listener's readers delivered, feeds agreement
// messages to the engine, answers other voters' requests, admits transactions into the mempool,
// offers queued transactions to the next own proposal, runs the iteration timer, persists and
// sends what the engine produced, then delivers finalized blocks, syncs and checkpoints.

#include <cstdint>
#include <vector>

#include "voter/config.hpp"
#include "voter/host.hpp"
#include "voter/voter.hpp"

namespace pb {

// A received proposal's block time may lie at most this far ahead of the wall clock.
inline constexpr uint64_t kMaxProposalAheadMs = 5000;
// Transactions waiting for the mempool; more are dropped.
inline constexpr size_t kTxInboxLimit = 20000;
// Transactions screened per pass, so a flood of submissions cannot starve agreement messages.
inline constexpr size_t kTxPerPass = 256;
// The least time between two gathers.
inline constexpr uint64_t kGatherGapMs = 20;
// A proposal's claims on transactions count once it is at most this many iterations above the
// voter's current one (see claim_transactions in run_loop.cpp).
inline constexpr uint64_t kClaimLookahead = 1;
// The largest encoded proposal a peer can receive: a frame holds at most 8 MiB, type byte included.
inline constexpr size_t kMaxProposalBytes = 8'388'607;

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
