// Fixed application hashes of busy blocks: many v1 transfers paying fees with a leader share, a
// Solana transfer, refused and failed transfers, and the proposer's payout account both as a
// bystander that receives transfers and as a payer of its own. The hashes were computed by the
// straightforward per-transaction execution (every fee share loaded and stored as it is earned);
// any faster execution of a block must give the same bytes.

#include <gtest/gtest.h>

#include "chain_helpers.hpp"

namespace pb::testing {
namespace {

// A v1 transaction of the key with seed `seed` with the given actions.
Bytes v1_actions(uint8_t seed, uint64_t sequence, std::vector<V1Action> actions) {
  const SigningKey k = signer_of(seed);
  V1Transaction tx;
  tx.network = kBankNetwork;
  tx.account = k.public_key();
  tx.sequence = sequence;
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 1'000;
  tx.actions = std::move(actions);
  tx.signatures = {Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}}};
  return v1_samples::encode_signed(tx);
}

struct BusyChainCase {
  const char* name;
  bool payout_pays;  // the payout account is the funded signer Q rather than a bystander
  const char* hash1;
  const char* hash2;
  const char* hash3;
  uint64_t payout_balance;
  const char* supply;
  const char* burned;
};

TEST(BlockHashVectors, BusyBlocksKeepTheirApplicationHashes) {
  const Key32 q = signer_of(3).public_key();
  const BusyChainCase cases[] = {
      {"payout bystander", false, "634bd1ad5ca51db6cd2c0de97db4f8ac87c1887b45c0c50e914bb534185a7f22",
       "07bb1fa9e21ffb1b3f4538c2f0e6f25f984055c95a9863aa85147c402b6ed564",
       "abaa08587966289c00389af50c13a9b5da34824fdc608fc44c58ca8949422810", 25'523, "1000010974500", "25500"},
      {"payout pays", true, "ee7a803a15302dd442a62f22f1687b440f04cc25c79bba90f95f23ab08ea20ae",
       "391502ed0e170c8483d9420fe62f5fb19806aaf87119e8d8beeb00b444249dc9",
       "86d073f27c0013824b08cf9ec7b16ba710f0be9cc672f4bf5a48ded1dcbd4d65", 1'008'598, "1000010974500", "25500"},
  };
  for (const BusyChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Key32 payout = c.payout_pays ? q : kPayout;
    Chain chain(open_bank(":memory:",
                          BankOptions{.state_commitment = true, .extra_accounts = {{q, 1'000'000}}, .payout = payout}));
    std::vector<Bytes> txs;
    for (uint64_t i = 0; i < 30; ++i) {
      txs.push_back(v1_transfer(1, signer_of(2).public_key(), 100 + i, i));
      txs.push_back(v1_transfer(2, q, 7, i));
      txs.push_back(v1_transfer(3, seed_key(static_cast<uint8_t>(0x60 + i % 5)), 3, i));
    }
    txs.push_back(v1_transfer(1, kPayout, 11, 30));
    txs.push_back(v1_transfer(1, kPayout, 11, 0));           // a sequence already used: refused
    txs.push_back(v1_transfer(2, kPayout, 10'000'000, 30));  // more than the balance: fails in its block
    txs.push_back(v1_transfer(3, q, 5, 30));                 // to itself
    chain.apply(txs);
    const BlockOutcome first = chain.last_outcome();
    size_t accepted = 0;
    for (const TxResult& r : first.results) accepted += r.code == 0 ? 1 : 0;
    EXPECT_EQ(accepted, 92u);

    chain.apply({sol1(2, q, chain.hashes[1], 40), v1_transfer(3, kPayout, 9, 31), v1_transfer(1, q, 1, 31),
                 sol1(3, signer_of(1).public_key(), chain.hashes[1], 60)});
    const BlockOutcome second = chain.last_outcome();
    for (const TxResult& r : second.results) EXPECT_EQ(r.code, 0u) << r.log;

    // Transfers around a program call and a transaction with an action other than a transfer, whose
    // handle fee check reads its payer's balance (the payout account's, in the second case).
    const Key32 a = signer_of(1).public_key(), s = signer_of(2).public_key();
    chain.apply({v1_transfer(1, s, 5, 32),
                 v1_actions(3, 32, {V1Action{V1Action::Transfer{a, 2}}, V1Action{V1Action::Handle{to_bytes("payee")}}}),
                 v1_transfer(2, a, 4, 31), Bytes{'Z', 'P', 'C', '1', 0}, v1_transfer(1, kPayout, 3, 33),
                 v1_transfer(2, q, 6, 32)});
    const BlockOutcome third = chain.last_outcome();
    EXPECT_EQ(third.results[1].log, "action 1: cannot pay the handle fee");
    const SupplyTotals totals = *load_supply(chain.bank->write_conn);
    EXPECT_EQ(to_hex(first.app_hash), c.hash1);
    EXPECT_EQ(to_hex(second.app_hash), c.hash2);
    EXPECT_EQ(to_hex(third.app_hash), c.hash3);
    EXPECT_EQ(balance_of_id(*chain.bank, payout), c.payout_balance);
    EXPECT_EQ(decimal_text(totals.supply), c.supply);
    EXPECT_EQ(decimal_text(totals.burned), c.burned);
  }
}

}  // namespace
}  // namespace pb::testing
