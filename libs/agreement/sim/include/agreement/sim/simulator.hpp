#pragma once
// A deterministic committee simulator: N engines driven the way the voter node drives them, over
// a simulated network and clock, from one seed. The network delays, drops, duplicates and
// reorders messages and may partition the committee until it heals; up to f = (n - 1) / 3 voters
// are faulty (crashed, crashed and restarted from their own log, or Byzantine). After the run the
// honest voters' outputs are checked for safety, validity, conflicting signatures and liveness.
//
// Everything (fault choice, network, transactions) follows from the seed, so a failing seed is
// rerun with the trace switched on to see exactly what happened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::sim {

// Fault kinds a run may draw from (bit flags).
enum Fault : uint32_t {
  kCrash = 1u << 0,       // a voter stops for good
  kRestart = 1u << 1,     // a voter stops and restarts from its signed-through mark and its log
  kEquivocate = 1u << 2,  // a leader sends two different blocks for one iteration
  kDoubleVote = 1u << 3,  // a voter votes for two hashes in one iteration
  kFarFuture = 1u << 4,   // validly signed messages for far-future iterations
  kForge = 1u << 5,       // messages under other voters' ids with signatures that do not verify
  kPartition = 1u << 6,   // the committee is split in two until the network heals
  kLossy = 1u << 7,       // drops, duplicates and long delays before the network heals
  kFlood = 1u << 8,       // floods of large proposals and of votes ahead, within and beyond the horizon
  kClaimAhead = 1u << 9,  // a leader re-sends proposals for its next two iterations carrying every
                          // pending transaction, to claim them
};
inline constexpr uint32_t kAllFaults = (1u << 10) - 1;

// "all", "none" or a comma list of crash, restart, equivocate, double-vote, far-future, forge,
// partition, lossy, flood, claim-ahead.
std::optional<uint32_t> parse_faults(std::string_view text);
std::string fault_names(uint32_t faults);

struct SimConfig {
  uint16_t voters = 4;  // 4 to 10 are the sizes the checks are tuned for
  uint64_t seed = 1;
  uint32_t faults = kAllFaults;
  uint64_t timeout_ms = 1000;
  // Faults and a lossy network last from the start until a heal drawn between two timeouts and
  // this many timeouts.
  uint64_t fault_timeouts = 6;
  // Liveness: once the network has healed, every running honest voter's finalized chain must grow
  // by this many blocks beyond the longest chain at the heal within the window.
  uint64_t liveness_blocks = 6;
  uint64_t liveness_window_ms = 60000;
  bool trace = false;  // keep a readable line per event
  // The engine's bounds, far below the voter node's (1,024 iterations, 64 MiB), so that runs of a
  // few seconds reach them: every restart then leaves a voter beyond the horizon of the others'
  // iterations, and a flood fills a leader's share within a few bursts.
  uint64_t ahead_iterations = 8;
  uint64_t leader_proposal_bytes = 4u << 20;
};

struct SimResult {
  uint64_t seed = 0;
  uint16_t voters = 0;
  std::string setup;              // the faults and network drawn for this seed
  uint64_t blocks_finalized = 0;  // height of the longest finalized chain
  uint64_t messages_delivered = 0;
  uint64_t simulated_ms = 0;
  // Bytes the engine held (engine_held_bytes), at its highest, per voter; 0 for the faulty ones.
  std::vector<uint64_t> peak_bytes;
  // Transactions submitted, finalized, and the most iterations one submitted after the heal waited
  // from the newest honest iteration at its submission to the iteration of its block.
  uint64_t txs_submitted = 0;
  uint64_t txs_finalized = 0;
  uint64_t max_tx_delay = 0;
  std::vector<std::string> violations;
  std::vector<std::string> trace;  // filled when SimConfig::trace is set
};

SimResult run_simulation(const SimConfig& config);

// What an honest voter's engine may hold at most in a run of this configuration: every leader's
// open proposals at the bound, plus 8 MiB for tallies and notarized blocks.
uint64_t memory_bound(const SimConfig& config);
// The most iterations a transaction submitted after the heal may wait for its block.
uint64_t tx_delay_bound(const SimConfig& config);

// The seed, its setup, its violations and (when traced) the trace, for a person to read; at most
// `trace_lines` lines of trace, the last ones.
std::string describe_failure(const SimResult& result, size_t trace_lines = 400);

}  // namespace pb::sim
