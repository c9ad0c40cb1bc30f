// Applying a block of 3,000 v1 transactions that each make one token transfer, as a finalized block
// is applied: each transaction checked (signature cache warm, as after admission), charged, its
// action run in its savepoint by the token program through the service's routing table, the fee
// distributed and the effects records fed, all inside one SQLite write transaction on a file
// ledger. The transaction is rolled back after each block outside the timing, so every iteration
// applies the same block to the same ledger; the commit is excluded.
//
// 3,000 senders each hold the token; the recipients are drawn from 10,000 ids, so some transfers
// create a balance row and some add to one. The ledger is made fresh in $PB_BENCH_DIR (default
// /tmp/pb-token-transfers-bench) at every start.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apply_block_loop.hpp"
#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "formats/builtins.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/routes/routes.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr size_t kBlockTxs = 3'000;
constexpr uint64_t kRecipients = 10'000;
constexpr uint64_t kTime = 1'800'000'000;
const Hash32 kNetwork = v1_samples::filled<32>(0x01);
const Key32 kPayout = v1_samples::filled<32>(0xee);
const Hash32 kToken = v1_samples::filled<32>(0x7a);

SigningKey sender_key(uint64_t i) {
  Seed32 seed{};
  const auto n = be64_bytes(i + 1);
  std::copy(n.begin(), n.end(), seed.begin());
  return SigningKey::from_seed(seed);
}

Key32 recipient(uint64_t i) {
  const auto n = be64_bytes(i);
  return blake3(ByteView(n));
}

struct Ledger {
  db::Connection conn;
  std::vector<Bytes> block;
};

std::unique_ptr<Ledger> open_ledger() {
  const char* d = std::getenv("PB_BENCH_DIR");
  const std::string dir = d ? d : "/tmp/pb-token-transfers-bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/ledger.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto opened = db::Connection::open(path, db::OpenMode::ReadWrite);
  if (!opened) die(opened.error().text());
  auto l = std::make_unique<Ledger>(Ledger{std::move(*opened), {}});
  db::Connection& c = l->conn;
  check(create_ledger_schema(c), "schema");

  std::vector<SigningKey> senders;
  for (uint64_t i = 0; i < kBlockTxs; ++i) senders.push_back(sender_key(i));
  auto t = db::Transaction::begin(c);
  if (!t) die(t.error().text());
  const VoterPayout payouts[] = {{0, kPayout}};
  check(store_fee_params(c, 500, 10, payouts), "fees");
  const uint64_t each = 1'000'000;
  auto token = c.prepare(
      "INSERT INTO tokens(token,issuer,decimals,max_supply,supply,minted,symbol,name) "
      "VALUES(?1,?2,6,?3,?3,?3,'BENCH','Bench token')");
  if (!token) die(token.error().text());
  check(token->bind_blob(1, kToken), "bind");
  check(token->bind_blob(2, senders[0].public_key()), "bind");
  check(token->bind_text(3, std::to_string(each * kBlockTxs)), "bind");
  check(token->run(), "token");
  auto balance = c.prepare("INSERT INTO token_balances(token,account,amount) VALUES(?1,?2,?3)");
  if (!balance) die(balance.error().text());
  for (const SigningKey& k : senders) {
    check(store_account(c, k.public_key(), 1'000'000'000'000, 0), "sender");
    check(balance->bind_blob(1, kToken), "bind");
    check(balance->bind_blob(2, k.public_key()), "bind");
    check(balance->bind_text(3, std::to_string(each)), "bind");
    check(balance->run(), "balance");
    balance->reset();
  }
  check(c.execute_batch("DELETE FROM temp.dirty_accounts"), "dirty set");
  check(t->commit(), "commit");

  std::mt19937_64 rng(21);
  for (uint64_t i = 0; i < kBlockTxs; ++i) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = senders[i].public_key();
    tx.max_fee = 10'000;
    tx.compute_price = 1;
    tx.compute_limit = 2'000;
    const TokenInstruction transfer{TokenInstruction::Transfer{kToken, recipient(rng() % kRecipients), 1'000}};
    tx.actions.push_back(V1Action{V1Action::Call{token_program_id(), {}, encode_token_instruction(transfer)}});
    tx.signatures.push_back(
        Authorization{Authorization::OwnEd25519{tx.account, senders[i].sign(ByteView(v1_tx_hash(tx)))}});
    l->block.push_back(v1_samples::encode_signed(tx));
    auto decoded = decode_v1_transaction(l->block.back());
    if (!decoded || !verify_v1_signatures(l->block.back(), *decoded)) die("sample transaction");
  }
  return l;
}

void BM_ApplyBlockOfTokenTransfers(benchmark::State& state) {
  static std::unique_ptr<Ledger> ledger = open_ledger();
  Ledger& l = *ledger;
  const ActionRoutes routes = ledger_action_routes(nullptr);
  time_v1_blocks(state, l.conn, kNetwork, l.block, kTime, kPayout, routes);
}
BENCHMARK(BM_ApplyBlockOfTokenTransfers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
