/*
 * Checks and applies Solana transfers against the ledger's accounts, and keeps the two tables the
 * check reads: recent block hashes and processed signatures. Applying repeats the check, then
 * records the signature, charges the fee, moves the amount, splits the fee and feeds the outcome
 * to the effects hash. The block's own hash is recorded only after its transactions have run, so a
 * transfer has to name an earlier block. A refusal is a result with code 1, while a database error
 * refuses the whole block.
 */
#include "ledgerd/bank/solana_transfer.hpp"

#include <limits>

#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/engine/fees.hpp"

namespace pb {

namespace {

constexpr size_t kPrefixBytes = 4;  // "SOL1"

// SQLite integers are signed 64-bit: a larger height would be stored as a negative number and
// pruned as if it were old.
Result<int64_t> signed_height(uint64_t height) {
  if (height > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fail("out of range integral type conversion attempted");
  return static_cast<int64_t>(height);
}

Result<uint64_t> balance_or_zero(db::Connection& conn, const Key32& id) {
  const std::optional<AccountState> account = PB_TRY(load_account(conn, id));
  return account ? account->balance : 0;
}

}  // namespace

Status record_recent_block(db::Connection& conn, uint64_t height, const Hash32& block_hash) {
  const int64_t h = PB_TRY(signed_height(height));
  {
    auto st = PB_TRY(conn.cached("INSERT OR REPLACE INTO recent_blocks(height,hash) VALUES(?1,?2)"));
    PB_TRY_VOID(st.bind_int64(1, h));
    PB_TRY_VOID(st.bind_blob(2, block_hash));
    PB_TRY_VOID(st.run());
  }
  // Negative below height 150: nothing is old enough to go yet.
  const int64_t limit = h - RECENT_BLOCKS_KEPT;
  // Both tables share one limit. A signature's height is above that of the block hash it named, so
  // the hash is gone by the time the signature is forgotten, and a repeat is still refused. With
  // 150 kept, height 200 deletes rows below 50.
  for (const std::string_view sql : {std::string_view("DELETE FROM recent_blocks WHERE height<?1"),
                                     std::string_view("DELETE FROM solana_signatures WHERE height<?1")}) {
    auto st = PB_TRY(conn.cached(sql));
    PB_TRY_VOID(st.bind_int64(1, limit));
    PB_TRY_VOID(st.run());
  }
  return {};
}

Checked<SolanaTransferTx> check_solana_transfer(db::Connection& conn, ByteView tx) {
  if (tx.size() < kPrefixBytes) return reject("not a supported Solana transfer");
  return check_solana_transfer(conn, parse_solana_transfer(tx.subspan(kPrefixBytes)));
}

// Writes nothing. The amount is not compared with the balance here, because a transfer that can
// pay only its fee is still charged.
Checked<SolanaTransferTx> check_solana_transfer(db::Connection& conn,
                                                const std::expected<SolanaTransferTx, SolanaTransferError>& parsed) {
  if (!parsed) return reject("not a supported Solana transfer");
  {
    auto st = PB_TRY(conn.cached("SELECT height FROM recent_blocks WHERE hash=?1"));
    PB_TRY_VOID(st.bind_blob(1, parsed->recent_blockhash));
    if (!PB_TRY(st.step())) return reject("blockhash not found or too old");
  }
  {
    auto st = PB_TRY(conn.cached("SELECT height FROM solana_signatures WHERE signature=?1"));
    PB_TRY_VOID(st.bind_blob(1, parsed->signature));
    if (PB_TRY(st.step())) return reject("signature already processed");
  }
  const uint64_t balance = PB_TRY(balance_or_zero(conn, parsed->from));
  const uint64_t fee = PB_TRY(load_fee_per_signature(conn));
  if (balance < fee) return reject("fee payer cannot pay the fee");
  return std::expected<SolanaTransferTx, Rejected>(*parsed);
}

Result<TxResult> apply_solana_transfer(db::Connection& conn, ByteView tx, uint64_t height,
                                       const std::optional<Key32>& payout, SupplyTotals& totals,
                                       EffectsHasher& hasher) {
  auto checked = PB_TRY(check_solana_transfer(conn, tx));
  if (!checked) return TxResult{std::move(checked.error().message), 1};
  const SolanaTransferTx& t = *checked;

  {
    // Stored before the outcome is known, so a transfer that fails below cannot be charged twice,
    // even by a second copy in the same block.
    auto st = PB_TRY(conn.cached("INSERT INTO solana_signatures(signature,height) VALUES(?1,?2)"));
    PB_TRY_VOID(st.bind_blob(1, t.signature));
    PB_TRY_VOID(st.bind_int64(2, PB_TRY(signed_height(height))));
    PB_TRY_VOID(st.run());
  }
  // With a fee of 0 the check passes a payer that has no account; it pays as an empty account
  // (balance 0, nonce 0) rather than failing the block. The (0, 0) row it leaves is invisible to
  // the account tree.
  const AccountState payer = PB_TRY(load_account(conn, t.from)).value_or(AccountState{});
  const uint64_t fee = PB_TRY(load_fee_per_signature(conn));
  PB_CHECK(payer.balance >= fee, "the Solana check passed a payer that cannot pay the fee");
  const uint64_t after_fee = payer.balance - fee;

  TxResult result;
  // The general path would store the debit, then overwrite it with the balance loaded earlier plus
  // the amount: 100 with fee 10 and amount 50 would end at 150 instead of 90.
  if (t.to == t.from) {
    PB_TRY_VOID(store_account(conn, t.from, after_fee, payer.nonce));
  } else if (after_fee < t.lamports) {
    PB_TRY_VOID(store_account(conn, t.from, after_fee, payer.nonce));
    result = TxResult{"insufficient funds", 1};
  } else {
    const AccountState recipient = PB_TRY(load_account(conn, t.to)).value_or(AccountState{});
    // Compared by subtraction because the sum itself would wrap.
    if (recipient.balance > std::numeric_limits<uint64_t>::max() - t.lamports) {
      PB_TRY_VOID(store_account(conn, t.from, after_fee, payer.nonce));
      result = TxResult{"recipient balance overflow", 1};
    } else {
      PB_TRY_VOID(store_account(conn, t.from, after_fee - t.lamports, payer.nonce));
      PB_TRY_VOID(store_account(conn, t.to, recipient.balance + t.lamports, recipient.nonce));
    }
  }
  // Must follow the stores above: they write balances computed from earlier reads and would erase
  // a share credited to the payer or recipient.
  PB_TRY_VOID(distribute_fee(conn, fee, payout, totals, hasher));

  // Read after the fee split, so a payout account that is the payer or the recipient shows its
  // share.
  const uint64_t from_balance = PB_TRY(balance_or_zero(conn, t.from));
  const uint64_t to_balance = PB_TRY(balance_or_zero(conn, t.to));
  hasher.feed_u8('S')
      .feed(t.signature)
      .feed_be32(result.code)
      .feed(t.from)
      .feed_be64(from_balance)
      .feed(t.to)
      .feed_be64(to_balance);
  return result;
}

}  // namespace pb
