// A committee of four voters on loopback with a host that accepts everything: finalized blocks and
// transactions per second under a steady load of opaque 200-byte transactions, and the median time
// from submitting a transaction (to every voter, as the ledger's relay does) to its delivery at
// voter 0. The voters' files are on the machine's disk (the build folder), so every outbox pays
// its forced write.
//
// Arguments: the gather time in ms (50 as in the ledger service, 0 as in the stand-alone voter),
// and the offered load: 0 for as fast as the committee takes it (at most 8000 transactions
// outstanding), otherwise transactions per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "trivial_host.hpp"
#include "voter/testing/loopback_committee.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t since(Clock::time_point t0) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// Records when each transaction (numbered by its first 8 bytes) is delivered.
struct TimingHost : bench::TrivialHost {
  TimingHost(Clock::time_point t0, size_t n) : t0(t0), delivered_ns(n, 0) {}
  void apply_block(uint64_t, const Block& block, const std::optional<Certificate>&) override {
    const uint64_t now = since(t0);
    for (const auto& tx : block.txs) {
      Reader r(tx);
      uint64_t i = *r.be64();
      if (i < delivered_ns.size() && delivered_ns[i] == 0) delivered_ns[i] = now;
    }
    blocks.fetch_add(1, std::memory_order_relaxed);
    txs.fetch_add(block.txs.size(), std::memory_order_release);
  }
  Clock::time_point t0;
  std::vector<uint64_t> delivered_ns;
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> txs{0};
};

Bytes make_tx(uint64_t i) {
  Bytes tx(200, 0x5a);
  auto be = be64_bytes(i);
  std::copy(be.begin(), be.end(), tx.begin());
  return tx;
}

void BM_CommitteeLoopback(benchmark::State& state) {
  const uint64_t gather_ms = static_cast<uint64_t>(state.range(0));
  const uint64_t rate = static_cast<uint64_t>(state.range(1));
  const size_t n = rate == 0 ? 40000 : rate * 4;  // four seconds of paced load
  for (auto _ : state) {
    std::string dir = (std::filesystem::current_path() / "pb-committee-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    const Clock::time_point t0 = Clock::now();
    std::vector<std::unique_ptr<TimingHost>> hosts;
    std::vector<EngineHost*> ptrs;
    for (int i = 0; i < 4; ++i) {
      hosts.push_back(std::make_unique<TimingHost>(t0, n));
      ptrs.push_back(hosts.back().get());
    }
    testing::LoopbackCommittee committee(
        dir, ptrs, testing::CommitteeOptions{.timeout_ms = 2000, .idle_ms = 1000, .gather_ms = gather_ms});
    committee.run();
    TimingHost& watch = *hosts[0];

    std::vector<uint64_t> submitted_ns(n, 0);
    const uint64_t start_ns = since(t0);
    const uint64_t blocks_at_start = watch.blocks.load();
    const size_t batch = rate == 0 ? 500 : std::max<size_t>(1, rate / 200);  // paced: every 5 ms
    for (size_t next = 0; next < n;) {
      if (rate == 0) {
        while (next - watch.txs.load(std::memory_order_acquire) > 8000)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else {
        const uint64_t due = start_ns + next * 1'000'000'000ull / rate;
        while (since(t0) < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::vector<Bytes> txs;
      for (size_t k = 0; k < batch && next < n; ++k, ++next) txs.push_back(make_tx(next));
      const uint64_t now = since(t0);
      for (size_t k = next - txs.size(); k < next; ++k) submitted_ns[k] = now;
      for (size_t v = 0; v < 4; ++v) committee.submit(v, txs);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (watch.txs.load(std::memory_order_acquire) < n && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t end_ns = since(t0);
    committee.stop();
    if (watch.txs.load() < n) {
      state.SkipWithError("not every transaction was delivered");
      break;
    }

    const double seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    state.SetIterationTime(seconds);
    std::vector<uint64_t> latency;
    for (size_t i = 0; i < n; ++i) latency.push_back(watch.delivered_ns[i] - submitted_ns[i]);
    std::nth_element(latency.begin(), latency.begin() + static_cast<ptrdiff_t>(n / 2), latency.end());
    state.counters["blocks_per_s"] = static_cast<double>(watch.blocks.load() - blocks_at_start) / seconds;
    state.counters["txs_per_s"] = static_cast<double>(n) / seconds;
    state.counters["median_latency_ms"] = static_cast<double>(latency[n / 2]) / 1e6;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

BENCHMARK(BM_CommitteeLoopback)
    ->ArgNames({"gather_ms", "txs_per_s"})
    ->Args({50, 0})
    ->Args({0, 0})
    ->Args({50, 1000})
    ->Args({0, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
