#include "ledgerd/engine/chain_params.hpp"

#include "ledgerd/state/values.hpp"

namespace pb {

Status create_chain_params_schema(db::Connection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS chain_params(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS voter_payouts(voter INTEGER PRIMARY KEY, account BLOB NOT NULL);");
}

Result<std::optional<uint64_t>> chain_param(db::Connection& conn, std::string_view name) {
  auto st = PB_TRY(conn.cached("SELECT value FROM chain_params WHERE name=?1"));
  PB_TRY_VOID(st.bind_text(1, name));
  if (!PB_TRY(st.step())) return std::optional<uint64_t>();
  const std::string_view text = PB_TRY(st.column_text(0));
  return std::optional<uint64_t>(PB_TRY_CTX(parse_u64_decimal(text), "stored chain parameter"));
}

Result<uint64_t> load_fee_per_signature(db::Connection& conn) {
  const std::optional<uint64_t> v = PB_TRY(chain_param(conn, "fee_per_signature"));
  return v.value_or(DEFAULT_FEE_PER_SIGNATURE);
}

Result<uint64_t> BlockFeeParams::per_signature() {
  if (!per_signature_) per_signature_ = PB_TRY(load_fee_per_signature(conn_));
  return *per_signature_;
}

Result<std::optional<uint64_t>> BlockFeeParams::leader_percent() {
  if (!leader_percent_) leader_percent_ = PB_TRY(chain_param(conn_, "fee_leader_percent"));
  return *leader_percent_;
}

Status store_fee_params(db::Connection& conn, uint64_t per_signature, uint64_t leader_percent,
                        std::span<const VoterPayout> payouts) {
  if (leader_percent > 100) return fail("leader share above 100%");
  {
    auto st = PB_TRY(conn.prepare("INSERT INTO chain_params(name,value) VALUES(?1,?2)"));
    const std::pair<std::string_view, uint64_t> rows[] = {{"fee_per_signature", per_signature},
                                                          {"fee_leader_percent", leader_percent}};
    for (const auto& [name, value] : rows) {
      PB_TRY_VOID(st.bind_text(1, name));
      PB_TRY_VOID(st.bind_text(2, decimal_text(value)));
      PB_TRY_VOID(st.run());
      st.reset();
    }
  }
  auto st = PB_TRY(conn.prepare("INSERT INTO voter_payouts(voter,account) VALUES(?1,?2)"));
  for (const VoterPayout& p : payouts) {
    PB_TRY_VOID(st.bind_int64(1, p.voter));
    PB_TRY_VOID(st.bind_blob(2, p.account));
    PB_TRY_VOID(st.run());
    st.reset();
  }
  return {};
}

}  // namespace pb
