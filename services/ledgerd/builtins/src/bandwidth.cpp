#include "ledgerd/builtins/bandwidth.hpp"

#include <algorithm>
#include <limits>

#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

Result<uint64_t> stored_amount(const db::Statement& st, int index, const char* what) {
  return with_context(parse_amount_text(PB_TRY(st.column_text(index))), what);
}

Status upsert_relay_price(db::Connection& conn, const Key32& relay, uint64_t price) {
  auto st = PB_TRY(conn.cached(
      "INSERT INTO bandwidth_relays(relay,price) VALUES(?1,?2) ON CONFLICT(relay) DO UPDATE SET price=excluded.price"));
  PB_TRY_VOID(st.bind_blob(1, relay));
  PB_TRY_VOID(st.bind_text(2, decimal_text(price)));
  return st.run();
}

// A new channel starts with nothing redeemed and no withdrawal announced; an existing one gets only
// its escrow replaced, so its redeemed total and announcement stay.
Status write_channel_escrow(db::Connection& conn, const Hash32& id, const Key32& payer, const Key32& reader,
                            const Key32& relay, uint64_t escrow) {
  auto st =
      PB_TRY(conn.cached("INSERT INTO bandwidth_channels(id,payer,reader,relay,escrow,redeemed,unlock_at) "
                         "VALUES(?1,?2,?3,?4,?5,'0',NULL) ON CONFLICT(id) DO UPDATE SET escrow=excluded.escrow"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_blob(2, payer));
  PB_TRY_VOID(st.bind_blob(3, reader));
  PB_TRY_VOID(st.bind_blob(4, relay));
  PB_TRY_VOID(st.bind_text(5, decimal_text(escrow)));
  return st.run();
}

Status write_channel_payment(db::Connection& conn, const Hash32& id, uint64_t escrow, uint64_t redeemed) {
  auto st = PB_TRY(conn.cached("UPDATE bandwidth_channels SET escrow=?2,redeemed=?3 WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_text(2, decimal_text(escrow)));
  PB_TRY_VOID(st.bind_text(3, decimal_text(redeemed)));
  return st.run();
}

Status write_channel_unlock(db::Connection& conn, const Hash32& id, int64_t unlock_at) {
  auto st = PB_TRY(conn.cached("UPDATE bandwidth_channels SET unlock_at=?2 WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_int64(2, unlock_at));
  return st.run();
}

Status empty_channel(db::Connection& conn, const Hash32& id) {
  auto st = PB_TRY(conn.cached("UPDATE bandwidth_channels SET escrow='0',unlock_at=NULL WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  return st.run();
}

// Moves `amount` out of the program's account to `to`. The pool is written before the receiver is
// read, so a receiver that is the pool itself ends where it began. A receiver whose balance cannot
// take the amount refuses the transaction, whose savepoint then restores the pool.
ExecOutcome pay_out_of_pool(db::Connection& conn, const Key32& to, uint64_t amount) {
  if (!PB_TRY(add_to_balance(conn, bandwidth_program_id(), -static_cast<__int128>(amount))))
    return fail("bandwidth pool short");
  if (!PB_TRY(add_to_balance(conn, to, static_cast<__int128>(amount)))) return reject("recipient balance overflow");
  return {};
}

ExecOutcome set_price(ExecContext& ctx, const BandwidthInstruction::SetPrice& ins) {
  const Key32& relay = ctx.tx.account;
  PB_TRY_VOID(upsert_relay_price(ctx.connection, relay, ins.price));
  append_change_record(ctx, 'p', {ByteView(relay), ByteView(be64_bytes(ins.price))});
  return {};
}

ExecOutcome open_channel(ExecContext& ctx, const BandwidthInstruction::OpenChannel& ins) {
  const Key32& payer = ctx.tx.account;
  const Hash32 id = bandwidth_channel_id(payer, ins.reader, ins.relay);
  const std::optional<BandwidthChannel> channel = PB_TRY(load_bandwidth_channel(ctx.connection, id));
  const uint64_t before = channel ? channel->escrow : 0;
  uint64_t escrow = 0;
  if (__builtin_add_overflow(before, ins.amount, &escrow)) return reject("escrow overflow");
  if (!PB_TRY(add_to_balance(ctx.connection, payer, -static_cast<__int128>(ins.amount))))
    return reject("insufficient funds");
  if (!PB_TRY(add_to_balance(ctx.connection, bandwidth_program_id(), static_cast<__int128>(ins.amount))))
    return reject("pool overflow");
  PB_TRY_VOID(write_channel_escrow(ctx.connection, id, payer, ins.reader, ins.relay, escrow));
  append_change_record(ctx, 'f', {ByteView(id), ByteView(be64_bytes(escrow))});
  return {};
}

ExecOutcome redeem(ExecContext& ctx, const BandwidthInstruction::Redeem& ins) {
  const Key32& relay = ctx.tx.account;
  const Hash32 id = bandwidth_channel_id(ins.payer, ins.reader, relay);
  const std::optional<BandwidthChannel> channel = PB_TRY(load_bandwidth_channel(ctx.connection, id));
  if (!channel) return reject("no such channel");
  if (!verify_bandwidth_receipt(ins.reader, id, ins.amount, ins.signature))
    return reject("the receipt is not signed by the reader");
  // The most the channel has ever held; beyond the u64 range it exceeds any receipt.
  uint64_t ceiling = 0;
  if (__builtin_add_overflow(channel->escrow, channel->redeemed, &ceiling)) ceiling = kMaxU64;
  const uint64_t redeemed = std::min(ins.amount, ceiling);
  if (redeemed <= channel->redeemed) return reject("nothing new to redeem");
  const uint64_t paid = redeemed - channel->redeemed;  // at most the escrow, by the ceiling above
  PB_CHECKED_VOID(pay_out_of_pool(ctx.connection, relay, paid));
  PB_TRY_VOID(write_channel_payment(ctx.connection, id, channel->escrow - paid, redeemed));
  append_change_record(ctx, 'r', {ByteView(id), ByteView(be64_bytes(redeemed)), ByteView(be64_bytes(paid))});
  return {};
}

ExecOutcome start_withdrawal(ExecContext& ctx, const BandwidthInstruction::StartWithdrawal& ins) {
  const Hash32 id = bandwidth_channel_id(ctx.tx.account, ins.reader, ins.relay);
  if (!PB_TRY(load_bandwidth_channel(ctx.connection, id))) return reject("no such channel");
  const uint64_t unlock_at = ctx.time + CHANNEL_WITHDRAWAL_DELAY;
  PB_TRY_VOID(write_channel_unlock(ctx.connection, id, static_cast<int64_t>(unlock_at)));
  append_change_record(ctx, 's', {ByteView(id), ByteView(be64_bytes(unlock_at))});
  return {};
}

ExecOutcome withdraw(ExecContext& ctx, const BandwidthInstruction::Withdraw& ins) {
  const Key32& payer = ctx.tx.account;
  const Hash32 id = bandwidth_channel_id(payer, ins.reader, ins.relay);
  const std::optional<BandwidthChannel> channel = PB_TRY(load_bandwidth_channel(ctx.connection, id));
  if (!channel) return reject("no such channel");
  if (!channel->unlock_at) return reject("start the withdrawal first");
  // Signed comparison: the clock is far below 2^63, and a stored time is whatever was written.
  if (static_cast<int64_t>(ctx.time) < *channel->unlock_at) return reject("the withdrawal delay has not passed");
  const uint64_t amount = channel->escrow;
  PB_CHECKED_VOID(pay_out_of_pool(ctx.connection, payer, amount));
  PB_TRY_VOID(empty_channel(ctx.connection, id));
  append_change_record(ctx, 'w', {ByteView(id), ByteView(be64_bytes(amount))});
  return {};
}

}  // namespace

Result<std::optional<BandwidthChannel>> load_bandwidth_channel(db::Connection& conn, const Hash32& id) {
  auto st = PB_TRY(conn.cached("SELECT escrow,redeemed,unlock_at FROM bandwidth_channels WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  if (!PB_TRY(st.step())) return std::optional<BandwidthChannel>();
  BandwidthChannel c;
  c.escrow = PB_TRY(stored_amount(st, 0, "stored channel escrow"));
  c.redeemed = PB_TRY(stored_amount(st, 1, "stored channel redeemed total"));
  if (st.column_type(2) != SQLITE_NULL) c.unlock_at = PB_TRY(st.column_int64(2));
  return std::optional<BandwidthChannel>(c);
}

ExecOutcome execute_bandwidth_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                          uint32_t /*index*/) {
  if (!accounts.empty()) return reject("the bandwidth program takes no accounts");
  const std::optional<BandwidthInstruction> ins = decode_bandwidth_instruction(data);
  if (!ins) return reject("invalid bandwidth instruction");
  ctx.touched.push_back(bandwidth_program_id());
  struct Visitor {
    ExecContext& ctx;
    ExecOutcome operator()(const BandwidthInstruction::SetPrice& i) const { return set_price(ctx, i); }
    ExecOutcome operator()(const BandwidthInstruction::OpenChannel& i) const { return open_channel(ctx, i); }
    ExecOutcome operator()(const BandwidthInstruction::Redeem& i) const { return redeem(ctx, i); }
    ExecOutcome operator()(const BandwidthInstruction::StartWithdrawal& i) const { return start_withdrawal(ctx, i); }
    ExecOutcome operator()(const BandwidthInstruction::Withdraw& i) const { return withdraw(ctx, i); }
  };
  return std::visit(Visitor{ctx}, ins->value);
}

}  // namespace pb
