#pragma once
// A whole ledger in memory for the storage program and its settlement: the full schema, fee
// parameters (500 per signature, 10% to the proposer's payout account), funded signing keys, a
// block driver (settlement first, then v1 transactions with the storage program routed), honest
// provider proofs built from the objects' chunk trees, and the bookkeeping checks the tests share.

#include <gtest/gtest.h>

#include <map>

#include "formats/builtins.hpp"
#include "formats/chunk_proof.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/storage/deals.hpp"
#include "ledgerd/storage/settlement.hpp"
#include "ledgerd/storage/storage_program.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "v1_fixture.hpp"

namespace pb::testing {

inline constexpr uint64_t kCoin = 1'000'000'000;
inline constexpr uint64_t kFee = 500;  // one signature, compute price 0

inline Bytes object_bytes(size_t size, uint8_t salt) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 7 + salt) % 251);
  return b;
}

inline StorageInstruction deposit_ins(uint64_t amount) { return {StorageInstruction::Deposit{amount}}; }
inline StorageInstruction open_ins(const Key32& provider, const Hash32& root, uint32_t size, uint64_t price,
                                   uint32_t rounds, uint8_t storage_class = 0) {
  return {StorageInstruction::OpenDeal{provider, root, size, storage_class, price, rounds}};
}
inline StorageInstruction accept_ins(const Hash32& deal) { return {StorageInstruction::Accept{deal}}; }
inline StorageInstruction end_ins(const Hash32& deal) { return {StorageInstruction::End{deal}}; }
inline StorageInstruction withdraw_ins(uint64_t amount) { return {StorageInstruction::Withdraw{amount}}; }
inline StorageInstruction prove_ins(uint64_t round, std::vector<ProofOpening> openings) {
  return {StorageInstruction::Prove{round, std::move(openings)}};
}

struct StorageLedger {
  db::Connection c = open();
  Key32 payout = filled<32>(0xee);
  SupplyTotals totals{};
  EffectsHasher hasher;  // the current block's
  ActionRoutes routes;
  uint64_t time = 0;
  uint64_t height = 0;
  std::map<Hash32, Bytes> objects;  // the object of every deal the tests opened, by root

  static db::Connection open() {
    auto c = db::Connection::open_memory();
    PB_CHECK(c.has_value(), "in-memory database");
    PB_CHECK(create_ledger_schema(*c).has_value(), "schema");
    return std::move(*c);
  }

  StorageLedger() {
    const VoterPayout payouts[] = {{0, payout}};
    PB_CHECK(store_fee_params(c, kFee, 10, payouts).has_value(), "fees");
    routes.storage = execute_storage_instruction;
  }

  void fund(const Key32& id, uint64_t amount) {
    PB_CHECK(store_account(c, id, balance_of(c, id) + amount, 0).has_value(), "fund");
    totals.supply += amount;
  }
  uint64_t balance(const Key32& id) { return balance_of(c, id); }
  uint64_t pool() { return balance(storage_program_id()); }

  // Starts a block at `t` seconds: a fresh effects hash, then the round settlement with a block hash
  // made from the height.
  void begin_block(uint64_t t) {
    time = t;
    ++height;
    hasher = EffectsHasher();
    auto r = settle_storage_rounds(c, time, block_hash(height), hasher, totals);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
  }
  static Hash32 block_hash(uint64_t h) { return derive_key("storage test block", ByteView(be64_bytes(h))); }

  // One signed transaction of `key` carrying the instructions as storage calls, at the block's time.
  V1TxResult run(const SigningKey& key, const std::vector<StorageInstruction>& ins) {
    V1Transaction tx = storage_tx(key, ins);
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    auto r =
        apply_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), time, payout, totals, budget, hasher, routes);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }
  V1Transaction storage_tx(const SigningKey& key, const std::vector<StorageInstruction>& ins) {
    V1Transaction tx;
    tx.network = kNetwork;
    tx.account = key.public_key();
    tx.sequence = lane_next(c, tx.account, 0).value();
    tx.max_fee = kFee;
    tx.compute_limit = 40'000;
    for (const StorageInstruction& i : ins)
      tx.actions.push_back(V1Action{V1Action::Call{storage_program_id(), {}, encode_storage_instruction(i)}});
    tx.signatures = {own_auth(key, tx)};
    return tx;
  }

  // Opens a deal of a fresh object of `size` bytes (salted so every deal's root differs) and
  // returns its id; the transaction must succeed.
  Hash32 open_deal(const SigningKey& owner, const Key32& provider, uint32_t size, uint64_t price, uint32_t rounds) {
    const Bytes obj = object_bytes(size, static_cast<uint8_t>(objects.size() * 13 + 1));
    const Hash32 root = ChunkTree::build(obj).value().root();
    objects[root] = obj;
    const V1Transaction tx = storage_tx(owner, {open_ins(provider, root, size, price, rounds)});
    EXPECT_EQ(run(owner, {open_ins(provider, root, size, price, rounds)}), (V1TxResult{0, ""}));
    return storage_deal_id(v1_tx_hash(tx), 0);
  }

  // The honest answers to challenges first .. first + count − 1 of `provider` for `round`, from the
  // deals it serves there and the objects the tests keep.
  std::vector<ProofOpening> openings(const Key32& provider, int64_t round, uint8_t first, uint8_t count) {
    const Hash32 seed = round_seed(c, round).value().value();
    const std::vector<ProviderDeal> deals = provider_deals_in_round(c, provider, round).value();
    std::vector<ProofOpening> out;
    for (uint8_t k = first; k < first + count; ++k) {
      const StorageChallengeWords w = storage_challenge_words(seed, provider, k);
      const ProviderDeal& d = deals.at(w.deal_word % deals.size());
      const Bytes& obj = objects.at(d.root);
      const uint32_t chunks = static_cast<uint32_t>((obj.size() + 255) / 256);
      const uint32_t chunk = static_cast<uint32_t>(w.chunk_word % chunks);
      const auto tree = ChunkTree::build(obj).value();
      const size_t off = size_t{chunk} * 256;
      out.push_back(ProofOpening{d.id, chunk, Bytes(obj.begin() + off, obj.begin() + std::min(obj.size(), off + 256)),
                                 tree.proof(chunk)});
    }
    return out;
  }
  // The four Prove instructions that answer all 16 challenges of `round`.
  std::vector<StorageInstruction> full_proof(const Key32& provider, int64_t round) {
    std::vector<StorageInstruction> ins;
    for (uint8_t k = 0; k < 16; k += 4) ins.push_back(prove_ins(round, openings(provider, round, k, 4)));
    return ins;
  }

  // What the pool owes: every deposit plus the rent of every pending deal and of every unproven
  // round of every active deal.
  uint64_t owed() {
    uint64_t sum = 0;
    auto deposits = c.prepare("SELECT deposit FROM storage2_providers").value();
    while (deposits.step().value()) sum += parse_amount_text(deposits.column_text(0).value()).value();
    auto deals = c.prepare(
                      "SELECT price, CASE state WHEN 0 THEN rounds ELSE end - start - (SELECT count(*) FROM "
                      "storage2_proven p WHERE p.provider=d.provider AND p.round>=d.start AND p.round<d.end) END "
                      "FROM storage2_deals d WHERE state<>2")
                     .value();
    while (deals.step().value())
      sum += parse_amount_text(deals.column_text(0).value()).value() * deals.column_int64(1).value();
    return sum;
  }
  uint128 sum_of_balances() {
    uint128 sum = 0;
    auto st = c.prepare("SELECT balance FROM accounts").value();
    while (st.step().value()) sum += parse_base_units(st.column_text(0).value()).value();
    return sum;
  }
};

}  // namespace pb::testing

namespace pb::testing {

// "" for success, the rejection's text, or "internal: " and the error.
inline std::string outcome_text(const ExecOutcome& r) {
  if (!r) return "internal: " + r.error().text();
  if (!*r) return r->error().message;
  return "";
}

// One transaction's context built by hand, so that a test can call the handler directly and read
// the change records it appends. Nothing is wrapped in a savepoint.
struct DirectCall {
  V1Transaction tx;
  ExecContext ctx;
  DirectCall(StorageLedger& l, const Key32& sender, const Hash32& tx_hash = filled<32>(0x77))
      : tx(with_account(sender)), ctx{l.c, tx, tx_hash, l.time, 1'400'000, 0, {}, {}, 0, {}} {}
  static V1Transaction with_account(const Key32& sender) {
    V1Transaction tx;
    tx.account = sender;
    return tx;
  }
  std::string call(const StorageInstruction& ins, uint32_t index = 0) {
    return outcome_text(execute_storage_instruction(ctx, {}, encode_storage_instruction(ins), index));
  }
};

}  // namespace pb::testing
