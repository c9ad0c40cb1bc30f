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

struct Engine {
  // Fixed at creation; the voter node appends committees and keys on installation.
  CommitteeSchedule schedule{};
  KeyTable keys{};
  SigningKey signing_key;
  uint16_t own_id = 0;

  // Clock and inputs set by the voter node before each call.
  uint64_t iteration = 1;
  uint64_t started_ms = 0;          // now_ms when the current iteration began
  uint64_t now_ms = 0;              // monotonic milliseconds
  uint64_t wall_ms = 0;             // Unix milliseconds
  uint64_t deadline_ms = 0;         // when the timer of the current iteration expires (the node's)
  std::vector<SharedTx> proposable{};  // transactions for the next own proposal, oldest first
  uint64_t signed_through = 0;      // restored mark: nothing is signed at or below it (timeouts aside)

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
};

// A fresh engine at iteration 1 with nothing known. The voter node sets signed_through, the clocks,
// started_ms and deadline_ms before the first step.
Engine engine_new(CommitteeSchedule schedule, KeyTable keys, SigningKey signing_key, uint16_t own_id);

// Checks one message (floor, schedule, then by kind: leader or membership, duplicate, signature)
// and records it. True when valid and new; false for every refusal, leaving the engine unchanged
// except that an iteration outside a bounded schedule sets beyond_schedule. Never appends to an
// outbox. Cheap checks come before the one signature verification.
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
