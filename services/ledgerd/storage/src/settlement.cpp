#include "ledgerd/storage/settlement.hpp"

#include <limits>
#include <vector>

#include "formats/builtins.hpp"
#include "ledgerd/storage/deals.hpp"

namespace pb {

namespace {

constexpr std::string_view kInsertSeed = "INSERT OR IGNORE INTO storage2_rounds(round,seed) VALUES(?1,?2)";
constexpr std::string_view kSettled = "SELECT settled FROM storage2_state WHERE id=1";
constexpr std::string_view kInsertSettled = "INSERT INTO storage2_state(id,settled) VALUES(1,?1)";
constexpr std::string_view kUpdateSettled = "UPDATE storage2_state SET settled=?1 WHERE id=1";
constexpr std::string_view kServingProviders =
    "SELECT DISTINCT provider FROM storage2_deals WHERE state=?1 AND start<=?2 AND end>?2 ORDER BY provider";
constexpr std::string_view kEndingDeals = "SELECT id FROM storage2_deals WHERE state=?1 AND end=?2 ORDER BY id";
constexpr std::string_view kExpiredPending = "SELECT id FROM storage2_deals WHERE state=?1 AND opened<=?2 ORDER BY id";
constexpr std::string_view kCloseDeal = "UPDATE storage2_deals SET state=?2 WHERE id=?1";

// The 32-byte ids in the first column of a query bound to (state, round); a value of another shape
// is the damaged-row error `name`. Collected whole before any row is changed.
Result<std::vector<Hash32>> ids_for_round(db::Connection& conn, std::string_view sql, DealState state, int64_t round,
                                          const char* name) {
  auto st = PB_TRY(conn.cached(sql));
  PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(state)));
  PB_TRY_VOID(st.bind_int64(2, round));
  std::vector<Hash32> ids;
  while (PB_TRY(st.step())) {
    auto id = st.column_blob32(0);
    if (!id) return fail(name);
    ids.push_back(*id);
  }
  return ids;
}

Status slash_unproven(db::Connection& conn, int64_t s, EffectsHasher& hasher, SupplyTotals& totals) {
  const Key32& pool = storage_program_id();
  const std::vector<Key32> providers = PB_TRY(ids_for_round(conn, kServingProviders, DealState::Active, s, "provider"));
  for (const Key32& p : providers) {
    if (PB_TRY(count_proven_rounds(conn, p, s, s + 1)) > 0) continue;
    const std::vector<ProviderDeal> deals = PB_TRY(provider_deals_in_round(conn, p, s));
    const uint64_t rent = PB_TRY(sum_deal_prices(deals));
    const uint64_t deposit = PB_TRY(provider_deposit(conn, p)).value_or(0);
    const uint64_t slash = std::min(deposit, rent);
    PB_TRY_VOID(set_provider_deposit(conn, p, deposit - slash));
    // Read and written also for a slash of 0, like the record below: every voter does the same.
    const AccountState held = PB_TRY(load_account(conn, pool)).value_or(AccountState{});
    if (held.balance < slash) return fail("storage pool short");
    PB_TRY_VOID(store_account(conn, pool, held.balance - slash, held.nonce));
    if (totals.supply < slash) return fail("supply underflow");
    totals.supply -= slash;
    if (totals.burned > std::numeric_limits<uint128>::max() - slash) return fail("burn overflow");
    totals.burned += slash;
    hasher.feed(as_bytes("Sm")).feed(p).feed_be64(static_cast<uint64_t>(s)).feed_be64(slash);
  }
  return {};
}

Status close_ending_deals(db::Connection& conn, int64_t s, EffectsHasher& hasher, SupplyTotals& totals) {
  const std::vector<Hash32> ids = PB_TRY(ids_for_round(conn, kEndingDeals, DealState::Active, s + 1, "id"));
  for (const Hash32& id : ids) {
    const std::optional<StorageDealRow> deal = PB_TRY(load_storage_deal(conn, id));
    if (!deal) return fail("deal");
    if (!deal->start) return fail("start");
    if (!deal->end) return fail("end");
    const uint64_t proven = PB_TRY(count_proven_rounds(conn, deal->provider, *deal->start, *deal->end));
    const __int128 left = static_cast<__int128>(*deal->end) - *deal->start - static_cast<__int128>(proven);
    const uint64_t unproven = left < 1 ? 0 : static_cast<uint64_t>(left);
    uint64_t refund = 0;
    if (__builtin_mul_overflow(deal->price, unproven, &refund)) return fail("refund");
    PB_TRY_VOID(pay_from_pool(conn, hasher, storage_program_id(), deal->owner, refund, totals));
    PB_TRY_VOID(close_storage_deal(conn, hasher, id));
  }
  return {};
}

Status refund_expired_pending(db::Connection& conn, int64_t s, EffectsHasher& hasher, SupplyTotals& totals) {
  const std::vector<Hash32> ids =
      PB_TRY(ids_for_round(conn, kExpiredPending, DealState::Pending, s - ACCEPT_WINDOW, "id"));
  for (const Hash32& id : ids) {
    const std::optional<StorageDealRow> deal = PB_TRY(load_storage_deal(conn, id));
    if (!deal) return fail("deal");
    const uint64_t refund = PB_TRY(checked_rent(deal->price, deal->rounds));
    PB_TRY_VOID(pay_from_pool(conn, hasher, storage_program_id(), deal->owner, refund, totals));
    PB_TRY_VOID(close_storage_deal(conn, hasher, id));
  }
  return {};
}

}  // namespace

Status pay_from_pool(db::Connection& conn, EffectsHasher& hasher, const Key32& from, const Key32& to, uint64_t amount,
                     SupplyTotals& totals) {
  if (amount == 0) return {};
  const AccountState source = PB_TRY(load_account(conn, from)).value_or(AccountState{});
  if (source.balance < amount) return fail("storage pool short");
  PB_TRY_VOID(store_account(conn, from, source.balance - amount, source.nonce));
  PB_TRY(credit_or_burn(conn, to, amount, totals));
  hasher.feed(as_bytes("Sx")).feed(from).feed(to).feed_be64(amount);
  return {};
}

Status close_storage_deal(db::Connection& conn, EffectsHasher& hasher, const Hash32& deal) {
  auto st = PB_TRY(conn.cached(kCloseDeal));
  PB_TRY_VOID(st.bind_blob(1, deal));
  PB_TRY_VOID(st.bind_int64(2, static_cast<int64_t>(DealState::Closed)));
  PB_TRY_VOID(st.run());
  hasher.feed(as_bytes("Sc")).feed(deal);
  return {};
}

Status settle_storage_rounds(db::Connection& conn, uint64_t time, const Hash32& seed, EffectsHasher& hasher,
                             SupplyTotals& totals) {
  const int64_t r = storage_round(time);
  {
    auto st = PB_TRY(conn.cached(kInsertSeed));
    PB_TRY_VOID(st.bind_int64(1, r));
    PB_TRY_VOID(st.bind_blob(2, seed));
    PB_TRY_VOID(st.run());
  }
  if (conn.changes() == 0) return {};  // not the round's first block
  hasher.feed(as_bytes("Sr")).feed_be64(static_cast<uint64_t>(r));

  std::optional<int64_t> settled;
  {
    auto st = PB_TRY(conn.cached(kSettled));
    if (PB_TRY(st.step())) settled = PB_TRY(st.column_int64(0));
  }
  const int64_t last = r - 2;  // the newest round whose proofs can no longer arrive
  if (!settled) {
    auto st = PB_TRY(conn.cached(kInsertSettled));
    PB_TRY_VOID(st.bind_int64(1, last));
    return st.run();
  }

  for (int64_t s = *settled + 1; s <= last; ++s) {
    // Without a seed for s nobody could prove it; without one for s + 1 nobody could send the proof.
    if (PB_TRY(round_seed(conn, s)) && PB_TRY(round_seed(conn, s + 1))) {
      PB_TRY_VOID(slash_unproven(conn, s, hasher, totals));
    }
    PB_TRY_VOID(close_ending_deals(conn, s, hasher, totals));
    PB_TRY_VOID(refund_expired_pending(conn, s, hasher, totals));
  }
  if (last > *settled) {
    auto st = PB_TRY(conn.cached(kUpdateSettled));
    PB_TRY_VOID(st.bind_int64(1, last));
    PB_TRY_VOID(st.run());
  }
  return {};
}

}  // namespace pb
