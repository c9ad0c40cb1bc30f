// Finalized blocks of 0, 100, 3,000 and 32,768 v1 transfers applied through the bank's three
// phases (execute, record, commit: everything apply_block does but print its line), one new height
// per iteration, on a file ledger of 1,000,000 accounts with the state commitment on or off.
//
// Senders are the first 32,768 accounts; recipients are drawn from all 1,000,000. Every block's
// transactions are signed and verified before the timing (the signature cache is warm, as after
// admission and screening). A first block, outside every timing, builds the account tree from the
// whole table. Counters: execute_ms, record_ms and commit_ms per block, and transfers per second.
//
// The ledgers are made fresh in $PB_BENCH_DIR (default /tmp/pb-bank-blocks-bench) at every start.
// $PB_BENCH_CACHE_KIB, when set, gives the write connection a page cache of that many KiB (SQLite's
// default is 2,000 KiB), to see how much of a block is spent reading pages from the system.
// $PB_BENCH_CHECKPOINTER=1 runs the WAL checkpoints on the checkpointer's thread, as ledgerd does,
// instead of inside the commits that fill the WAL.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bank_fixture.hpp"
#include "common/hash.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/db/checkpointer.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using testing::BankOptions;

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr uint64_t kAccounts = 1'000'000;
constexpr size_t kSenders = 32'768;

SigningKey sender_key(uint64_t i) {
  Seed32 seed{};
  const auto n = be64_bytes(i + 1);
  std::copy(n.begin(), n.end(), seed.begin());
  seed[31] = 0x5e;
  return SigningKey::from_seed(seed);
}

Key32 filler_account(uint64_t i) {
  const auto n = be64_bytes(i);
  return blake3(ByteView(n));
}

struct BenchLedger {
  std::shared_ptr<Bank> bank;
  std::vector<SigningKey> senders;
  std::vector<uint64_t> next_sequence;
  std::vector<Key32> recipients;
  Hash32 parent{};
  uint64_t height = 0;
  uint64_t time_ms = 1'800'000'000'000;
  std::mt19937_64 rng{28};
  std::unique_ptr<db::Checkpointer> checkpointer;  // gone before the bank's connection

  Block next_block(size_t n) {
    std::vector<Bytes> txs;
    txs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      V1Transaction tx;
      tx.network = testing::kBankNetwork;
      tx.account = senders[i].public_key();
      tx.sequence = next_sequence[i]++;
      tx.max_fee = 10'000;
      tx.compute_price = 1;
      tx.compute_limit = 1'000;
      tx.actions.push_back(V1Action{V1Action::Transfer{recipients[rng() % recipients.size()], 1'000}});
      tx.signatures.push_back(
          Authorization{Authorization::OwnEd25519{tx.account, senders[i].sign(ByteView(v1_tx_hash(tx)))}});
      txs.push_back(v1_samples::encode_signed(tx));
      auto decoded = decode_v1_transaction(txs.back());
      if (!decoded || !verify_v1_signatures(txs.back(), *decoded)) die("sample transaction");
    }
    time_ms += 1'000;
    return testing::make_block(height * 2 + 1, parent, time_ms, std::move(txs));
  }

  struct Phases {
    double execute = 0, record = 0, commit = 0;
  };
  Phases apply(const Block& block) {
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    Phases p;
    const uint64_t h = height + 1;
    const auto t0 = clock::now();
    auto executed = execute_block(*bank, h, block);
    if (!executed) die("execute: " + executed.error().text());
    const auto t1 = clock::now();
    check(record_block(*bank, h, block, *executed, std::nullopt), "record");
    const auto t2 = clock::now();
    check(commit_block(*bank), "commit");
    const auto t3 = clock::now();
    for (const TxResult& r : executed->outcome.results)
      if (r.code != 0) die("refused transfer: " + r.log);
    height = h;
    parent = executed->hash;
    p.execute = seconds(t1 - t0);
    p.record = seconds(t2 - t1);
    p.commit = seconds(t3 - t2);
    return p;
  }
};

std::unique_ptr<BenchLedger> make_ledger(bool commitment) {
  const char* d = std::getenv("PB_BENCH_DIR");
  const std::string dir = d ? d : "/tmp/pb-bank-blocks-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + (commitment ? "/ledger-commitment.sqlite3" : "/ledger.sqlite3");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  auto l = std::make_unique<BenchLedger>();
  l->bank = testing::open_bank(path, BankOptions{.state_commitment = commitment, .short_blocks = true});
  db::Connection& c = l->bank->write_conn;
  if (const char* cache = std::getenv("PB_BENCH_CACHE_KIB"))
    check(c.execute_batch(std::string("PRAGMA cache_size=-") + cache), "cache size");
  for (size_t i = 0; i < kSenders; ++i) l->senders.push_back(sender_key(i));
  l->next_sequence.assign(kSenders, 0);
  check(c.execute_batch("BEGIN IMMEDIATE"), "begin");
  for (const SigningKey& k : l->senders) {
    check(store_account(c, k.public_key(), 1'000'000'000'000, 0), "sender");
    l->recipients.push_back(k.public_key());
  }
  for (uint64_t i = kSenders; i < kAccounts; ++i) {
    const Key32 id = filler_account(i);
    check(store_account(c, id, 1'000'000, 0), "account");
    l->recipients.push_back(id);
  }
  // Their coins are outside the genesis supply; give the supply room for the fees burned.
  check(c.execute_batch("UPDATE head SET supply='1000000000000000000000000' WHERE id=1; "
                        "DELETE FROM temp.dirty_accounts; COMMIT"),
        "fill");
  drop_account_tree_cache();
  if (const char* on = std::getenv("PB_BENCH_CHECKPOINTER"); on && std::string(on) == "1") {
    auto started = db::Checkpointer::start(path, c, db::CheckpointLimits{}, [](const Error& e) { die(e.text()); });
    if (!started) die("checkpointer: " + started.error().text());
    l->checkpointer = std::move(*started);
  }
  // The first block reads the whole account table into the tree; no benchmark should pay for it.
  l->apply(l->next_block(10));
  return l;
}

BenchLedger& ledger(bool commitment) {
  static std::map<bool, std::unique_ptr<BenchLedger>> ledgers;
  auto& slot = ledgers[commitment];
  if (!slot) slot = make_ledger(commitment);
  return *slot;
}

void BM_ApplyBlock(benchmark::State& state, size_t transfers, bool commitment) {
  BenchLedger& l = ledger(commitment);
  double execute = 0, record = 0, commit = 0;
  for (auto _ : state) {
    const Block block = l.next_block(transfers);
    const BenchLedger::Phases p = l.apply(block);
    state.SetIterationTime(p.execute + p.record + p.commit);
    execute += p.execute;
    record += p.record;
    commit += p.commit;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["execute_ms"] = execute * 1e3 / n;
  state.counters["record_ms"] = record * 1e3 / n;
  state.counters["commit_ms"] = commit * 1e3 / n;
  state.counters["transfers_per_s"] =
      transfers == 0 ? 0 : static_cast<double>(transfers) * n / (execute + record + commit);
}

#define PB_BLOCK_BENCH(name, transfers, commitment, iterations) \
  BENCHMARK_CAPTURE(BM_ApplyBlock, name, transfers, commitment) \
      ->Iterations(iterations)                                  \
      ->UseManualTime()                                         \
      ->Unit(benchmark::kMillisecond)

PB_BLOCK_BENCH(empty_commitment_off, 0, false, 50);
PB_BLOCK_BENCH(v1_100_commitment_off, 100, false, 20);
PB_BLOCK_BENCH(v1_3000_commitment_off, 3'000, false, 5);
PB_BLOCK_BENCH(v1_32768_commitment_off, 32'768, false, 3);
PB_BLOCK_BENCH(empty_commitment_on, 0, true, 50);
PB_BLOCK_BENCH(v1_100_commitment_on, 100, true, 20);
PB_BLOCK_BENCH(v1_3000_commitment_on, 3'000, true, 5);
PB_BLOCK_BENCH(v1_32768_commitment_on, 32'768, true, 3);

}  // namespace
}  // namespace pb
