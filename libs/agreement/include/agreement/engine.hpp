#pragma once
// The agreement engine: the whole agreement state of one voter and the rules that decide what it
// proposes, votes, gives up on and declares final.
//
// The engine is a plain record driven by the voter node: it does no input or output, reads no
// clock (time comes in through now_ms and wall_ms) and starts no thread. Every map and set is
// ordered, and the order is behaviour: ascending block hashes (unsigned bytes) break ties between
// proposals, ascending voter ids fix the order of certificate entries and of re-sent messages.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "agreement/certificate.hpp"
#include "agreement/committee.hpp"
#include "agreement/message.hpp"
#include "agreement/shared_tx.hpp"
#include "common/ed25519.hpp"

namespace pb {

// One signature per voter, ordered by voter id.
using Tally = std::map<uint16_t, Sig64>;

// A block reached a vote quorum in an iteration.
struct Notarized {
  uint64_t iteration = 0;
  Hash32 hash{};
  bool operator==(const Notarized&) const = default;
};

// An iteration is final with this block; the certificate proves it.
struct Finalized {
  Certificate certificate;
  Hash32 hash{};
  bool operator==(const Finalized&) const = default;
};

// An outbox item: a message to send (own or re-sent), or a report.
using EngineOutput = std::variant<Message, Notarized, Finalized>;
// The engine only appends; the voter node drains.
using Outbox = std::vector<EngineOutput>;

// How many finalized iterations the engine keeps below the newest one before forgetting them.
inline constexpr uint64_t kEngineKeepIterations = 64;

// Bounds on what peers can make the engine hold. None of them decides what is signed: a message
// dropped at a bound is as if lost on the network, which the protocol repairs by re-sending.
//
// Messages are kept up to this many iterations above the engine's reach (the larger of its current
// iteration and the iteration a third of the stake has signed at). An honest committee is never
// more than one iteration ahead of its own members, and a voter that fell behind finds where the
// others are from their signatures (see Engine::reach), so 1,024 leaves ample room; a faulty
// member's messages further ahead are dropped after one signature check.
inline constexpr uint64_t kEngineAheadIterations = 1024;
// The bytes (in their encoding) of the proposals kept per leader that are not notarized. An honest
// leader has one open proposal per iteration it leads, at most 8 MiB; 64 MiB leaves room for eight
// while a faulty leader's proposals far ahead, or many of one iteration, stop at this.
inline constexpr uint64_t kEngineLeaderProposalBytes = 64ull << 20;
// Proposals kept per iteration unless notarized: an honest leader makes one.
inline constexpr size_t kEngineProposalsPerIteration = 4;
// Block hashes one voter's votes are kept for per iteration. An honest voter votes once, but a
// faulty one's vote can be the one that completes a quorum some honest voters saw (when a faulty
// leader split their votes), so its votes for blocks the voter holds must always find room: a
// vote for a hash without a stored proposal gives way to a newer one, and there are more places
// than proposals kept per iteration plus the notarized one.
inline constexpr size_t kEngineVoteHashesPerVoter = kEngineProposalsPerIteration + 2;

struct Engine {
  // Fixed at creation; the voter node appends committees and keys on installation.
  CommitteeSchedule schedule{};
  KeyTable keys{};
  SigningKey signing_key;
  uint16_t own_id = 0;

  // Clock and inputs set by the voter node before each call.
  uint64_t iteration = 1;
  uint64_t started_ms = 0;             // now_ms when the current iteration began
  uint64_t now_ms = 0;                 // monotonic milliseconds
  uint64_t wall_ms = 0;                // Unix milliseconds
  uint64_t deadline_ms = 0;            // when the timer of the current iteration expires (the node's)
  std::vector<SharedTx> proposable{};  // transactions for the next own proposal, oldest first
  uint64_t signed_through = 0;         // restored mark: nothing is signed at or below it (timeouts aside)

  // What the voter has signed itself.
  std::set<uint64_t> proposed{};
  std::set<uint64_t> voted{};
  std::set<uint64_t> timed_out{};

  // What the voter knows.
  std::map<Hash32, Proposal> proposals{};
  std::map<std::pair<uint64_t, Hash32>, Tally> vote_tally{};
  std::map<uint64_t, Tally> timeout_tally{};
  std::map<uint64_t, Tally> final_tally{};
  std::map<uint64_t, std::set<Hash32>> proposal_hashes{};
  std::map<uint64_t, Hash32> notarized{};                      // set once per iteration, only pruning removes it
  std::vector<std::pair<uint64_t, Hash32>> newly_notarized{};  // since the last step, in order
  std::set<uint64_t> newly_final{};                            // finals reached a quorum, not reported yet
  std::map<uint64_t, Hash32> finalized{};  // reported; entries below floor are dropped with the rest

  uint64_t floor = 0;            // messages below it are ignored; only rises
  bool beyond_schedule = false;  // a message named an iteration a bounded schedule does not cover

  // Bounds (the defaults above; tests and the simulator set smaller ones).
  uint64_t ahead_iterations = kEngineAheadIterations;
  uint64_t leader_proposal_bytes = kEngineLeaderProposalBytes;
  // The highest iteration each voter (by id) was seen to sign, from messages beyond the horizon
  // whose signature verified, and the iteration that members holding a third of the stake have each
  // signed at or above: at least one of them is honest, so the committee really got that far.
  // Messages are kept up to ahead_iterations above the larger of it and the current iteration, so
  // a voter far behind (after a restart or a long partition) still hears the committee.
  std::vector<uint64_t> highest_signed{};
  uint64_t reach = 0;
  // Encoded bytes of the proposals held per leader that are not notarized.
  std::map<uint16_t, uint64_t> open_proposal_bytes{};
  bool restoring = false;  // replaying the own log: the horizon does not apply
};

// The highest iteration the engine keeps messages for now: ahead_iterations above the larger of
// the current iteration and the reach (saturating).
uint64_t engine_horizon(const Engine& engine);
// Roughly the bytes the engine holds for peers' messages (proposals in their encoding, tallies,
// the per-iteration records), for reports of peak memory.
size_t engine_held_bytes(const Engine& engine);
// The encoded size of a proposal.
size_t proposal_encoded_size(const Proposal& proposal);

// A fresh engine at iteration 1 with nothing known. The voter node sets signed_through, the clocks,
// started_ms and deadline_ms before the first step.
Engine engine_new(CommitteeSchedule schedule, KeyTable keys, SigningKey signing_key, uint16_t own_id);

// Checks one message (floor, schedule, then by kind: leader or membership, duplicate, signature)
// and records it. True when valid and new; false for every refusal, leaving the engine unchanged
// except that an iteration outside a bounded schedule sets beyond_schedule. Never appends to an
// outbox. Cheap checks come before the one signature verification.
// Beyond the horizon a message is refused; when its signature verifies it still counts towards the
// reach, and it is kept when the reach it raises brings it within the horizon. A proposal that is
// neither notarized nor backed by votes of a third of the stake is refused when its iteration
// already holds kEngineProposalsPerIteration, or when
// its leader's open proposals would pass leader_proposal_bytes and no proposal of that leader
// further ahead, or below the current iteration, can make room. When a voter already has votes for
// kEngineVoteHashesPerVoter other hashes of the iteration, its vote for a hash without a stored
// proposal (nor notarized) is dropped to make room, or the new vote is refused when there is none.
bool engine_handle(Engine& engine, const Message& message);
// The same for a proposal whose block hash the caller has already computed (hashing a large block
// costs more than verifying its signature). `hash` must be block_hash(proposal.block).
bool engine_handle_proposal(Engine& engine, const Proposal& proposal, const Hash32& hash);

// Records one of the engine's own freshly signed messages like anyone else's, then appends it to
// the outbox for sending.
void engine_emit(Engine& engine, Outbox& outbox, Message message);

// Replays one message of the voter's own state log at start-up: handles it, and when accepted and
// signed by own_id marks its iteration in proposed, voted or timed_out (a Final marks nothing).
void engine_restore_own(Engine& engine, const Message& message);

// Applies the rules (propose, vote, final and advance) until none fires, then appends one
// Notarized per new notarization and one Finalized per newly finalized iteration, and forgets
// everything more than kEngineKeepIterations below the newest finalization. Never fails.
void engine_step(Engine& engine, Outbox& outbox);

// The smallest hash among the iteration's proposals whose ancestry is justified (parent notarized
// or zero, iterations in between given up by timeout quorums, time above the parent's), or none.
std::optional<Hash32> votable_proposal(const Engine& engine, uint64_t iteration);

// Re-sends what others need to follow a decided iteration: the stored proposal with hash `hash`
// and every vote for it in ascending voter order.
void vote_certificate_messages(const Engine& engine, Outbox& outbox, uint64_t iteration, const Hash32& hash);
// Every timeout of the iteration in ascending voter order.
void timeout_certificate_messages(const Engine& engine, Outbox& outbox, uint64_t iteration);

// The timer's own part: signs at most one Timeout for the current iteration, when the voter is a
// member and either the iteration is above signed_through or it voted there without a final of its
// own. Tallies it directly (no quorum is evaluated; the next step sees it).
void engine_timeout(Engine& engine, Outbox& outbox);

// Re-sends, unsigned anew, the certificates and own messages of the recent iterations (at least
// the last five, back to the newest notarized one) and the current iteration's proposals.
void engine_rebroadcast(const Engine& engine, Outbox& outbox);

// Whether a timeout quorum is known for the iteration.
bool has_timeout_quorum(const Engine& engine, uint64_t iteration);

}  // namespace pb
