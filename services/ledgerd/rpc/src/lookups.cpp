#include "ledgerd/rpc/lookups.hpp"

#include "common/encoding.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

constexpr std::string_view kTxsTableExists = "SELECT count(*) FROM sqlite_master WHERE name='agreement_txs'";
constexpr std::string_view kBlocksTableExists = "SELECT count(*) FROM sqlite_master WHERE name='agreement_blocks'";
constexpr std::string_view kTxLocation = "SELECT height,idx FROM agreement_txs WHERE hash=?1";
constexpr std::string_view kBlockRow =
    "SELECT hash,parent,iteration,proposer,time,txs,codes,logs,app_hash,certificate FROM agreement_blocks "
    "WHERE height=?1";
constexpr std::string_view kCertifiedAt =
    "SELECT min(height) FROM agreement_blocks WHERE height>=?1 AND certificate IS NOT NULL";

// The tables appear with the first applied block; before that every lookup finds nothing.
Result<bool> table_exists(db::Connection& conn, std::string_view query) {
  auto st = PB_TRY(conn.cached(query));
  if (!PB_TRY(st.step())) return false;
  return PB_TRY(st.column_int64(0)) != 0;
}

// A stored JSON text as a value; null when it is not one JSON value (white space around it is
// allowed). Stored texts are our own compact writing, so their depth is small.
RpcJson parsed_or_null(std::string_view text) {
  RpcJson v = RpcJson::parse(text, nullptr, false);
  return v.is_discarded() ? RpcJson(nullptr) : v;
}

}  // namespace

std::string rpc_json_text(const RpcJson& value) {
  return value.dump(-1, ' ', false, RpcJson::error_handler_t::replace);
}

Result<std::optional<TxLocation>> find_tx_location(const BankReader& bank, ByteView hash) {
  auto guard = PB_TRY(bank.read_lock->lock());
  db::Connection& conn = *bank.read_conn;
  if (!PB_TRY(table_exists(conn, kTxsTableExists))) return std::nullopt;
  auto st = PB_TRY(conn.cached(kTxLocation));
  PB_TRY_VOID(st.bind_blob(1, hash));
  if (!PB_TRY(st.step())) return std::nullopt;
  return TxLocation{PB_TRY(st.column_int64(0)), PB_TRY(st.column_int64(1))};
}

Result<std::optional<RpcJson>> load_owned_block(const BankReader& bank, int64_t height) {
  auto guard = PB_TRY(bank.read_lock->lock());
  db::Connection& conn = *bank.read_conn;
  if (!PB_TRY(table_exists(conn, kBlocksTableExists))) return std::nullopt;

  RpcJson block = RpcJson::object();
  {
    auto st = PB_TRY(conn.cached(kBlockRow));
    PB_TRY_VOID(st.bind_int64(1, height));
    if (!PB_TRY(st.step())) return std::nullopt;
    block["height"] = height;
    block["hash"] = to_hex(PB_TRY(st.column_blob(0)));
    block["parent"] = to_hex(PB_TRY(st.column_blob(1)));
    block["iteration"] = PB_TRY(st.column_int64(2));
    block["proposer"] = PB_TRY(st.column_int64(3));
    block["time"] = PB_TRY(st.column_int64(4));
    block["txs"] = parsed_or_null(PB_TRY(st.column_text(5)));
    block["codes"] = parsed_or_null(PB_TRY(st.column_text(6)));
    block["logs"] = parsed_or_null(PB_TRY(st.column_text(7)));
    block["app_hash"] = to_hex(PB_TRY(st.column_blob(8)));
    block["certificate"] =
        st.column_type(9) == SQLITE_NULL ? RpcJson(nullptr) : parsed_or_null(PB_TRY(st.column_text(9)));
  }
  auto st = PB_TRY(conn.cached(kCertifiedAt));
  PB_TRY_VOID(st.bind_int64(1, height));
  if (!PB_TRY(st.step())) return fail("query returned no rows");
  block["certified_at"] = st.column_type(0) == SQLITE_NULL ? RpcJson(nullptr) : RpcJson(PB_TRY(st.column_int64(0)));
  return block;
}

Result<uint64_t> read_head(const BankReader& bank) {
  auto guard = PB_TRY(bank.read_lock->lock());
  auto head = PB_TRY(load_head(*bank.read_conn));
  return head ? head->height : 0;
}

}  // namespace pb
