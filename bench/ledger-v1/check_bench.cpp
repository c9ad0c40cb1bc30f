// The v1 transaction check as admission runs it: a one-transfer transaction checked in Check mode
// on a read-only connection of a ledger file, with its signature already in the verified set
// ("Cached") and with the set emptied before every check ("Cold"), on 1 and 8 threads. Each thread
// has a read-only connection of its own, as each admitting thread would under its own lock.
//
// Targets: cached under 10 µs on one thread; cold no more than one signature verification (about
// 60 µs) above that; 8 threads at least 6 times the throughput of one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "ledgerd/v1/tables.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr uint64_t kTime = 1'800'000'000;

struct Ledger {
  std::string path;
  // Held open for the whole run, as the ledger service holds its write connection: the read-only
  // connections then share its WAL index instead of recovering it.
  std::optional<db::Connection> writer;
  V1Transaction tx = v1_samples::one_transfer_transaction();
  Bytes raw = v1_samples::encode_signed(tx);

  Ledger() {
    const char* d = std::getenv("PB_BENCH_DIR");
    std::filesystem::path dir = d ? d : "/tmp";
    dir /= "pb-ledger-v1-check-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    path = (dir / "state.sqlite3").string();
    auto opened = db::Connection::open(path, db::OpenMode::ReadWrite);
    if (!opened) die(opened.error().text());
    writer.emplace(std::move(*opened));
    db::Connection* c = &*writer;
    check(create_core_schema(*c), "core schema");
    check(create_chain_params_schema(*c), "chain params");
    check(create_v1_tables(*c), "v1 tables");
    auto t = db::Transaction::begin(*c);
    if (!t) die(t.error().text());
    // Some neighbours, so the reads walk a real index.
    for (uint64_t i = 0; i < 10'000; ++i) {
      const auto n = be64_bytes(i);
      Key32 id = blake3(ByteView(n));
      check(store_account(*c, id, 1'000'000, 0), "account");
    }
    check(store_account(*c, tx.account, 1'000'000'000'000, 0), "payer");
    check(t->commit(), "commit");
  }
  ~Ledger() {
    writer.reset();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
};

Ledger& ledger() {
  static Ledger l;
  return l;
}

void run(benchmark::State& state, bool cold) {
  Ledger& l = ledger();
  auto conn = db::Connection::open(l.path, db::OpenMode::ReadOnly);
  if (!conn) die(conn.error().text());
  const Hash32 network = l.tx.network;
  for (auto _ : state) {
    if (cold) verified_tx_cache().clear();
    auto r = check_v1_transaction(*conn, network, l.raw, l.tx, kTime, BLOCK_COMPUTE_BUDGET, CheckMode::Check);
    if (!r || !*r) {
      state.SkipWithError(r ? r->error().message.c_str() : r.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CheckOneTransferCached(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_CheckOneTransferCached)->Threads(1)->Threads(8)->UseRealTime();

void BM_CheckOneTransferCold(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CheckOneTransferCold)->Threads(1)->Threads(8)->UseRealTime();

// The one signature verification a cold check adds, measured alone for comparison.
void BM_Ed25519VerifyAlone(benchmark::State& state) {
  const V1Transaction& tx = ledger().tx;
  const Hash32 message = v1_tx_hash(tx);
  const auto& auth = std::get<Authorization::OwnEd25519>(tx.signatures[0].value);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(auth.key, ByteView(message), auth.signature));
}
BENCHMARK(BM_Ed25519VerifyAlone);

}  // namespace
}  // namespace pb
