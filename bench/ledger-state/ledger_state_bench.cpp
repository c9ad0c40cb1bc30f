// Benchmarks of the ledger state store: account reads and writes, the per-block state commitment,
// the account-tree rebuild and result proofs, against ledgers of 1,000,000 (and, with
// PB_BENCH_10M=1, 10,000,000) accounts.
//
// The ledgers are SQLite files kept between runs in $PB_BENCH_DIR (default
// /tmp/pb-ledger-state-bench) because creating them takes longer than measuring them. Peak memory
// figures are the process's maximum resident set, so measure a rebuild in a process of its own:
//   pb_ledger_state_bench --benchmark_filter='Rebuild.*/10000000'

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "ledgerd/commitment/account_tree.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/commitment/result_tree.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

// Account i's id: a hash of i, so ids spread over the key space like real public keys.
Key32 account_id(uint64_t i) {
  const auto b = be64_bytes(i);
  return blake3(ByteView(b));
}

std::string bench_dir() {
  const char* d = std::getenv("PB_BENCH_DIR");
  std::string dir = d ? d : "/tmp/pb-ledger-state-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int64_t scalar(db::Connection& c, const std::string& sql) {
  auto v = c.query_int64(sql);
  if (!v) die(v.error().text());
  return *v;
}

// A ledger file with n accounts (balance 1,000 + i, nonce i % 5) and the commitment switched on,
// created once and reused.
db::Connection open_ledger(uint64_t n) {
  const std::string path = bench_dir() + "/accounts-" + std::to_string(n) + ".sqlite3";
  const bool exists = std::filesystem::exists(path);
  auto opened = db::Connection::open(path, db::OpenMode::ReadWrite);
  if (!opened) die(opened.error().text());
  db::Connection conn = std::move(*opened);
  check(create_core_schema(conn), "schema");
  check(create_chain_params_schema(conn), "schema");
  check(create_commitment_schema(conn), "schema");
  if (!exists || scalar(conn, "SELECT count(*) FROM accounts") != static_cast<int64_t>(n)) {
    check(conn.execute_batch("DELETE FROM accounts; PRAGMA cache_size=-1000000"), "reset");
    std::vector<std::pair<Key32, uint64_t>> rows(n);
    for (uint64_t i = 0; i < n; ++i) rows[i] = {account_id(i), i};
    std::sort(rows.begin(), rows.end());  // key order makes the B-tree fill sequentially
    auto tx = db::Transaction::begin(conn);
    {
      auto st = conn.prepare("INSERT INTO accounts(public,balance,nonce) VALUES(?1,?2,?3)");
      for (const auto& [id, i] : rows) {
        check(st->bind_blob(1, id), "bind");
        check(st->bind_text(2, decimal_text(1000 + i)), "bind");
        check(st->bind_text(3, decimal_text(i % 5)), "bind");
        check(st->run(), "insert");
        st->reset();
      }
    }
    check(tx->commit(), "commit");
    check(conn.execute_batch("PRAGMA cache_size=-2000"), "cache");
  }
  check(enable_state_commitment(conn), "switch");
  return conn;
}

// One connection per ledger size for the whole run.
db::Connection& ledger(uint64_t n) {
  static std::map<uint64_t, std::unique_ptr<db::Connection>> open;
  auto& c = open[n];
  if (!c) c = std::make_unique<db::Connection>(open_ledger(n));
  return *c;
}

void BM_LoadAccount(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  db::Connection& conn = ledger(n);
  auto tx = db::Transaction::begin(conn);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto a = load_account(conn, account_id(rng() % n));
    if (!a || !a->has_value()) die("account missing");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreAccount(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  db::Connection& conn = ledger(n);
  auto tx = db::Transaction::begin(conn);  // rolled back at the end: the file stays as it was
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    const uint64_t i = rng() % n;
    check(store_account(conn, account_id(i), 5000 + i, i % 7), "store");
  }
  state.SetItemsProcessed(state.iterations());
}

// One block: `txs` transactions changing `changed` accounts, then commit_state (timed alone).
// The first, untimed block rebuilds the tree; the timed ones go through the cached tree.
void BM_CommitState(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t changed = static_cast<size_t>(state.range(1));
  const size_t txs = static_cast<size_t>(state.range(2));
  db::Connection& conn = ledger(n);
  std::vector<Bytes> tx_bytes(txs);
  std::vector<ByteView> views(txs);
  std::vector<uint32_t> codes(txs);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < txs; ++i) {
    tx_bytes[i].resize(180);
    for (auto& b : tx_bytes[i]) b = static_cast<uint8_t>(rng());
    views[i] = tx_bytes[i];
    codes[i] = i % 10 == 0 ? 1 : 0;
  }
  int64_t height = scalar(conn, "SELECT COALESCE(MAX(height),0) FROM commitments");
  const auto block = [&](bool timed) {
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    for (size_t i = 0; i < changed; ++i) {
      const uint64_t a = rng() % n;
      check(store_account(conn, account_id(a), 7000 + rng() % 1000, a % 9), "store");
    }
    if (timed) state.ResumeTiming();
    auto roots = commit_state(conn, static_cast<uint64_t>(++height), views, codes);
    if (timed) state.PauseTiming();
    if (!roots || !roots->has_value()) die("commit_state failed");
    check(tx->commit(), "commit");
  };
  drop_account_tree_cache();
  block(false);
  for (auto _ : state) {
    state.PauseTiming();
    block(true);
    state.ResumeTiming();
  }
  state.counters["accounts_changed"] = static_cast<double>(changed);
}

// The hashing part of the same block alone: the tree of all accounts in memory, `changed` puts and
// one update of the cached levels.
void BM_TreeUpdate(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t changed = static_cast<size_t>(state.range(1));
  std::vector<AccountLeaf> leaves(n);
  for (uint64_t i = 0; i < n; ++i) leaves[i] = AccountLeaf{account_id(i), 1000 + i, i % 5};
  AccountTree tree = AccountTree::build(std::move(leaves));
  std::mt19937_64 rng(4);
  std::vector<AccountLeaf> batch(changed);
  for (auto _ : state) {
    state.PauseTiming();
    for (AccountLeaf& leaf : batch) leaf = AccountLeaf{account_id(rng() % n), 7000 + rng() % 1000, 3};
    state.ResumeTiming();
    tree.update_account_levels(tree.put_account_leaves(batch));
    benchmark::DoNotOptimize(tree.account_tree_root());
  }
}

// The tree built from all accounts at once, in memory (no SQL).
void BM_RebuildInMemory(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<AccountLeaf> leaves(n);
  for (uint64_t i = 0; i < n; ++i) leaves[i] = AccountLeaf{account_id(i), 1000 + i, i % 5};
  for (auto _ : state) {
    std::vector<AccountLeaf> copy = leaves;
    AccountTree tree = AccountTree::build(std::move(copy));
    benchmark::DoNotOptimize(tree.account_tree_root());
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// What the first block after a start pays: commit_state with an empty cache, which reads every
// account from the table and builds the tree (an empty block, so nothing else to do).
void BM_RebuildFromTable(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  db::Connection& conn = ledger(n);
  int64_t height = scalar(conn, "SELECT COALESCE(MAX(height),0) FROM commitments");
  for (auto _ : state) {
    state.PauseTiming();
    drop_account_tree_cache();
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    state.ResumeTiming();
    auto roots = commit_state(conn, static_cast<uint64_t>(++height), {}, {});
    state.PauseTiming();
    if (!roots || !roots->has_value()) die("commit_state failed");
    check(tx->commit(), "commit");
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// A proof out of a block of `txs` results: read the leaves, fold the root and collect the path.
void BM_ResultProof(benchmark::State& state) {
  const size_t txs = static_cast<size_t>(state.range(0));
  auto opened = db::Connection::open(bench_dir() + "/proofs.sqlite3", db::OpenMode::ReadWrite);
  if (!opened) die(opened.error().text());
  db::Connection& conn = *opened;
  check(create_commitment_schema(conn), "schema");
  const uint64_t height = 1'000'000 + txs;
  if (scalar(conn, "SELECT count(*) FROM result_leaves WHERE height=" + std::to_string(height)) !=
      static_cast<int64_t>(txs)) {
    auto tx = db::Transaction::begin(conn);
    std::vector<Hash32> leaves;
    for (size_t i = 0; i < txs; ++i) {
      const Hash32 leaf = result_leaf(ByteView(account_id(i)), static_cast<uint32_t>(i), 0);
      leaves.push_back(leaf);
      auto st = conn.cached("INSERT OR REPLACE INTO result_leaves(height,idx,leaf) VALUES(?1,?2,?3)");
      check(st->bind_int64(1, static_cast<int64_t>(height)), "bind");
      check(st->bind_int64(2, static_cast<int64_t>(i)), "bind");
      check(st->bind_blob(3, leaf), "bind");
      check(st->run(), "insert");
    }
    {
      auto st = conn.prepare(
          "INSERT OR REPLACE INTO commitments(height,account_root,result_root,results) VALUES(?1,?2,?3,?4)");
      check(st->bind_int64(1, static_cast<int64_t>(height)), "bind");
      check(st->bind_blob(2, Hash32{}), "bind");
      check(st->bind_blob(3, result_root(leaves)), "bind");
      check(st->bind_int64(4, static_cast<int64_t>(txs)), "bind");
      check(st->run(), "insert");
    }
    check(tx->commit(), "commit");
  }
  auto rtx = db::Transaction::begin(conn);  // the query interface reads inside one transaction
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    auto proof = result_proof(conn, height, static_cast<uint32_t>(rng() % txs));
    if (!proof || !proof->has_value()) die("no proof");
    benchmark::DoNotOptimize(encode_result_proof(0, (*proof)->leaf_count, (*proof)->siblings));
  }
}

// The in-memory part of a proof: root and path over the leaves, one pass.
void BM_ResultRootAndPath(benchmark::State& state) {
  const size_t txs = static_cast<size_t>(state.range(0));
  std::vector<Hash32> leaves(txs);
  for (size_t i = 0; i < txs; ++i) leaves[i] = result_leaf(ByteView(account_id(i)), static_cast<uint32_t>(i), 0);
  uint32_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(result_root_and_path(leaves, pos));
    pos = (pos + 7919) % static_cast<uint32_t>(txs);
  }
}

bool large() {
  const char* v = std::getenv("PB_BENCH_10M");
  return v && std::string(v) == "1";
}

void register_all() {
  std::vector<int64_t> sizes = {1'000'000};
  if (large()) sizes.push_back(10'000'000);
  for (int64_t n : sizes) {
    benchmark::RegisterBenchmark("LoadAccount", BM_LoadAccount)->Arg(n);
    benchmark::RegisterBenchmark("StoreAccount", BM_StoreAccount)->Arg(n)->Iterations(200'000);
    benchmark::RegisterBenchmark("CommitState", BM_CommitState)
        ->Args({n, 3000, 1500})
        ->Args({n, 65536, 32768})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("TreeUpdate", BM_TreeUpdate)
        ->Args({n, 3000})
        ->Args({n, 65536})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("RebuildInMemory", BM_RebuildInMemory)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("RebuildFromTable", BM_RebuildFromTable)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("ResultProof", BM_ResultProof)->Arg(32768)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ResultRootAndPath", BM_ResultRootAndPath)->Arg(32768)->Unit(benchmark::kMicrosecond);
}

const bool registered = (register_all(), true);

}  // namespace
}  // namespace pb
