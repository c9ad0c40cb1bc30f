#include "ledgerd/builtins/token.hpp"

#include <cstring>
#include <limits>

#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

constexpr uint8_t kBalanceRecord = 'B';
constexpr uint8_t kSupplyRecord = 'S';
constexpr uint8_t kCreateRecord = 'C';
constexpr uint8_t kApprovalRecord = 'A';

// Amounts the program stored itself are read leniently; a text that does not parse means a damaged
// database.
Result<uint64_t> stored_amount(const db::Statement& st, int index, const char* what) {
  return with_context(parse_amount_text(PB_TRY(st.column_text(index))), what);
}

Status store_token_balance(ExecContext& ctx, const Hash32& token, const Key32& account, uint64_t amount) {
  if (amount == 0) {
    auto st = PB_TRY(ctx.connection.cached("DELETE FROM token_balances WHERE token=?1 AND account=?2"));
    PB_TRY_VOID(st.bind_blob(1, token));
    PB_TRY_VOID(st.bind_blob(2, account));
    PB_TRY_VOID(st.run());
  } else {
    auto st =
        PB_TRY(ctx.connection.cached("INSERT INTO token_balances(token,account,amount) VALUES(?1,?2,?3) "
                                     "ON CONFLICT(token,account) DO UPDATE SET amount=excluded.amount"));
    PB_TRY_VOID(st.bind_blob(1, token));
    PB_TRY_VOID(st.bind_blob(2, account));
    PB_TRY_VOID(st.bind_text(3, decimal_text(amount)));
    PB_TRY_VOID(st.run());
  }
  append_change_record(ctx, kBalanceRecord, {ByteView(token), ByteView(account), be64_bytes(amount)});
  return {};
}

Status store_token_supply(ExecContext& ctx, const Hash32& token, uint64_t supply, uint64_t minted) {
  auto st = PB_TRY(ctx.connection.cached("UPDATE tokens SET supply=?2,minted=?3 WHERE token=?1"));
  PB_TRY_VOID(st.bind_blob(1, token));
  PB_TRY_VOID(st.bind_text(2, decimal_text(supply)));
  PB_TRY_VOID(st.bind_text(3, decimal_text(minted)));
  PB_TRY_VOID(st.run());
  append_change_record(ctx, kSupplyRecord, {ByteView(token), be64_bytes(supply), be64_bytes(minted)});
  return {};
}

Status credit_token_balance(ExecContext& ctx, const Hash32& token, const Key32& account, uint64_t amount) {
  const uint64_t balance = PB_TRY(token_balance(ctx.connection, token, account));
  uint64_t sum = 0;
  // Balances never exceed the supply, which never exceeds a u64: only damaged data gets here.
  if (__builtin_add_overflow(balance, amount, &sum)) return fail("token balance above supply");
  return store_token_balance(ctx, token, account, sum);
}

ExecOutcome debit_token_balance(ExecContext& ctx, const Hash32& token, const Key32& account, uint64_t amount) {
  const uint64_t balance = PB_TRY(token_balance(ctx.connection, token, account));
  if (balance < amount) return reject("insufficient token balance");
  PB_TRY_VOID(store_token_balance(ctx, token, account, balance - amount));
  return {};
}

// The credit reads the recipient only after the debit is stored, so a transfer to oneself ends
// where it began (and still writes both records).
ExecOutcome transfer_token_balance(ExecContext& ctx, const Hash32& token, const Key32& from, const Key32& to,
                                   uint64_t amount) {
  PB_CHECKED_VOID(debit_token_balance(ctx, token, from, amount));
  PB_TRY_VOID(credit_token_balance(ctx, token, to, amount));
  return {};
}

Status delete_token_approval(db::Connection& conn, const Hash32& token, const Key32& owner, const Key32& spender) {
  auto st = PB_TRY(conn.cached("DELETE FROM token_approvals WHERE token=?1 AND owner=?2 AND spender=?3"));
  PB_TRY_VOID(st.bind_blob(1, token));
  PB_TRY_VOID(st.bind_blob(2, owner));
  PB_TRY_VOID(st.bind_blob(3, spender));
  return st.run();
}

void approval_record(ExecContext& ctx, const Hash32& token, const Key32& owner, const Key32& spender, uint64_t amount,
                     uint64_t expiry) {
  append_change_record(ctx, kApprovalRecord,
                       {ByteView(token), ByteView(owner), ByteView(spender), be64_bytes(amount), be64_bytes(expiry)});
}

ExecOutcome create(ExecContext& ctx, const TokenInstruction::Create& c, uint32_t index) {
  const Key32& sender = ctx.tx.account;
  const Hash32 id = token_id(ctx.tx_hash, index);
  const auto paid = PB_TRY(add_to_balance(ctx.connection, sender, -static_cast<__int128>(TOKEN_CREATION_FEE)));
  if (!paid) return reject("cannot pay the token creation fee");
  // Taken off the chain's supply by the applier only when the whole transaction succeeds.
  if (__builtin_add_overflow(ctx.burn, TOKEN_CREATION_FEE, &ctx.burn)) return fail("burn overflow");
  auto st =
      PB_TRY(ctx.connection.cached("INSERT INTO tokens(token,issuer,decimals,max_supply,supply,minted,symbol,name) "
                                   "VALUES(?1,?2,?3,?4,'0','0',?5,?6)"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_blob(2, sender));
  PB_TRY_VOID(st.bind_int64(3, c.decimals));
  PB_TRY_VOID(st.bind_text(4, decimal_text(c.max_supply)));
  PB_TRY_VOID(st.bind_blob(5, as_bytes(c.symbol)));
  PB_TRY_VOID(st.bind_blob(6, as_bytes(c.name)));
  PB_TRY_VOID(st.run());
  const uint8_t decimals[1] = {c.decimals};
  append_change_record(ctx, kCreateRecord,
                       {ByteView(id), ByteView(sender), ByteView(decimals), be64_bytes(c.max_supply)});
  return {};
}

ExecOutcome mint(ExecContext& ctx, const TokenInstruction::Mint& m) {
  const auto token = PB_TRY(load_token(ctx.connection, m.token));
  if (!token) return reject("unknown token");
  if (ctx.tx.account != token->issuer) return reject("only the issuer mints");
  uint64_t minted = 0;
  if (__builtin_add_overflow(token->minted, m.amount, &minted) || minted > token->max_supply) {
    return reject("over the maximum supply");
  }
  uint64_t supply = 0;
  // The supply never exceeds what was minted: only damaged data overflows here.
  if (__builtin_add_overflow(token->supply, m.amount, &supply)) return fail("token supply above minted");
  PB_TRY_VOID(store_token_supply(ctx, m.token, supply, minted));
  PB_TRY_VOID(credit_token_balance(ctx, m.token, m.to, m.amount));
  return {};
}

ExecOutcome transfer(ExecContext& ctx, const TokenInstruction::Transfer& t) {
  if (!PB_TRY(load_token(ctx.connection, t.token))) return reject("unknown token");
  return transfer_token_balance(ctx, t.token, ctx.tx.account, t.to, t.amount);
}

ExecOutcome burn(ExecContext& ctx, const TokenInstruction::Burn& b) {
  const auto token = PB_TRY(load_token(ctx.connection, b.token));
  if (!token) return reject("unknown token");
  PB_CHECKED_VOID(debit_token_balance(ctx, b.token, ctx.tx.account, b.amount));
  // The sender's balance covered the amount and balances sum to the supply.
  if (token->supply < b.amount) return fail("token supply below a balance");
  PB_TRY_VOID(store_token_supply(ctx, b.token, token->supply - b.amount, token->minted));
  return {};
}

ExecOutcome approve(ExecContext& ctx, const TokenInstruction::Approve& a) {
  const Key32& owner = ctx.tx.account;
  if (!PB_TRY(load_token(ctx.connection, a.token))) return reject("unknown token");
  if (a.spender == owner) return reject("an account cannot approve itself");
  if (a.amount == 0) {
    PB_TRY_VOID(delete_token_approval(ctx.connection, a.token, owner, a.spender));
  } else {
    // time < expiry <= time + APPROVAL_MAX_PERIOD, written so that nothing can overflow.
    if (a.expiry <= ctx.time || a.expiry - ctx.time > APPROVAL_MAX_PERIOD) {
      return reject("an approval must expire within the allowed period");
    }
    auto st = PB_TRY(
        ctx.connection.cached("INSERT INTO token_approvals(token,owner,spender,amount,expiry) VALUES(?1,?2,?3,?4,?5) "
                              "ON CONFLICT(token,owner,spender) DO UPDATE SET amount=excluded.amount,"
                              "expiry=excluded.expiry"));
    PB_TRY_VOID(st.bind_blob(1, a.token));
    PB_TRY_VOID(st.bind_blob(2, owner));
    PB_TRY_VOID(st.bind_blob(3, a.spender));
    PB_TRY_VOID(st.bind_text(4, decimal_text(a.amount)));
    PB_TRY_VOID(st.bind_int64(5, static_cast<int64_t>(a.expiry)));  // below time + one year: fits
    PB_TRY_VOID(st.run());
  }
  approval_record(ctx, a.token, owner, a.spender, a.amount, a.expiry);
  return {};
}

ExecOutcome transfer_from(ExecContext& ctx, const TokenInstruction::TransferFrom& t) {
  const Key32& spender = ctx.tx.account;
  // No approval can exist for an unknown token, so the token row is not read.
  const auto approval = PB_TRY(load_token_approval(ctx.connection, t.token, t.owner, spender));
  if (!approval) return reject("no approval");
  if (ctx.time > approval->expiry) return reject("approval expired");
  if (approval->amount < t.amount) return reject("over the approved amount");
  const uint64_t remaining = approval->amount - t.amount;
  if (remaining == 0) {
    PB_TRY_VOID(delete_token_approval(ctx.connection, t.token, t.owner, spender));
  } else {
    auto st = PB_TRY(
        ctx.connection.cached("UPDATE token_approvals SET amount=?4 WHERE token=?1 AND owner=?2 AND spender=?3"));
    PB_TRY_VOID(st.bind_blob(1, t.token));
    PB_TRY_VOID(st.bind_blob(2, t.owner));
    PB_TRY_VOID(st.bind_blob(3, spender));
    PB_TRY_VOID(st.bind_text(4, decimal_text(remaining)));
    PB_TRY_VOID(st.run());
  }
  approval_record(ctx, t.token, t.owner, spender, remaining, approval->expiry);
  return transfer_token_balance(ctx, t.token, t.owner, t.to, t.amount);
}

}  // namespace

Result<std::optional<TokenRow>> load_token(db::Connection& conn, const Hash32& token) {
  auto st = PB_TRY(conn.cached("SELECT issuer,max_supply,supply,minted FROM tokens WHERE token=?1"));
  PB_TRY_VOID(st.bind_blob(1, token));
  if (!PB_TRY(st.step())) return std::optional<TokenRow>();
  TokenRow row;
  const ByteView issuer = PB_TRY(st.column_blob(0));
  if (issuer.size() != row.issuer.size()) return fail("stored issuer");
  std::memcpy(row.issuer.data(), issuer.data(), issuer.size());
  row.max_supply = PB_TRY(stored_amount(st, 1, "stored max supply"));
  row.supply = PB_TRY(stored_amount(st, 2, "stored supply"));
  row.minted = PB_TRY(stored_amount(st, 3, "stored minted total"));
  return std::optional<TokenRow>(row);
}

Result<uint64_t> token_balance(db::Connection& conn, const Hash32& token, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT amount FROM token_balances WHERE token=?1 AND account=?2"));
  PB_TRY_VOID(st.bind_blob(1, token));
  PB_TRY_VOID(st.bind_blob(2, account));
  if (!PB_TRY(st.step())) return uint64_t{0};
  return stored_amount(st, 0, "stored token balance");
}

Result<std::optional<TokenApproval>> load_token_approval(db::Connection& conn, const Hash32& token, const Key32& owner,
                                                         const Key32& spender) {
  auto st = PB_TRY(conn.cached("SELECT amount,expiry FROM token_approvals WHERE token=?1 AND owner=?2 AND spender=?3"));
  PB_TRY_VOID(st.bind_blob(1, token));
  PB_TRY_VOID(st.bind_blob(2, owner));
  PB_TRY_VOID(st.bind_blob(3, spender));
  if (!PB_TRY(st.step())) return std::optional<TokenApproval>();
  TokenApproval a;
  a.amount = PB_TRY(stored_amount(st, 0, "stored approval amount"));
  const int64_t expiry = PB_TRY(st.column_int64(1));
  if (expiry < 0) return fail("stored approval expiry");
  a.expiry = static_cast<uint64_t>(expiry);
  return std::optional<TokenApproval>(a);
}

ExecOutcome execute_token_instruction(ExecContext& ctx, std::span<const CallAccount>, ByteView data, uint32_t index) {
  const std::optional<TokenInstruction> ins = decode_token_instruction(data);
  if (!ins) return reject("invalid token instruction");
  struct Visitor {
    ExecContext& ctx;
    uint32_t index;
    ExecOutcome operator()(const TokenInstruction::Create& c) const { return create(ctx, c, index); }
    ExecOutcome operator()(const TokenInstruction::Mint& m) const { return mint(ctx, m); }
    ExecOutcome operator()(const TokenInstruction::Transfer& t) const { return transfer(ctx, t); }
    ExecOutcome operator()(const TokenInstruction::Burn& b) const { return burn(ctx, b); }
    ExecOutcome operator()(const TokenInstruction::Approve& a) const { return approve(ctx, a); }
    ExecOutcome operator()(const TokenInstruction::TransferFrom& t) const { return transfer_from(ctx, t); }
  };
  return std::visit(Visitor{ctx, index}, ins->value);
}

}  // namespace pb
