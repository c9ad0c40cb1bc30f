#include <gtest/gtest.h>

#include "chain_helpers.hpp"
#include "ledgerd/bank/solana_transfer.hpp"

namespace pb::testing {
namespace {

const Key32 kTo = seed_key(0x66);

// The 149-byte "S" record written out from its definition.
Bytes s_record(const Sig64& signature, uint32_t code, const Key32& from, uint64_t from_balance, const Key32& to,
               uint64_t to_balance) {
  Writer w;
  w.u8('S').bytes(ByteView(signature)).be32(code).bytes(ByteView(from)).be64(from_balance);
  w.bytes(ByteView(to)).be64(to_balance);
  Bytes out = std::move(w).take();
  PB_CHECK(out.size() == 149, "S record size");
  return out;
}

Sig64 signature_of(const Bytes& tx) {
  auto parsed = parse_solana_transfer(ByteView(tx).subspan(4));
  PB_CHECK(parsed.has_value(), "parse");
  return parsed->signature;
}

TEST(SolanaTransfer, RecentBlockWindowIs151Blocks) {
  Chain chain(open_bank(":memory:"));
  // In block 1 nothing can be named yet.
  chain.apply({sol1(1, kTo, Hash32{}, 1)});
  EXPECT_EQ(chain.last_outcome().results[0], (TxResult{"blockhash not found or too old", 1}));
  while (chain.height() < 152) chain.apply();
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM recent_blocks"), 151);
  EXPECT_EQ(query_int(*chain.bank, "SELECT min(height) FROM recent_blocks"), 2);
  // Block 153 may name block 2 (153 - 151) but not block 1 (153 - 152).
  chain.apply({sol1(1, kTo, chain.hashes[2], 10), sol1(1, kTo, chain.hashes[1], 20)});
  const BlockOutcome o = chain.last_outcome();
  EXPECT_EQ(o.results[0], (TxResult{"", 0}));
  EXPECT_EQ(o.results[1], (TxResult{"blockhash not found or too old", 1}));
  EXPECT_EQ(balance_of_id(*chain.bank, kTo), 10u);
}

TEST(SolanaTransfer, SignaturesAreForgottenOneBlockAfterTheirHashes) {
  Chain chain(open_bank(":memory:"));
  chain.apply();
  chain.apply({sol1(1, kTo, chain.hashes[1], 10)});  // applied at height 2
  while (chain.height() < 152) chain.apply();
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM solana_signatures WHERE height=2"), 1);
  chain.apply();  // 153: rows below 3 go
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM solana_signatures"), 0);
}

TEST(SolanaTransfer, DuplicateInOneBlockPaysNothing) {
  Chain chain(open_bank(":memory:"));
  chain.apply();
  const Bytes tx = sol1(1, kTo, chain.hashes[1], 1'000);
  const uint64_t before = balance_of_id(*chain.bank, signer_of(1).public_key());
  chain.apply({tx, tx});
  const BlockOutcome o = chain.last_outcome();
  EXPECT_EQ(o.results[0], (TxResult{"", 0}));
  EXPECT_EQ(o.results[1], (TxResult{"signature already processed", 1}));
  EXPECT_EQ(balance_of_id(*chain.bank, signer_of(1).public_key()), before - 1'000 - 500);
  EXPECT_EQ(balance_of_id(*chain.bank, kTo), 1'000u);
  // Only the first was recorded as a transaction; the second names the same bytes.
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_txs"), 1);
}

// Applies one transfer directly and compares the hasher with the records written out by hand.
struct Direct {
  std::shared_ptr<Bank> bank;
  SupplyTotals totals;
  EffectsHasher hasher;
  Hash32 recent = seed_key(0x42);

  explicit Direct(const BankOptions& o = {}) : bank(open_bank(":memory:", o)) {
    totals = *load_supply(bank->write_conn);
    PB_CHECK(record_recent_block(bank->write_conn, 1, recent).has_value(), "recent block");
  }
  TxResult apply(const Bytes& tx, std::optional<Key32> payout = kPayout) {
    auto r = apply_solana_transfer(bank->write_conn, tx, 2, payout, totals, hasher);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    return *r;
  }
  uint64_t balance(const Key32& id) { return balance_of_id(*bank, id); }
};

Hash32 hash_of_records(std::initializer_list<Bytes> records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return derive_key("ZOLT private bank block v1", all);
}

Bytes f_record(const Key32& payout, uint64_t share) {
  Writer w;
  w.u8('F').bytes(ByteView(payout)).be64(share);
  return std::move(w).take();
}

TEST(SolanaTransfer, ExactRecordsOfEachOutcome) {
  const Key32 a = signer_of(1).public_key();
  struct Case {
    const char* name;
    uint64_t lamports;
    Key32 to;
    uint32_t code;
    std::string log;
    uint64_t from_after, to_after;
  };
  const std::vector<Case> cases = {
      {"moved", 1'000, kTo, 0, "", 5'000'000 - 500 - 1'000, 1'000},
      {"to oneself", 1'000, a, 0, "", 5'000'000 - 500, 5'000'000 - 500},
      {"insufficient", 5'000'000, kTo, 1, "insufficient funds", 5'000'000 - 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Direct d;
    const Bytes tx = sol1(1, c.to, d.recent, c.lamports);
    EXPECT_EQ(d.apply(tx), (TxResult{c.log, c.code}));
    // The proposer's half of the fee comes first, then the transfer's record.
    EXPECT_EQ(d.hasher.finalize(), hash_of_records({f_record(kPayout, 250), s_record(signature_of(tx), c.code, a,
                                                                                     c.from_after, c.to, c.to_after)}));
    EXPECT_EQ(d.balance(a), c.from_after);
    EXPECT_EQ(d.balance(kPayout), 250u);
  }
}

TEST(SolanaTransfer, RecipientOverflowKeepsTheFee) {
  const Key32 a = signer_of(1).public_key();
  Direct d(BankOptions{.extra_accounts = {{kTo, UINT64_MAX}}});
  const Bytes tx = sol1(1, kTo, d.recent, 1);
  EXPECT_EQ(d.apply(tx, std::nullopt), (TxResult{"recipient balance overflow", 1}));
  EXPECT_EQ(d.hasher.finalize(), hash_of_records({s_record(signature_of(tx), 1, a, 5'000'000 - 500, kTo, UINT64_MAX)}));
  // Without a payout account the whole fee is burned.
  EXPECT_EQ(d.totals.burned, 500u);
}

TEST(SolanaTransfer, CheckRefusals) {
  const Key32 poor = SigningKey::from_seed(seed_key(9)).public_key();
  const Key32 exact = SigningKey::from_seed(seed_key(10)).public_key();
  Direct d(BankOptions{.extra_accounts = {{poor, 499}, {exact, 500}}});
  EXPECT_EQ(check_solana_transfer(d.bank->write_conn, Bytes{'S', 'O', 'L', '1', 0})->error().message,
            "not a supported Solana transfer");
  EXPECT_EQ(check_solana_transfer(d.bank->write_conn, sol1(1, kTo, seed_key(0x43), 1))->error().message,
            "blockhash not found or too old");
  EXPECT_EQ(check_solana_transfer(d.bank->write_conn, sol1(9, kTo, d.recent, 1))->error().message,
            "fee payer cannot pay the fee");
  const Bytes ok = sol1(1, kTo, d.recent, 1);
  ASSERT_TRUE(check_solana_transfer(d.bank->write_conn, ok)->has_value());
  d.apply(ok);
  EXPECT_EQ(check_solana_transfer(d.bank->write_conn, ok)->error().message, "signature already processed");
  // A refusal in the block writes nothing and feeds nothing.
  const Hash32 before = d.hasher.finalize();
  EXPECT_EQ(d.apply(sol1(9, kTo, d.recent, 1)), (TxResult{"fee payer cannot pay the fee", 1}));
  EXPECT_EQ(d.hasher.finalize(), before);
  EXPECT_EQ(d.balance(poor), 499u);
  // Exactly the fee: the check passes, the block takes the fee and refuses the amount, and the
  // signature is spent.
  const Bytes all_in = sol1(10, kTo, d.recent, 1);
  EXPECT_EQ(d.apply(all_in), (TxResult{"insufficient funds", 1}));
  EXPECT_EQ(d.balance(exact), 0u);
  EXPECT_EQ(check_solana_transfer(d.bank->write_conn, all_in)->error().message, "signature already processed");
}

// With a fee of 0 a payer without an account passes the check; in the block it pays as an empty
// account: a positive amount is refused, and a (0, 0) row is left, which the account tree ignores.
TEST(SolanaTransfer, FeeFreeTransferFromAnAbsentPayerDoesNotFailTheBlock) {
  const SigningKey ghost = SigningKey::from_seed(seed_key(0x31));
  for (const bool commitment : {false, true}) {
    SCOPED_TRACE(commitment);
    const BankOptions o{.state_commitment = commitment, .fee_per_signature = "0"};
    Chain chain(open_bank(":memory:", o));
    Chain plain(open_bank(":memory:", o));
    chain.apply();
    plain.apply();
    const Bytes tx = sol1(0x31, kTo, chain.hashes[1], 7);
    const SupplyTotals totals = *load_supply(chain.bank->write_conn);
    const Block b = chain.apply({tx});
    plain.apply();
    EXPECT_EQ(chain.last_outcome().results[0], (TxResult{"insufficient funds", 1}));
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM accounts WHERE balance='0' AND nonce='0'"),
              query_int(*plain.bank, "SELECT count(*) FROM accounts WHERE balance='0' AND nonce='0'") + 1);

    Writer expected;
    auto st = chain.bank->write_conn.prepare("SELECT app_hash FROM agreement_blocks WHERE height=1");
    ASSERT_TRUE(st && *st->step());
    expected.bytes(*st->column_blob(0)).be64(2).bytes(ByteView(block_hash(b)));
    expected.bytes(ByteView(s_record(signature_of(tx), 1, ghost.public_key(), 0, kTo, 0)));
    if (commitment) {
      auto roots = chain.bank->write_conn.prepare("SELECT account_root,result_root FROM commitments WHERE height=2");
      auto plain_roots = plain.bank->write_conn.prepare("SELECT account_root FROM commitments WHERE height=2");
      ASSERT_TRUE(roots && *roots->step() && plain_roots && *plain_roots->step());
      // The (0, 0) row leaves the account tree as an empty block does.
      EXPECT_EQ(*roots->column_blob32(0), *plain_roots->column_blob32(0));
      expected.u8('C').bytes(ByteView(*roots->column_blob32(0))).bytes(ByteView(*roots->column_blob32(1)));
    }
    expected.bytes(ByteView(be128(totals.supply))).bytes(ByteView(be128(totals.burned)));
    EXPECT_EQ(head_root(*chain.bank), derive_key("ZOLT private bank block v1", std::move(expected).take()));
  }
}

}  // namespace
}  // namespace pb::testing
