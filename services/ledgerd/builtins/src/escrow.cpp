#include "ledgerd/builtins/escrow.hpp"

#include <cstring>

#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

Result<Key32> stored_party(const db::Statement& st, int index, const char* what) {
  const ByteView b = PB_TRY(st.column_blob(index));
  if (b.size() != 32) return fail(what);
  Key32 k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

Status insert_escrow(db::Connection& conn, const Hash32& id, const Key32& buyer, const EscrowInstruction::Open& ins,
                     int64_t deadline, int64_t opened) {
  auto st =
      PB_TRY(conn.cached("INSERT INTO escrows(id,buyer,merchant,app,amount,deadline,state,opened,settled) "
                         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,NULL)"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_blob(2, buyer));
  PB_TRY_VOID(st.bind_blob(3, ins.merchant));
  PB_TRY_VOID(st.bind_blob(4, ins.app));
  PB_TRY_VOID(st.bind_text(5, decimal_text(ins.amount)));
  PB_TRY_VOID(st.bind_int64(6, deadline));
  PB_TRY_VOID(st.bind_int64(7, static_cast<int64_t>(EscrowState::Open)));
  PB_TRY_VOID(st.bind_int64(8, opened));
  return st.run();
}

Status mark_settled(db::Connection& conn, const Hash32& id, EscrowState state, int64_t settled) {
  auto st = PB_TRY(conn.cached("UPDATE escrows SET state=?2,settled=?3 WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.bind_int64(2, static_cast<int64_t>(state)));
  PB_TRY_VOID(st.bind_int64(3, settled));
  return st.run();
}

// Moves `amount` out of the program's account to `to`. The pool is written before the receiver is
// read, so a receiver that is the pool itself (a merchant named as the program's own id) ends
// where it began instead of being credited on a stale balance. A receiver whose balance cannot
// take the amount refuses the transaction, whose savepoint then restores the pool.
ExecOutcome pay_out_of_pool(db::Connection& conn, const Key32& to, uint64_t amount) {
  if (!PB_TRY(add_to_balance(conn, escrow_program_id(), -static_cast<__int128>(amount))))
    return fail("escrow pool short");
  if (!PB_TRY(add_to_balance(conn, to, static_cast<__int128>(amount)))) return reject("recipient balance overflow");
  return {};
}

// The open escrow under `id`, or the rejection that fits.
Checked<Escrow> load_open_escrow(db::Connection& conn, const Hash32& id) {
  std::optional<Escrow> e = PB_TRY(load_escrow(conn, id));
  if (!e) return reject("no such escrow");
  if (e->state != static_cast<int64_t>(EscrowState::Open)) return reject("the escrow is already settled");
  return std::expected<Escrow, Rejected>(*e);
}

// Release and refund differ in who may decide, who is paid and what is recorded.
struct Decision {
  EscrowState state;
  uint8_t record;
  const char* refused;
};

ExecOutcome decide(ExecContext& ctx, const Hash32& id, const Decision& d) {
  const Escrow e = PB_CHECKED(load_open_escrow(ctx.connection, id));
  const Key32& sender = ctx.tx.account;
  const bool release = d.state == EscrowState::Released;
  const Key32& allowed = release ? e.buyer : e.merchant;
  if (sender != allowed && sender != e.app) return reject(d.refused);
  const Key32& to = release ? e.merchant : e.buyer;
  PB_CHECKED_VOID(pay_out_of_pool(ctx.connection, to, e.amount));
  PB_TRY_VOID(mark_settled(ctx.connection, id, d.state, static_cast<int64_t>(ctx.time)));
  ctx.touched.push_back(to);
  append_change_record(ctx, 'E', {ByteView(&d.record, 1), ByteView(id), ByteView(to), ByteView(be64_bytes(e.amount))});
  return {};
}

ExecOutcome open_escrow(ExecContext& ctx, const EscrowInstruction::Open& ins) {
  const Key32& buyer = ctx.tx.account;
  if (ins.amount == 0) return reject("an escrow holds a positive amount");
  if (ins.timeout < ESCROW_MIN_TIMEOUT || ins.timeout > ESCROW_MAX_TIMEOUT)
    return reject("the timeout is out of range");
  if (ins.merchant == buyer) return reject("the buyer can't be the merchant");
  const Hash32 id = escrow_id(buyer, ins.order);
  if (PB_TRY(load_escrow(ctx.connection, id))) return reject("an escrow for this order exists");
  if (!PB_TRY(add_to_balance(ctx.connection, buyer, -static_cast<__int128>(ins.amount))))
    return reject("insufficient funds");
  if (!PB_TRY(add_to_balance(ctx.connection, escrow_program_id(), static_cast<__int128>(ins.amount))))
    return reject("pool overflow");
  const uint64_t deadline = ctx.time + ins.timeout;
  PB_TRY_VOID(
      insert_escrow(ctx.connection, id, buyer, ins, static_cast<int64_t>(deadline), static_cast<int64_t>(ctx.time)));
  ctx.touched.push_back(ins.merchant);
  ctx.touched.push_back(ins.app);
  const uint8_t sub = 'o';
  append_change_record(ctx, 'E',
                       {ByteView(&sub, 1), ByteView(id), ByteView(ins.merchant), ByteView(ins.app),
                        ByteView(be64_bytes(ins.amount)), ByteView(be64_bytes(deadline))});
  return {};
}

ExecOutcome settle(ExecContext& ctx, const Hash32& id) {
  const std::optional<Escrow> e = PB_TRY(load_escrow(ctx.connection, id));
  if (!e) return reject("no such escrow");
  // A settled escrow skips the deadline test, so it hears that it is settled, whatever the time.
  if (e->state == static_cast<int64_t>(EscrowState::Open) && static_cast<int64_t>(ctx.time) <= e->deadline)
    return reject("the escrow's deadline has not passed");
  return settle_expired_escrow(ctx, id);
}

}  // namespace

Result<std::optional<Escrow>> load_escrow(db::Connection& conn, const Hash32& id) {
  auto st = PB_TRY(conn.cached("SELECT buyer,merchant,app,amount,deadline,state FROM escrows WHERE id=?1"));
  PB_TRY_VOID(st.bind_blob(1, id));
  if (!PB_TRY(st.step())) return std::optional<Escrow>();
  Escrow e;
  e.buyer = PB_TRY(stored_party(st, 0, "stored buyer"));
  e.merchant = PB_TRY(stored_party(st, 1, "stored merchant"));
  e.app = PB_TRY(stored_party(st, 2, "stored app"));
  e.amount = PB_TRY(with_context(parse_amount_text(PB_TRY(st.column_text(3))), "stored escrow amount"));
  e.deadline = PB_TRY(st.column_int64(4));
  e.state = PB_TRY(st.column_int64(5));
  return std::optional<Escrow>(e);
}

ExecOutcome settle_expired_escrow(ExecContext& ctx, const Hash32& id) {
  const Escrow e = PB_CHECKED(load_open_escrow(ctx.connection, id));
  PB_CHECKED_VOID(pay_out_of_pool(ctx.connection, e.buyer, e.amount));
  PB_TRY_VOID(mark_settled(ctx.connection, id, EscrowState::Expired, static_cast<int64_t>(ctx.time)));
  ctx.touched.push_back(e.buyer);
  const uint8_t sub = 'x';
  append_change_record(ctx, 'E', {ByteView(&sub, 1), ByteView(id), ByteView(e.buyer), ByteView(be64_bytes(e.amount))});
  return {};
}

ExecOutcome execute_escrow_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                       uint32_t /*index*/) {
  if (!accounts.empty()) return reject("the escrow program takes no accounts");
  const V1Decoded<EscrowInstruction> ins = decode_escrow_instruction(data);
  if (!ins) return reject("invalid escrow instruction");
  ctx.touched.push_back(escrow_program_id());
  struct Visitor {
    ExecContext& ctx;
    ExecOutcome operator()(const EscrowInstruction::Open& i) const { return open_escrow(ctx, i); }
    ExecOutcome operator()(const EscrowInstruction::Release& i) const {
      return decide(ctx, i.escrow, {EscrowState::Released, 'r', "only the buyer or the app can release the escrow"});
    }
    ExecOutcome operator()(const EscrowInstruction::Refund& i) const {
      return decide(ctx, i.escrow, {EscrowState::Refunded, 'f', "only the merchant or the app can refund the escrow"});
    }
    ExecOutcome operator()(const EscrowInstruction::Settle& i) const { return settle(ctx, i.escrow); }
  };
  return std::visit(Visitor{ctx}, ins->value);
}

}  // namespace pb
