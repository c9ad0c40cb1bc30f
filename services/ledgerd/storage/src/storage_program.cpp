/*
 * Runs the instructions of a storage market in which an owner prepays rent for a deal and the
 * provider draws it round by round by proving that it holds the data. Control enters at
 * execute_storage_instruction, which decodes one instruction, works out the current round and
 * hands both to a handler. A deal goes from Pending to Active when its provider accepts it, or to
 * Closed when its owner ends it first. Coins move only through pay_in and pay_out, and handlers
 * that succeed append a tagged change record. A proof may span several calls, which share
 * ctx.pending_proof.
 */
#include "ledgerd/storage/storage_program.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "formats/chunk_proof.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/storage/deals.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

// start and end stay NULL until kAcceptDeal fills them, so code that reads them must first test
// for a value.
constexpr std::string_view kInsertDeal =
    "INSERT INTO storage2_deals(id,owner,provider,root,size,class,price,rounds,opened,start,end,state) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL,NULL,?10)";
constexpr std::string_view kAcceptDeal = "UPDATE storage2_deals SET start=?2,end=?3,state=?4 WHERE id=?1";
constexpr std::string_view kCloseDeal = "UPDATE storage2_deals SET state=?2 WHERE id=?1";
// The state is left alone: a shortened deal stays Active and can still earn rent for the rounds it
// keeps.
constexpr std::string_view kShortenDeal = "UPDATE storage2_deals SET end=?2 WHERE id=?1";
// One row covers all of a provider's deals in a round, since a proof is made for the round and not
// for a single deal.
constexpr std::string_view kInsertProven = "INSERT INTO storage2_proven(provider,round) VALUES(?1,?2)";

// The pool is an ordinary account whose key is the program's own id.
const Key32& pool() { return storage_program_id(); }

// Moves `amount` out of the pool to `to`. The pool always holds every deposit and all unpaid rent,
// so a shortfall here is a broken invariant of the ledger, never the sender's fault. A receiver
// whose balance cannot take the amount refuses the transaction, whose savepoint restores the pool.
ExecOutcome pay_out(ExecContext& ctx, const Key32& to, uint64_t amount) {
  // The widening to __int128 comes before the minus sign, so the whole uint64_t range can be
  // negated without wrapping.
  if (!PB_TRY(add_to_balance(ctx.connection, pool(), -static_cast<__int128>(amount))))
    return fail("storage pool short");
  if (!PB_TRY(add_to_balance(ctx.connection, to, amount))) return reject("recipient balance overflow");
  return {};
}

// Moves `amount` from the sender into the pool; nothing moves when the sender cannot pay.
ExecOutcome pay_in(ExecContext& ctx, uint64_t amount) {
  if (!PB_TRY(add_to_balance(ctx.connection, ctx.tx.account, -static_cast<__int128>(amount))))
    return reject("insufficient funds");
  // A pool that cannot take the amount (coins sent to it in transfers) refuses this payment alone.
  if (!PB_TRY(add_to_balance(ctx.connection, pool(), amount))) return reject("pool overflow");
  return {};
}

ExecOutcome deposit(ExecContext& ctx, const StorageInstruction::Deposit& ins) {
  const Key32& sender = ctx.tx.account;
  // A sender without a row counts as holding 0, so a first deposit and a top-up take the same
  // path.
  const uint64_t held = PB_TRY(provider_deposit(ctx.connection, sender)).value_or(0);
  uint64_t total = 0;
  if (__builtin_add_overflow(held, ins.amount, &total)) return reject("deposit overflow");
  // The minimum applies to the new total, not to this payment: a provider who withdrew below it
  // may add a small sum if that brings the total back up.
  if (total < MIN_PROVIDER_DEPOSIT) return reject("a provider deposit must be at least the minimum");
  PB_CHECKED_VOID(pay_in(ctx, ins.amount));
  PB_TRY_VOID(set_provider_deposit(ctx.connection, sender, total));
  append_change_record(ctx, 'R', {ByteView(sender), ByteView(be64_bytes(total))});
  return {};
}

// Takes the whole rent up front. With a price of 7 and 5 rounds, 35 moves into the pool, to be
// paid out later as proofs or refunds.
ExecOutcome open_deal(ExecContext& ctx, const StorageInstruction::OpenDeal& ins, uint32_t index, int64_t round) {
  const std::optional<uint64_t> held = PB_TRY(provider_deposit(ctx.connection, ins.provider));
  // withdraw can leave a deposit below the minimum, so having a row is not enough to receive new
  // deals.
  if (!held || *held < MIN_PROVIDER_DEPOSIT) return reject("not a provider with a sufficient deposit");
  uint64_t cost = 0;
  if (__builtin_mul_overflow(ins.price, uint64_t{ins.rounds}, &cost)) return reject("rent overflow");
  PB_CHECKED_VOID(pay_in(ctx, cost));

  // The instruction's index goes into the id so that one transaction can open several deals.
  const Hash32 id = storage_deal_id(ctx.tx_hash, index);
  const Key32& owner = ctx.tx.account;
  {
    auto st = PB_TRY(ctx.connection.cached(kInsertDeal));
    PB_TRY_VOID(st.bind_blob(1, id));
    PB_TRY_VOID(st.bind_blob(2, owner));
    PB_TRY_VOID(st.bind_blob(3, ins.provider));
    PB_TRY_VOID(st.bind_blob(4, ins.root));
    PB_TRY_VOID(st.bind_int64(5, ins.size));
    PB_TRY_VOID(st.bind_int64(6, ins.storage_class));
    // Stored as text because a uint64_t price can exceed SQLite's signed 64-bit integers.
    PB_TRY_VOID(st.bind_text(7, decimal_text(ins.price)));
    PB_TRY_VOID(st.bind_int64(8, ins.rounds));
    PB_TRY_VOID(st.bind_int64(9, round));
    PB_TRY_VOID(st.bind_int64(10, static_cast<int64_t>(DealState::Pending)));
    PB_TRY_VOID(st.run());
  }
  const uint8_t storage_class = ins.storage_class;
  append_change_record(
      ctx, 'O',
      {ByteView(id), ByteView(owner), ByteView(ins.provider), ByteView(ins.root), ByteView(be32_bytes(ins.size)),
       ByteView(&storage_class, 1), ByteView(be64_bytes(ins.price)), ByteView(be32_bytes(ins.rounds))});
  return {};
}

ExecOutcome accept(ExecContext& ctx, const StorageInstruction::Accept& ins, int64_t round) {
  const std::optional<StorageDealRow> deal = PB_TRY(load_storage_deal(ctx.connection, ins.deal));
  if (!deal) return reject("unknown deal");
  if (deal->provider != ctx.tx.account || deal->state != static_cast<int64_t>(DealState::Pending))
    return reject("not a pending deal for this provider");
  // round > opened + 10, written so that a damaged `opened` near the top of the range cannot wrap.
  if (round - ACCEPT_WINDOW > deal->opened) return reject("the deal's acceptance window has passed");
  // Service starts with the next round, and end is exclusive. Accepted in round 100 for 5 rounds,
  // a deal has start 101 and end 106 and covers rounds 101 to 105.
  const int64_t start = round + 1;
  int64_t end = 0;
  if (__builtin_add_overflow(start, deal->rounds, &end)) return fail("end");
  {
    auto st = PB_TRY(ctx.connection.cached(kAcceptDeal));
    PB_TRY_VOID(st.bind_blob(1, ins.deal));
    PB_TRY_VOID(st.bind_int64(2, start));
    PB_TRY_VOID(st.bind_int64(3, end));
    PB_TRY_VOID(st.bind_int64(4, static_cast<int64_t>(DealState::Active)));
    PB_TRY_VOID(st.run());
  }
  append_change_record(ctx, 'A', {ByteView(ins.deal), ByteView(be64_bytes(static_cast<uint64_t>(start)))});
  return {};
}

// Closes a pending deal with a full refund, or cuts an active one short and refunds the rounds
// that are dropped.
ExecOutcome end_deal(ExecContext& ctx, const StorageInstruction::End& ins, int64_t round) {
  const std::optional<StorageDealRow> deal = PB_TRY(load_storage_deal(ctx.connection, ins.deal));
  if (!deal) return reject("unknown deal");
  // Refusing closed deals is what stops the rent of a pending deal from being refunded twice.
  if (deal->owner != ctx.tx.account || deal->state == static_cast<int64_t>(DealState::Closed))
    return reject("not an open deal of this owner");
  if (deal->state == static_cast<int64_t>(DealState::Pending)) {
    const uint64_t rent = PB_TRY(checked_rent(deal->price, deal->rounds));
    PB_CHECKED_VOID(pay_out(ctx, ctx.tx.account, rent));
    auto st = PB_TRY(ctx.connection.cached(kCloseDeal));
    PB_TRY_VOID(st.bind_blob(1, ins.deal));
    PB_TRY_VOID(st.bind_int64(2, static_cast<int64_t>(DealState::Closed)));
    PB_TRY_VOID(st.run());
  } else {
    if (!deal->end) return fail("end");
    if (!deal->start) return fail("start");
    // The current round may still be served and proven; only later rounds are given back.
    const int64_t new_end = std::max(round + 1, *deal->start);
    // For start 101 and end 106, ending in round 103 gives new_end 104 and refunds 2 rounds;
    // ending in round 100 gives 101 and refunds all 5. In round 105 nothing is left to cut, so
    // neither the row nor the balances change, though the record below is still written.
    if (new_end < *deal->end) {
      uint64_t refund = 0;
      // new_end is never before start, so at most the deal's full rent is refunded. open_deal
      // checked that this product fits, which makes an overflow here an internal failure and not a
      // rejection.
      if (__builtin_mul_overflow(static_cast<uint64_t>(*deal->end - new_end), deal->price, &refund))
        return fail("refund");
      PB_CHECKED_VOID(pay_out(ctx, ctx.tx.account, refund));
      auto st = PB_TRY(ctx.connection.cached(kShortenDeal));
      PB_TRY_VOID(st.bind_blob(1, ins.deal));
      PB_TRY_VOID(st.bind_int64(2, new_end));
      PB_TRY_VOID(st.run());
    }
  }
  append_change_record(ctx, 'C', {ByteView(ins.deal), ByteView(be64_bytes(static_cast<uint64_t>(round)))});
  return {};
}

// Lets a provider take out deposit as long as the rest covers one round of rent. The remainder may
// be below MIN_PROVIDER_DEPOSIT, which only bars new deals.
ExecOutcome withdraw(ExecContext& ctx, const StorageInstruction::Withdraw& ins, int64_t round) {
  const Key32& sender = ctx.tx.account;
  const std::optional<uint64_t> held = PB_TRY(provider_deposit(ctx.connection, sender));
  if (!held) return reject("not a provider");
  const auto now_deals = PB_TRY(provider_deals_in_round(ctx.connection, sender, round));
  const uint64_t now = PB_TRY(sum_deal_prices(now_deals));
  const auto next_deals = PB_TRY(provider_deals_in_round(ctx.connection, sender, round + 1));
  const uint64_t next = PB_TRY(sum_deal_prices(next_deals));
  // Both rounds count because they can differ: a deal accepted now starts in the next round, and
  // one in its last round is absent from the next.
  const uint64_t need = std::max(now, next);
  // The first test keeps the subtraction from wrapping. With 1000 held and rents of 300 now and
  // 400 next, 600 may leave but 601 may not.
  if (*held < ins.amount || *held - ins.amount < need) return reject("the deposit must still cover a round of rent");
  const uint64_t left = *held - ins.amount;
  PB_TRY_VOID(set_provider_deposit(ctx.connection, sender, left));
  PB_CHECKED_VOID(pay_out(ctx, sender, ins.amount));
  append_change_record(ctx, 'W', {ByteView(sender), ByteView(be64_bytes(left))});
  return {};
}

}  // namespace

// Checks a batch of openings against the challenges of the round just past and, once all are
// answered, pays the provider that round's rent for all its deals. Until then it only records
// progress, and nothing is paid.
ExecOutcome prove_storage_round(ExecContext& ctx, const Key32& provider, int64_t current, uint64_t proof_round,
                                std::span<const ProofOpening> openings) {
  // current ≠ proof_round + 1, compared wide so that no proof round can wrap.
  if (static_cast<__int128>(current) != static_cast<__int128>(proof_round) + 1)
    return reject("a round is proven during the next round");
  // The check above makes p equal to proof_round, so it cannot be negative.
  const int64_t p = current - 1;
  const std::optional<Hash32> seed = PB_TRY(round_seed(ctx.connection, p));
  if (!seed) return reject("no block opened that round");
  // This looks for the row written at the end of a complete proof, so a round pays its rent once.
  if (PB_TRY(count_proven_rounds(ctx.connection, provider, p, current)) >= 1) return reject("round already proven");
  const std::vector<ProviderDeal> deals = PB_TRY(provider_deals_in_round(ctx.connection, provider, p));
  if (deals.empty()) return reject("no deals to prove in that round");
  PendingProof& pending = ctx.pending_proof;
  if (pending.active && pending.round != static_cast<uint64_t>(p)) return reject("one round per transaction");
  // A later batch carries on where the last one stopped: after 3 accepted openings, the next is
  // checked against challenge 3, counting from 0.
  const size_t first = pending.active ? pending.answered : 0;
  if (first + openings.size() > CHALLENGES_PER_ROUND) return reject("more openings than challenges");

  for (size_t i = 0; i < openings.size(); ++i) {
    const ProofOpening& opening = openings[i];
    const size_t k = first + i;
    // CHALLENGES_PER_ROUND must stay within uint8_t, as both k here and the saved total are
    // narrowed to it.
    const StorageChallengeWords words = storage_challenge_words(*seed, provider, static_cast<uint8_t>(k));
    // The pick depends on the order in which provider_deals_in_round lists the deals, so changing
    // that order changes which deal a challenge names.
    const ProviderDeal& deal = deals[words.deal_word % deals.size()];
    // Only this program writes deals, with sizes from 1 to 2^26; anything else is a damaged row and
    // must not reach the division below.
    if (deal.size < 1 || deal.size > MAX_DEAL_BYTES) return fail("size");
    // Rounds up so that a short last chunk can be challenged too: with 256-byte chunks, 1,025
    // bytes make 5.
    const uint64_t chunks = (static_cast<uint64_t>(deal.size) + kChunkBytes - 1) / kChunkBytes;
    const uint64_t chunk = words.chunk_word % chunks;
    // Openings must come in challenge order, since each is compared with challenge k alone.
    if (opening.deal != deal.id || opening.chunk != chunk)
      return reject(fmt::format("opening {} answers another challenge", k));
    if (!verify_chunk_proof(deal.root, static_cast<uint32_t>(deal.size), opening.chunk, opening.data, opening.siblings,
                            MAX_DEAL_BYTES)) {
      return reject(fmt::format("opening {} does not verify", k));
    }
  }

  const size_t total = first + openings.size();
  if (total < CHALLENGES_PER_ROUND) {
    pending = PendingProof{true, static_cast<uint64_t>(p), static_cast<uint8_t>(total)};
    return {};
  }
  // Cleared once the set is complete, so a later proof in this context starts again from challenge
  // 0.
  pending = PendingProof{};
  {
    auto st = PB_TRY(ctx.connection.cached(kInsertProven));
    PB_TRY_VOID(st.bind_blob(1, provider));
    PB_TRY_VOID(st.bind_int64(2, p));
    PB_TRY_VOID(st.run());
  }
  // Sums every deal of the round, including those that no challenge happened to pick.
  const uint64_t rent = PB_TRY(sum_deal_prices(deals));
  PB_CHECKED_VOID(pay_out(ctx, provider, rent));
  append_change_record(
      ctx, 'P', {ByteView(provider), ByteView(be64_bytes(static_cast<uint64_t>(p))), ByteView(be64_bytes(rent))});
  return {};
}

// Decodes and dispatches one instruction. The call accounts are ignored: the handlers take the
// parties from the sender, the instruction and the stored deals.
ExecOutcome execute_storage_instruction(ExecContext& ctx, std::span<const CallAccount>, ByteView data, uint32_t index) {
  const std::optional<StorageInstruction> ins = decode_storage_instruction(data);
  if (!ins) return reject("invalid storage instruction");
  const int64_t round = storage_round(ctx.time);
  ctx.touched.push_back(storage_program_id());

  // std::visit needs an overload for each alternative, so a new kind of instruction does not
  // compile until it is handled here.
  struct Visitor {
    ExecContext& ctx;
    uint32_t index;
    int64_t round;
    ExecOutcome operator()(const StorageInstruction::Deposit& v) const { return deposit(ctx, v); }
    ExecOutcome operator()(const StorageInstruction::OpenDeal& v) const { return open_deal(ctx, v, index, round); }
    ExecOutcome operator()(const StorageInstruction::Accept& v) const { return accept(ctx, v, round); }
    // An instruction can prove only for its own sender; prove_storage_round itself takes the
    // provider as an argument.
    ExecOutcome operator()(const StorageInstruction::Prove& v) const {
      return prove_storage_round(ctx, ctx.tx.account, round, v.round, v.openings);
    }
    ExecOutcome operator()(const StorageInstruction::End& v) const { return end_deal(ctx, v, round); }
    ExecOutcome operator()(const StorageInstruction::Withdraw& v) const { return withdraw(ctx, v, round); }
  };
  return std::visit(Visitor{ctx, index, round}, ins->value);
}

}  // namespace pb
