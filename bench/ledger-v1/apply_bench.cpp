// Applying v1 transactions as a block does: blocks of 3,000 one-transfer transactions, each in its
// savepoint, inside one SQLite write transaction, with the signature cache warm (every voter has
// checked a block's transactions at admission before it applies them). The transaction is rolled
// back after each block outside the timing, so every iteration applies the same block to the same
// ledger; the commit is excluded.
//
// Target: at least 20,000 transactions per second on one core with 10,000 accounts; the figure at
// 1,000,000 accounts is reported too. Ledgers are SQLite files kept between runs in $PB_BENCH_DIR
// (default /tmp/pb-ledger-v1-bench), because the large one takes a while to create.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apply_block_loop.hpp"
#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "ledgerd/v1/tables.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr size_t kBlockTxs = 3'000;
constexpr uint64_t kTime = 1'800'000'000;
const Hash32 kNetwork = v1_samples::filled<32>(0x01);
const Key32 kPayout = v1_samples::filled<32>(0xee);

SigningKey sender_key(uint64_t i) {
  Seed32 seed{};
  const auto n = be64_bytes(i + 1);
  std::copy(n.begin(), n.end(), seed.begin());
  return SigningKey::from_seed(seed);
}

// Every account that is not a sender: a hash of its number, spread over the key space.
Key32 plain_account(uint64_t i) {
  const auto n = be64_bytes(i);
  return blake3(ByteView(n));
}

std::string bench_dir() {
  const char* d = std::getenv("PB_BENCH_DIR");
  std::string dir = d ? d : "/tmp/pb-ledger-v1-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

struct Ledger {
  db::Connection conn;
  std::vector<Bytes> block;  // 3,000 signed one-transfer transactions
};

std::unique_ptr<Ledger> open_ledger(uint64_t accounts) {
  const std::string path = bench_dir() + "/accounts-" + std::to_string(accounts) + ".sqlite3";
  const bool fresh = !std::filesystem::exists(path);
  auto opened = db::Connection::open(path, db::OpenMode::ReadWrite);
  if (!opened) die(opened.error().text());
  auto l = std::make_unique<Ledger>(Ledger{std::move(*opened), {}});
  db::Connection& c = l->conn;
  check(create_core_schema(c), "core schema");
  check(create_chain_params_schema(c), "chain params");
  check(create_v1_tables(c), "v1 tables");
  check(c.execute_batch("CREATE TEMP TABLE IF NOT EXISTS dirty_accounts(public BLOB PRIMARY KEY) WITHOUT ROWID"),
        "dirty set");
  std::vector<SigningKey> senders;
  for (uint64_t i = 0; i < kBlockTxs; ++i) senders.push_back(sender_key(i));
  if (fresh) {
    auto t = db::Transaction::begin(c);
    if (!t) die(t.error().text());
    const VoterPayout payouts[] = {{0, kPayout}};
    check(store_fee_params(c, 500, 10, payouts), "fees");
    for (const SigningKey& k : senders) check(store_account(c, k.public_key(), 1'000'000'000'000, 0), "sender");
    for (uint64_t i = kBlockTxs; i < accounts; ++i) check(store_account(c, plain_account(i), 1'000'000, 0), "account");
    check(c.execute_batch("DELETE FROM temp.dirty_accounts"), "dirty set");
    check(t->commit(), "commit");
  }
  std::mt19937_64 rng(accounts);
  for (uint64_t i = 0; i < kBlockTxs; ++i) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = senders[i].public_key();
    tx.max_fee = 10'000;
    tx.compute_price = 1;
    tx.compute_limit = 1'000;
    tx.actions.push_back(
        V1Action{V1Action::Transfer{plain_account(kBlockTxs + rng() % (accounts - kBlockTxs)), 1'000}});
    tx.signatures.push_back(
        Authorization{Authorization::OwnEd25519{tx.account, senders[i].sign(ByteView(v1_tx_hash(tx)))}});
    l->block.push_back(v1_samples::encode_signed(tx));
    auto decoded = decode_v1_transaction(l->block.back());
    if (!decoded || !verify_v1_signatures(l->block.back(), *decoded)) die("sample transaction");
  }
  return l;
}

void BM_ApplyBlockOfTransfers(benchmark::State& state) {
  const uint64_t accounts = static_cast<uint64_t>(state.range(0));
  static std::map<uint64_t, std::unique_ptr<Ledger>> ledgers;
  auto& slot = ledgers[accounts];
  if (!slot) slot = open_ledger(accounts);
  Ledger& l = *slot;
  const ActionRoutes routes;  // transfers need no handler
  time_v1_blocks(state, l.conn, kNetwork, l.block, kTime, kPayout, routes);
}
BENCHMARK(BM_ApplyBlockOfTransfers)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
