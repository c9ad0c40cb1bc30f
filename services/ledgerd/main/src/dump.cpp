// The dump mode: every account, the chain totals and the head height, for comparing two ledgers.
#include <string>

#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/main/read_only_modes.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {
namespace {

constexpr std::string_view kAllAccounts = "SELECT public,balance,nonce FROM accounts ORDER BY public";

Result<std::string> describe_accounts(db::Connection& conn) {
  const auto head = PB_TRY(load_head(conn));
  if (!head) return fail("no committed bank state");
  const SupplyTotals totals = PB_TRY(load_supply(conn));

  std::string out = "{\"accounts\":[";
  auto st = PB_TRY(conn.prepare(kAllAccounts));
  bool first = true;
  while (PB_TRY(st.step())) {
    if (!first) out += ',';
    first = false;
    out += "[\"" + to_hex(PB_TRY(st.column_blob(0))) + "\",";
    append_json_string(out, PB_TRY(st.column_text(1)));
    out += ',';
    append_json_string(out, PB_TRY(st.column_text(2)));
    out += ']';
  }
  out += "],\"burned\":\"" + decimal_text(totals.burned) + "\",\"height\":" + std::to_string(head->height) +
         ",\"supply\":\"" + decimal_text(totals.supply) + "\"}";
  return out;
}

}  // namespace

Result<std::string> dump_accounts(const LedgerStart& start) {
  db::Connection conn = PB_TRY(db::Connection::open(start.database_path, db::OpenMode::ReadOnly));
  // One read transaction for the head, the totals and the accounts: read one by one, a block
  // committed by a running service in between would mix two heights into one dump.
  auto tx = PB_TRY(db::Transaction::begin(conn, db::Transaction::Kind::Deferred));
  auto dump = describe_accounts(conn);
  auto ended = tx.rollback();
  if (!dump) return dump;
  if (!ended) return fail(std::move(ended).error());
  return dump;
}

}  // namespace pb
