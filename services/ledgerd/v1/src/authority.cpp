#include "ledgerd/v1/authority.hpp"

#include <limits>

#include "ledgerd/state/values.hpp"

namespace pb {

namespace {
constexpr uint64_t kNoExpiry = std::numeric_limits<uint64_t>::max();
}

Bytes encode_stored_role(const KeyRole& role) {
  const auto* limits = std::get_if<KeyRole::Spending>(&role.value);
  if (limits == nullptr) return {};
  Writer w(24 + 32 * limits->recipients.size());
  w.le64(limits->per_tx_limit).le64(limits->daily_limit).le64(limits->expiry.value_or(kNoExpiry));
  for (const Key32& r : limits->recipients) w.bytes(ByteView(r));
  return std::move(w).take();
}

Result<KeyRole> decode_stored_role(ByteView blob) {
  if (blob.empty()) return KeyRole{KeyRole::Full{}};
  if (blob.size() < 24 || (blob.size() - 24) % 32 != 0) return fail("invalid stored role");
  Reader r(blob);
  SpendingLimits s;
  s.per_tx_limit = *r.le64();
  s.daily_limit = *r.le64();
  const uint64_t expiry = *r.le64();
  if (expiry != kNoExpiry) s.expiry = expiry;
  s.recipients.reserve((blob.size() - 24) / 32);
  while (!r.empty()) s.recipients.push_back(*r.fixed<32>());
  return KeyRole{std::move(s)};
}

Result<std::optional<KeyRole>> key_role(db::Connection& conn, const Key32& account, const StoredKey& key) {
  auto st = PB_TRY(conn.cached("SELECT role FROM account_keys WHERE account=?1 AND key=?2"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_blob(2, key.stored_form()));
  if (!PB_TRY(st.step())) return std::optional<KeyRole>();
  const ByteView blob = PB_TRY_CTX(st.column_blob(0), "invalid stored role");
  return std::optional<KeyRole>(PB_TRY(decode_stored_role(blob)));
}

Result<bool> own_key_removed(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT 1 FROM primary_removed WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  return PB_TRY(st.step());
}

Result<uint64_t> count_full_keys(db::Connection& conn, const Key32& account) {
  int64_t count = 0;
  {
    auto st = PB_TRY(conn.cached("SELECT count(*) FROM account_keys WHERE account=?1 AND role=X''"));
    PB_TRY_VOID(st.bind_blob(1, account));
    if (!PB_TRY(st.step())) return fail("query returned no rows");
    count = PB_TRY(st.column_int64(0));
  }
  const bool removed = PB_TRY(own_key_removed(conn, account));
  return static_cast<uint64_t>(count) + (removed ? 0 : 1);
}

Result<uint64_t> lane_next(db::Connection& conn, const Key32& account, uint16_t lane) {
  auto st = PB_TRY(conn.cached("SELECT next FROM lanes WHERE account=?1 AND lane=?2"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_int64(2, lane));
  if (!PB_TRY(st.step())) return uint64_t{0};
  const std::string_view text = PB_TRY_CTX(st.column_text(0), "invalid stored lane");
  return PB_TRY_CTX(parse_u64_decimal(text), "invalid stored lane");
}

Status store_lane_next(db::Connection& conn, const Key32& account, uint16_t lane, uint64_t next) {
  auto st =
      PB_TRY(conn.cached("INSERT INTO lanes(account,lane,next) VALUES(?1,?2,?3) ON CONFLICT(account,lane) DO UPDATE "
                         "SET next=excluded.next"));
  PB_TRY_VOID(st.bind_blob(1, account));
  PB_TRY_VOID(st.bind_int64(2, lane));
  PB_TRY_VOID(st.bind_text(3, decimal_text(next)));
  return st.run();
}

}  // namespace pb
