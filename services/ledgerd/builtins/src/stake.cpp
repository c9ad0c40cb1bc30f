#include "ledgerd/builtins/stake.hpp"

#include "common/utf8.hpp"
#include "formats/builtins.hpp"
#include "ledgerd/state/stake_registry.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

// Every stake record is the tag "S", a one-letter kind and the fields.
constexpr uint8_t kStakeRecord = 'S';

void stake_record(ExecContext& ctx, char kind, std::initializer_list<ByteView> fields) {
  ctx.change_log.push_back(kStakeRecord);
  ctx.change_log.push_back(static_cast<uint8_t>(kind));
  for (ByteView f : fields) ctx.change_log.insert(ctx.change_log.end(), f.begin(), f.end());
}

Checked<StakeCandidate> registered(db::Connection& conn, const Key32& operator_id) {
  auto c = PB_TRY(load_stake_candidate(conn, operator_id));
  if (!c) return reject("not a registered candidate");
  return std::expected<StakeCandidate, Rejected>(std::move(*c));
}

ExecOutcome candidate(ExecContext& ctx, const StakeInstruction::Candidate& in) {
  const Key32& sender = ctx.tx.account;
  const std::string_view address(reinterpret_cast<const char*>(in.address.data()), in.address.size());
  if (address.empty() || !is_valid_utf8(address)) return reject("the address is empty or not text");
  const auto known = PB_TRY(load_stake_candidate(ctx.connection, sender));
  if (!known) {
    if (PB_TRY(candidate_with_voting_key(ctx.connection, in.voting_key))) {
      return reject("the voting key belongs to another candidate");
    }
    const int64_t node = PB_TRY(next_stake_node_id(ctx.connection));
    if (node >= 65'536) return reject("no node ids left");
    StakeCandidate c;
    c.operator_id = sender;
    c.node = static_cast<uint16_t>(node);
    c.voting_key = in.voting_key;
    c.payout = in.payout;
    c.address = in.address;
    PB_TRY_VOID(insert_stake_candidate(ctx.connection, c));
    stake_record(ctx, 'r', {ByteView(sender), be16_bytes(c.node), ByteView(in.voting_key), ByteView(in.payout)});
    return {};
  }
  // An operator updating its own entry may take any voting key; node, approval and funds stay.
  auto st =
      PB_TRY(ctx.connection.cached("UPDATE stake_candidates SET voting_key=?2,payout=?3,address=?4 WHERE operator=?1"));
  PB_TRY_VOID(st.bind_blob(1, sender));
  PB_TRY_VOID(st.bind_blob(2, in.voting_key));
  PB_TRY_VOID(st.bind_blob(3, in.payout));
  PB_TRY_VOID(st.bind_blob(4, in.address));
  PB_TRY_VOID(st.run());
  stake_record(ctx, 'u', {ByteView(sender), be16_bytes(known->node), ByteView(in.voting_key), ByteView(in.payout)});
  return {};
}

ExecOutcome bond(ExecContext& ctx, const StakeInstruction::Bond& in) {
  const Key32& sender = ctx.tx.account;
  const StakeCandidate c = PB_CHECKED(registered(ctx.connection, sender));
  if (in.amount == 0) return reject("a bond is a positive amount");
  // The cap is tested against the room left under it before any sum is formed. Forming the sum
  // first would make an amount near 2^64 an overflow, which can only be an internal error: every
  // voter would then refuse the block, and again after every restart, so any candidate could halt
  // the chain. Where nothing overflows the two tests agree.
  if (c.bonded > SEAT_BOND || in.amount > SEAT_BOND - c.bonded) {
    return reject("a candidate bonds at most the seat bond (equal seat weights)");
  }
  const uint64_t total = c.bonded + in.amount;
  if (!PB_TRY(add_to_balance(ctx.connection, sender, -static_cast<__int128>(in.amount)))) {
    return reject("insufficient funds");
  }
  // A pool account that cannot take the amount (coins sent to it in transfers) refuses this bond
  // alone; an internal error here would let any candidate halt the chain.
  if (!PB_TRY(add_to_balance(ctx.connection, stake_program_id(), in.amount))) return reject("pool overflow");
  auto st = PB_TRY(ctx.connection.cached("UPDATE stake_candidates SET bonded=?2 WHERE operator=?1"));
  PB_TRY_VOID(st.bind_blob(1, sender));
  PB_TRY_VOID(st.bind_text(2, decimal_text(total)));
  PB_TRY_VOID(st.run());
  stake_record(ctx, 'b', {ByteView(sender), be64_bytes(in.amount)});
  return {};
}

ExecOutcome unbond(ExecContext& ctx, const StakeInstruction::Unbond& in) {
  const Key32& sender = ctx.tx.account;
  const StakeCandidate c = PB_CHECKED(registered(ctx.connection, sender));
  if (in.amount == 0 || in.amount > c.bonded) return reject("unbond a positive amount of the bond");
  uint64_t pending = 0;
  if (__builtin_add_overflow(c.unbonding, in.amount, &pending)) return fail("unbonding overflow");
  uint64_t ready = 0;
  if (__builtin_add_overflow(ctx.time, UNBONDING_DELAY, &ready)) return fail("unbonding time overflow");
  // Every Unbond restarts the delay for the whole sum, amounts unbonded earlier included.
  auto st =
      PB_TRY(ctx.connection.cached("UPDATE stake_candidates SET bonded=?2,unbonding=?3,ready_at=?4 WHERE operator=?1"));
  PB_TRY_VOID(st.bind_blob(1, sender));
  PB_TRY_VOID(st.bind_text(2, decimal_text(c.bonded - in.amount)));
  PB_TRY_VOID(st.bind_text(3, decimal_text(pending)));
  PB_TRY_VOID(st.bind_int64(4, static_cast<int64_t>(ready)));
  PB_TRY_VOID(st.run());
  stake_record(ctx, 'd', {ByteView(sender), be64_bytes(in.amount), be64_bytes(ready)});
  return {};
}

ExecOutcome claim(ExecContext& ctx) {
  const Key32& sender = ctx.tx.account;
  const StakeCandidate c = PB_CHECKED(registered(ctx.connection, sender));
  if (c.unbonding == 0) return reject("nothing is unbonding");
  if (ctx.time < c.ready_at) return reject("the unbonding delay has not passed");
  if (!PB_TRY(add_to_balance(ctx.connection, stake_program_id(), -static_cast<__int128>(c.unbonding)))) {
    return reject("the stake pool cannot pay this unbonding");
  }
  if (!PB_TRY(add_to_balance(ctx.connection, sender, c.unbonding))) return reject("recipient balance overflow");
  auto st = PB_TRY(ctx.connection.cached("UPDATE stake_candidates SET unbonding='0',ready_at=0 WHERE operator=?1"));
  PB_TRY_VOID(st.bind_blob(1, sender));
  PB_TRY_VOID(st.run());
  stake_record(ctx, 'w', {ByteView(sender), be64_bytes(c.unbonding)});
  return {};
}

ExecOutcome set_approval(ExecContext& ctx, const Key32& operator_id, bool approve) {
  // The approver test comes first, so a stranger learns nothing about who is registered.
  if (!PB_TRY(stake_approver_exists(ctx.connection, ctx.tx.account))) {
    return reject("only an approver can approve or unapprove operators");
  }
  const StakeCandidate c = PB_CHECKED(registered(ctx.connection, operator_id));
  if (approve && c.approved) return reject("the candidate is already approved");
  if (!approve && !c.approved) return reject("the candidate is not approved");
  auto st = PB_TRY(ctx.connection.cached("UPDATE stake_candidates SET approved=?2 WHERE operator=?1"));
  PB_TRY_VOID(st.bind_blob(1, operator_id));
  PB_TRY_VOID(st.bind_int64(2, approve ? 1 : 0));
  PB_TRY_VOID(st.run());
  stake_record(ctx, approve ? 'a' : 'n', {ByteView(operator_id)});
  return {};
}

}  // namespace

ExecOutcome execute_stake_instruction(ExecContext& ctx, std::span<const CallAccount>, ByteView data, uint32_t) {
  auto ins = decode_stake_instruction(data);
  if (!ins) return reject("invalid stake instruction");
  ctx.touched.push_back(stake_program_id());
  struct Visitor {
    ExecContext& ctx;
    ExecOutcome operator()(const StakeInstruction::Candidate& c) const { return candidate(ctx, c); }
    ExecOutcome operator()(const StakeInstruction::Bond& b) const { return bond(ctx, b); }
    ExecOutcome operator()(const StakeInstruction::Unbond& u) const { return unbond(ctx, u); }
    ExecOutcome operator()(const StakeInstruction::Claim&) const { return claim(ctx); }
    ExecOutcome operator()(const StakeInstruction::Approve& a) const { return set_approval(ctx, a.operator_id, true); }
    ExecOutcome operator()(const StakeInstruction::Unapprove& u) const {
      return set_approval(ctx, u.operator_id, false);
    }
  };
  return std::visit(Visitor{ctx}, ins->value);
}

}  // namespace pb
