// Engine costs on a seven-voter committee (intake of a vote, the finalizing step, a whole
// iteration from proposal to finalization) and the simulator's finalized blocks per second.
#include <benchmark/benchmark.h>

#include <limits>

#include "agreement/engine.hpp"
#include "agreement/sim/simulator.hpp"

namespace pb {
namespace {

constexpr uint16_t kVoters = 7;
constexpr uint16_t kOwn = 6;
constexpr uint64_t kIterations = 1500;

// Pre-signed traffic of a chain of iterations, each notarized and finalized by voters 0 to 4 (a
// quorum of seven) while voter 6, whose engine is measured, votes and signs finals itself.
struct Traffic {
  CommitteeSchedule schedule = single_committee_schedule(kVoters, 1000);
  std::vector<SigningKey> signing;
  KeyTable keys;
  struct Round {
    Proposal proposal;
    std::vector<Vote> votes;
    std::vector<Final> finals;
  };
  std::vector<Round> rounds;

  Traffic() {
    schedule.chain_id.fill(0x5e);
    schedule.idle_ms = std::numeric_limits<uint64_t>::max() / 2;  // the measured voter never proposes
    for (uint16_t i = 0; i < kVoters; ++i) {
      Seed32 seed;
      seed.fill(static_cast<uint8_t>(i + 1));
      signing.push_back(SigningKey::from_seed(seed));
      keys.push_back(signing.back().public_key());
    }
    Hash32 parent = kZeroHash;
    for (uint64_t it = 1; it <= kIterations; ++it) {
      const uint16_t leader = leader_of(schedule, it);
      Block b{it, parent, leader, 1700000000000ull + it, {Bytes(200, static_cast<uint8_t>(it))}};
      Round r{sign_proposal(signing[leader], schedule.chain_id, std::move(b)), {}, {}};
      parent = block_hash(r.proposal.block);
      for (uint16_t v = 0; v < 5; ++v) {
        r.votes.push_back(sign_vote(signing[v], schedule.chain_id, v, it, parent));
        r.finals.push_back(sign_final(signing[v], schedule.chain_id, v, it));
      }
      rounds.push_back(std::move(r));
    }
  }
  Engine engine() const { return engine_new(schedule, keys, signing[kOwn], kOwn); }
};

const Traffic& traffic() {
  static const Traffic t;
  return t;
}

// Everything of one round but the finalizing step.
void take_round(Engine& e, const Traffic::Round& r, Outbox& out) {
  engine_handle(e, r.proposal);
  engine_step(e, out);
  for (const Vote& v : r.votes) engine_handle(e, v);
  for (const Final& f : r.finals) engine_handle(e, f);
}

void BM_EngineIntakeVote(benchmark::State& state) {
  const Traffic& t = traffic();
  Engine e = t.engine();
  size_t next = 0;
  for (auto _ : state) {
    if (next == kIterations * 5) {
      state.PauseTiming();
      e = t.engine();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(engine_handle(e, t.rounds[next / 5].votes[next % 5]));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineIntakeVote);

// A copy of a vote already tallied: what re-sent certificates cost a receiver.
void BM_EngineIntakeRepeatedVote(benchmark::State& state) {
  const Traffic& t = traffic();
  Engine e = t.engine();
  engine_handle(e, t.rounds[0].votes[0]);
  for (auto _ : state) benchmark::DoNotOptimize(engine_handle(e, t.rounds[0].votes[0]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineIntakeRepeatedVote);

// Intake of one iteration's proposal, five votes and five finals with the steps they trigger:
// the own vote, then the own final, the certificate re-sent, the advance and both reports.
void BM_EngineIteration(benchmark::State& state) {
  const Traffic& t = traffic();
  Engine e = t.engine();
  size_t it = 0;
  Outbox out;
  for (auto _ : state) {
    if (it == kIterations) {
      state.PauseTiming();
      e = t.engine();
      it = 0;
      state.ResumeTiming();
    }
    out.clear();
    take_round(e, t.rounds[it++], out);
    engine_step(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineIteration);

// The finalizing step alone (signing the own final, building the certificate, pruning).
void BM_EngineFinalizingStep(benchmark::State& state) {
  const Traffic& t = traffic();
  Engine e = t.engine();
  size_t it = 0;
  Outbox out;
  for (auto _ : state) {
    state.PauseTiming();
    if (it == kIterations) {
      e = t.engine();
      it = 0;
    }
    take_round(e, t.rounds[it++], out);
    out.clear();
    state.ResumeTiming();
    engine_step(e, out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFinalizingStep);

// Whole simulated committees with every fault kind; items are finalized blocks.
void BM_Simulation(benchmark::State& state) {
  uint64_t seed = 1;
  uint64_t blocks = 0;
  for (auto _ : state) {
    sim::SimConfig config;
    config.voters = static_cast<uint16_t>(state.range(0));
    config.seed = seed++;
    blocks += sim::run_simulation(config).blocks_finalized;
  }
  state.SetItemsProcessed(static_cast<int64_t>(blocks));
}
BENCHMARK(BM_Simulation)->Arg(4)->Arg(7)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
