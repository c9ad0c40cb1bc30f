#pragma once
// The timed loop of the block-application benchmarks: each iteration applies one block of signed
// v1 transactions inside one SQLite transaction, savepoint by savepoint as a block does, and rolls
// it back untimed, so every iteration starts from the same ledger.

#include <benchmark/benchmark.h>

#include <span>

#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"

namespace pb {

inline void time_v1_blocks(benchmark::State& state, db::Connection& conn, const Hash32& network,
                           std::span<const Bytes> block, uint64_t time, const Key32& payout,
                           const ActionRoutes& routes) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!conn.execute_batch("BEGIN IMMEDIATE")) state.SkipWithError("begin");
    SupplyTotals totals{static_cast<uint128>(1) << 100, 0};
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    EffectsHasher hasher;
    state.ResumeTiming();
    for (const Bytes& raw : block) {
      auto r = apply_v1_transaction(conn, network, raw, time, payout, totals, budget, hasher, routes);
      if (!r || r->code != 0) {
        state.SkipWithError(r ? r->log.c_str() : r.error().text().c_str());
        break;
      }
    }
    benchmark::DoNotOptimize(hasher.finalize());
    state.PauseTiming();
    if (!conn.execute_batch("ROLLBACK")) state.SkipWithError("rollback");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

}  // namespace pb
