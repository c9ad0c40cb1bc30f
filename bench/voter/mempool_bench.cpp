// The mempool at its limit: admitting 20,000 transactions (already hashed, as the connection
// readers hand them over), offering them, delivering blocks out of them, and rechecking them with
// a host that accepts everything.

#include <benchmark/benchmark.h>

#include <deque>

#include "trivial_host.hpp"
#include "voter/mempool.hpp"

namespace pb {
namespace {

std::vector<SharedTx> make_txs(size_t n, size_t size) {
  std::vector<SharedTx> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes b(size, 0);
    for (size_t k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
    out.push_back(SharedTx(std::move(b)));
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
  for (auto _ : state) benchmark::DoNotOptimize(full_pool(host, txs).size());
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

// A delivered block of 1,000 queued transactions (every other one of the oldest 2,000) leaves a
// full pool, and as many new ones arrive.
void BM_MempoolDeliver1000Of20000(benchmark::State& state) {
  auto txs = make_txs(kMempoolLimit + 1000 * 64, 250);
  bench::TrivialHost host;
  std::deque<size_t> live;  // indexes of the queued transactions, oldest first
  Mempool pool;
  for (size_t i = 0; i < kMempoolLimit; ++i) {
    mempool_admit(pool, host, txs[i], 1);
    live.push_back(i);
  }
  size_t next = kMempoolLimit;
  uint64_t iteration = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Block b;
    b.iteration = iteration++;
    std::deque<size_t> kept;
    for (size_t k = 0; k < 2000; ++k) {
      const size_t i = live.front();
      live.pop_front();
      if (k % 2 == 0)
        kept.push_back(i);
      else
        b.txs.push_back(*txs[i]);
    }
    live.insert(live.begin(), kept.begin(), kept.end());  // what stays keeps its place
    state.ResumeTiming();
    mempool_remove_delivered(pool, b);
    for (size_t k = 0; k < 1000; ++k) mempool_admit(pool, host, txs[next++], 1);
    state.PauseTiming();
    for (size_t k = next - 1000; k < next; ++k) live.push_back(k);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MempoolDeliver1000Of20000)->Iterations(60)->Unit(benchmark::kMillisecond);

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
