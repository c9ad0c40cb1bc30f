// The mempool at its limit: admitting 20,000 transactions, offering them, and rechecking them
// with a host that accepts everything.

#include <benchmark/benchmark.h>

#include "trivial_host.hpp"
#include "voter/mempool.hpp"

namespace pb {
namespace {

std::vector<SharedTx> make_txs(size_t n, size_t size) {
  std::vector<SharedTx> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes b(size, 0);
    for (size_t k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
    out.push_back(std::make_shared<const Bytes>(std::move(b)));
  }
  return out;
}

// A pool holding the limit of transactions.
Mempool full_pool(EngineHost& host, const std::vector<SharedTx>& txs) {
  Mempool pool;
  for (const auto& tx : txs) mempool_admit(pool, host, tx, 1);
  return pool;
}

void BM_MempoolAdmit20000(benchmark::State& state) {
  auto txs = make_txs(kMempoolLimit, 250);
  bench::TrivialHost host;
  for (auto _ : state) benchmark::DoNotOptimize(full_pool(host, txs).queue.size());
  state.SetItemsProcessed(state.iterations() * int64_t(txs.size()));
}
BENCHMARK(BM_MempoolAdmit20000)->Unit(benchmark::kMillisecond);

// One offer over a full pool, with 3,000 of its transactions claimed by a proposal in flight.
void BM_MempoolOffer20000(benchmark::State& state) {
  auto txs = make_txs(kMempoolLimit, 250);
  bench::TrivialHost host;
  Mempool pool = full_pool(host, txs);
  Block claimed;
  claimed.iteration = 5;
  for (size_t i = 0; i < 3000; ++i) claimed.txs.push_back(*txs[i]);
  note_in_flight(pool, Proposal{claimed, {}});
  for (auto _ : state) benchmark::DoNotOptimize(mempool_offer(pool, host, 50, 1000));
  state.SetItemsProcessed(state.iterations() * int64_t(txs.size()));
}
BENCHMARK(BM_MempoolOffer20000)->Unit(benchmark::kMillisecond);

void BM_MempoolRecheck20000(benchmark::State& state) {
  auto txs = make_txs(kMempoolLimit, 250);
  bench::TrivialHost host;
  Mempool pool = full_pool(host, txs);
  for (auto _ : state) mempool_recheck(pool, host);
  state.SetItemsProcessed(state.iterations() * int64_t(txs.size()));
}
BENCHMARK(BM_MempoolRecheck20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
