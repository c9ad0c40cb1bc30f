#include <gtest/gtest.h>

#include <regex>

#include "bank_fixture.hpp"
#include "common/hash.hpp"
#include "ledgerd/bank/solana_transfer.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "platform/testing/temp_dir.hpp"
#include "v1_samples.hpp"

namespace pb::testing {
namespace {

std::array<uint8_t, 16> be128(uint128 v) {
  std::array<uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

int64_t query_int(Bank& bank, const char* sql) {
  auto v = bank.write_conn.query_int64(sql);
  PB_CHECK(v.has_value(), v ? "" : v.error().text().c_str());
  return *v;
}

uint64_t balance_of_id(Bank& bank, const Key32& id) {
  auto a = load_account(bank.write_conn, id);
  PB_CHECK(a.has_value(), "load account");
  return *a ? (*a)->balance : 0;
}

Hash32 head_root(Bank& bank) {
  auto head = load_head(bank.write_conn);
  PB_CHECK(head && *head && (*head)->root.size() == 32, "head root");
  Hash32 out;
  std::copy((*head)->root.begin(), (*head)->root.end(), out.begin());
  return out;
}

// One v1 transfer of `amount` from the key with seed `from_seed` at `sequence`, signed.
Bytes v1_transfer(uint8_t from_seed, const Key32& to, uint64_t amount, uint64_t sequence) {
  const SigningKey k = signer_of(from_seed);
  V1Transaction tx;
  tx.network = kBankNetwork;
  tx.account = k.public_key();
  tx.sequence = sequence;
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 1'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{to, amount}});
  tx.signatures = {Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}}};
  return v1_samples::encode_signed(tx);
}

Bytes sol1(uint8_t from_seed, const Key32& to, const Hash32& recent, uint64_t lamports) {
  Bytes out{'S', 'O', 'L', '1'};
  const Bytes body = build_solana_transfer(signer_of(from_seed), to, recent, lamports);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Applies blocks one after another on a host, each a second after the last, and remembers hashes.
struct Chain {
  std::shared_ptr<Bank> bank;
  TestHost host;
  std::vector<Hash32> hashes{Hash32{}};  // hashes[h] = block_hash of height h; [0] zeros
  uint64_t time_ms = 1'700'000'000'000;

  explicit Chain(std::shared_ptr<Bank> b) : bank(b), host(b) {}

  Block next(std::vector<Bytes> txs = {}) {
    time_ms += 1'000;
    return make_block(hashes.size() * 3, hashes.back(), time_ms, std::move(txs));
  }
  Block apply(std::vector<Bytes> txs = {}) {
    Block b = next(std::move(txs));
    host.host.apply_block(hashes.size(), b, std::nullopt);
    hashes.push_back(block_hash(b));
    return b;
  }
  uint64_t height() const { return hashes.size() - 1; }
  BlockOutcome last_outcome() {
    auto st = bank->write_conn.prepare("SELECT reply FROM head WHERE id=1");
    PB_CHECK(st && *st->step(), "reply");
    auto o = decode_block_reply(*st->column_blob(0));
    PB_CHECK(o.has_value(), "decode reply");
    return *o;
  }
};

TEST(ApplyBlock, EmptyBlockHashRecomputedByHand) {
  for (const bool commitment : {false, true}) {
    SCOPED_TRACE(commitment);
    Chain chain(open_bank(":memory:", BankOptions{.state_commitment = commitment}));
    const Hash32 genesis_root = chain.bank->genesis.genesis_root;
    const SupplyTotals before = *load_supply(chain.bank->write_conn);
    const Block b = chain.apply();

    Writer w;
    w.bytes(ByteView(genesis_root)).be64(1).bytes(ByteView(block_hash(b)));
    if (commitment) {
      auto st = chain.bank->write_conn.prepare("SELECT account_root,result_root FROM commitments WHERE height=1");
      ASSERT_TRUE(st && *st->step());
      w.u8('C').bytes(ByteView(*st->column_blob32(0))).bytes(ByteView(*st->column_blob32(1)));
    }
    w.bytes(ByteView(be128(before.supply))).bytes(ByteView(be128(before.burned)));
    const Hash32 expected = derive_key("ZOLT private bank block v1", std::move(w).take());
    EXPECT_EQ(head_root(*chain.bank), expected);

    // The empty block still moved the clock, recorded its recent block and was recorded itself.
    EXPECT_EQ(query_int(*chain.bank, "SELECT seconds FROM storage_clock WHERE id=1"), 1'700'000'001);
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM recent_blocks WHERE height=1"), 1);
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_blocks WHERE height=1 AND txs='[]'"), 1);
    EXPECT_EQ(chain.host.host.applied_height(), 1);
    ASSERT_EQ(chain.host.lines->size(), 1u);
    EXPECT_EQ(chain.last_outcome().app_hash, Bytes(expected.begin(), expected.end()));
    EXPECT_FALSE(chain.bank->write_conn.in_transaction());
  }
}

TEST(ApplyBlock, BlockLogLineIsExact) {
  Block b = make_block(7, Hash32{}, 1'700'000'000'999, {Bytes{}, Bytes{0x01}, Bytes{}});
  BlockOutcome o;
  o.results = {TxResult{"", 0}, TxResult{"x", 1}, TxResult{"", 0}};
  o.app_hash = Bytes(32, 0xab);
  EXPECT_EQ(block_log_line(12, b, o, 1'700'000'001'234),
            R"({"accepted":2,"app_hash":"abababababababababababababababababababababababababababababababab",)"
            R"("delivered_ms":1700000001234,"height":12,"time":1700000000999,"transactions":3})");

  // The printed line of an applied block: the same form with the wall clock.
  Chain chain(open_bank(":memory:"));
  chain.apply({Bytes{'x'}, Bytes{}});
  ASSERT_EQ(chain.host.lines->size(), 1u);
  const std::string hash = to_hex(head_root(*chain.bank));
  const std::regex line(R"(\{"accepted":0,"app_hash":")" + hash +
                        R"(","delivered_ms":[1-9][0-9]{12},"height":1,"time":1700000001000,"transactions":2\})");
  EXPECT_TRUE(std::regex_match(chain.host.lines->front(), line)) << chain.host.lines->front();
}

TEST(ApplyBlock, ResultsByKind) {
  Chain chain(open_bank(":memory:"));
  chain.apply();  // block 1, so that a Solana transfer can name it
  const Key32 to = seed_key(0x77);
  const std::vector<Bytes> txs = {
      Bytes{},                                         // retired (empty)
      Bytes(200, 0x00),                                // retired (old 200-byte payment)
      v1_transfer(1, to, 1'000, 0),                    // v1
      sol1(2, to, chain.hashes[1], 2'000),             // SOL1
      Bytes{'Z', 'S', 'T', '1', 'y'},                  // ZST1, accepted by the stand-in
      Bytes{'Z', 'S', 'T', '1', 'n'},                  // ZST1, refused
      Bytes{'Z', 'P', 'C', '1'},                       // ZPC1 (stand-in)
  };
  chain.apply(txs);
  const BlockOutcome o = chain.last_outcome();
  ASSERT_EQ(o.results.size(), txs.size());
  EXPECT_EQ(o.results[0], (TxResult{std::string(kRetiredTxMessage), 1}));
  EXPECT_EQ(o.results[1], (TxResult{std::string(kRetiredTxMessage), 1}));
  EXPECT_EQ(o.results[2], (TxResult{"", 0}));
  EXPECT_EQ(o.results[3], (TxResult{"", 0}));
  EXPECT_EQ(o.results[4], (TxResult{"", 0}));
  EXPECT_EQ(o.results[5], (TxResult{std::string(kStandInStorageObjection), 1}));
  EXPECT_EQ(o.results[6], (TxResult{std::string(kStandInProgramCallRefusal), 1}));
  EXPECT_EQ(balance_of_id(*chain.bank, to), 3'000u);
  EXPECT_NE(chain.host.lines->back().find(R"("accepted":3,)"), std::string::npos);
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_txs"), 7);
}

}  // namespace
}  // namespace pb::testing
