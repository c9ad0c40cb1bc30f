#include "ledgerd/storage/deals.hpp"

#include <algorithm>

#include "ledgerd/state/values.hpp"

namespace pb {

namespace {

constexpr std::string_view kProviderDeposit = "SELECT deposit FROM storage2_providers WHERE account=?1";
constexpr std::string_view kSetProviderDeposit =
    "INSERT INTO storage2_providers(account,deposit) VALUES(?1,?2) ON CONFLICT(account) DO UPDATE SET "
    "deposit=excluded.deposit";
constexpr std::string_view kLoadDeal =
    "SELECT owner,provider,price,rounds,opened,start,end,state FROM storage2_deals WHERE id=?1";
constexpr std::string_view kProviderDeals =
    "SELECT id,root,size,price FROM storage2_deals WHERE provider=?1 AND state=?2 AND start<=?3 AND end>?3 ORDER BY id";
constexpr std::string_view kRoundSeed = "SELECT seed FROM storage2_rounds WHERE round=?1";
constexpr std::string_view kCountProven =
    "SELECT count(*) FROM storage2_proven WHERE provider=?1 AND round>=?2 AND round<?3";

// A blob column that must be an id, key or root; any other shape is the damaged-row error `name`.
Result<Hash32> blob32(const db::Statement& st, int index, const char* name) {
  auto v = st.column_blob32(index);
  if (!v) return fail(name);
  return *v;
}

Result<uint64_t> amount_column(const db::Statement& st, int index) {
  const std::string_view text = PB_TRY(st.column_text(index));
  return with_context(parse_amount_text(text), "stored amount");
}

Result<std::optional<int64_t>> optional_int(const db::Statement& st, int index) {
  if (st.column_type(index) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(PB_TRY(st.column_int64(index)));
}

}  // namespace

Result<std::optional<uint64_t>> provider_deposit(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached(kProviderDeposit));
  PB_TRY_VOID(st.bind_blob(1, account));
  if (!PB_TRY(st.step())) return std::optional<uint64_t>();
  return std::optional<uint64_t>(PB_TRY(amount_column(st, 0)));
}

Status set_provider_deposit(db::Connection& conn, const Key32& account, uint64_t amount) {
  auto st = PB_TRY(conn.cached(kSetProviderDeposit));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_text(2, decimal_text(amount)));
  return st.run();
}

Result<std::optional<StorageDealRow>> load_storage_deal(db::Connection& conn, const Hash32& deal) {
  auto st = PB_TRY(conn.cached(kLoadDeal));
  PB_TRY_VOID(st.bind_blob(1, deal));
  if (!PB_TRY(st.step())) return std::optional<StorageDealRow>();
  StorageDealRow row;
  row.owner = PB_TRY(blob32(st, 0, "owner"));
  row.provider = PB_TRY(blob32(st, 1, "provider"));
  row.price = PB_TRY(amount_column(st, 2));
  row.rounds = PB_TRY(st.column_int64(3));
  row.opened = PB_TRY(st.column_int64(4));
  row.start = PB_TRY(optional_int(st, 5));
  row.end = PB_TRY(optional_int(st, 6));
  row.state = PB_TRY(st.column_int64(7));
  return std::optional<StorageDealRow>(row);
}

Result<std::vector<ProviderDeal>> provider_deals_in_round(db::Connection& conn, const Key32& provider, int64_t round) {
  auto st = PB_TRY(conn.cached(kProviderDeals));
  PB_TRY_VOID(st.bind_blob(1, provider));
  PB_TRY_VOID(st.bind_int64(2, static_cast<int64_t>(DealState::Active)));
  PB_TRY_VOID(st.bind_int64(3, round));
  std::vector<ProviderDeal> deals;
  while (PB_TRY(st.step())) {
    ProviderDeal d;
    d.id = PB_TRY(blob32(st, 0, "id"));
    d.root = PB_TRY(blob32(st, 1, "root"));
    d.size = PB_TRY(st.column_int64(2));
    d.price = PB_TRY(amount_column(st, 3));
    deals.push_back(d);
  }
  return deals;
}

Result<uint64_t> sum_deal_prices(std::span<const ProviderDeal> deals) {
  uint64_t sum = 0;
  for (const ProviderDeal& d : deals) {
    if (__builtin_add_overflow(sum, d.price, &sum)) return fail("rent overflow");
  }
  return sum;
}

Result<std::optional<Hash32>> round_seed(db::Connection& conn, int64_t round) {
  auto st = PB_TRY(conn.cached(kRoundSeed));
  PB_TRY_VOID(st.bind_int64(1, round));
  if (!PB_TRY(st.step())) return std::optional<Hash32>();
  return std::optional<Hash32>(PB_TRY(blob32(st, 0, "seed")));
}

Result<uint64_t> count_proven_rounds(db::Connection& conn, const Key32& provider, int64_t from, int64_t to) {
  auto st = PB_TRY(conn.cached(kCountProven));
  PB_TRY_VOID(st.bind_blob(1, provider));
  PB_TRY_VOID(st.bind_int64(2, from));
  PB_TRY_VOID(st.bind_int64(3, to));
  if (!PB_TRY(st.step())) return fail("query returned no rows");
  return static_cast<uint64_t>(std::max<int64_t>(0, PB_TRY(st.column_int64(0))));
}

Result<uint64_t> checked_rent(uint64_t price, int64_t rounds) {
  uint64_t rent = 0;
  if (rounds < 0 || __builtin_mul_overflow(price, static_cast<uint64_t>(rounds), &rent)) return fail("rent overflow");
  return rent;
}

}  // namespace pb
