// Latency of persisting one outbox: its records appended to the state log in one write and forced
// to disk once (and, when the outbox raises the signed-through mark, the mark file replaced and
// forced as well), on the machine's disk and on a memory file system.
//
// The argument picks where the files live: 0 the build's own folder (the machine's disk), 1
// /dev/shm (tmpfs).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/hash.hpp"
#include "voter/persist.hpp"

namespace pb {
namespace {

struct Place {
  std::string dir;
  explicit Place(int where) {
    std::string tmpl =
        (where == 0 ? std::filesystem::current_path().string() : std::string("/dev/shm")) + "/pb-persist-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

SigningKey bench_key() {
  Seed32 seed;
  seed.fill(1);
  return SigningKey::from_seed(seed);
}

// Each outbox holds one new own vote. With raise_mark every vote is one iteration higher, so the
// mark is replaced too; otherwise the votes stay at the mark's iteration (new hashes each time).
void run(benchmark::State& state, bool raise_mark) {
  Place place(static_cast<int>(state.range(0)));
  SigningKey key = bench_key();
  Hash32 chain{};
  SignedState signed_state;
  signed_state.own_id = 0;
  signed_state.mark_path = place.dir + "/state";
  signed_state.log = open_state_log(place.dir + "/state.log", {});
  signed_state.signed_through = 1;
  SenderList senders;
  DeliveryState delivery;
  Mempool mempool;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    Hash32 h = blake3(be64_bytes(n));
    Outbox outbox{Message(sign_vote(key, chain, 0, raise_mark ? n + 1 : 1, h))};
    state.ResumeTiming();
    persist_and_send(signed_state, senders, outbox, delivery, mempool);
  }
  state.SetLabel(state.range(0) == 0 ? "disk" : "tmpfs");
}

void BM_PersistOutbox(benchmark::State& state) { run(state, false); }
void BM_PersistOutboxRaisingMark(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PersistOutbox)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PersistOutboxRaisingMark)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace pb
