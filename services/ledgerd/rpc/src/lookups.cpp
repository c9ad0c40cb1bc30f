/*
 * Answers read-only lookups of stored blocks and transactions from SQLite and turns the rows into
 * JSON. A lookup leases a read connection and copies the columns it needs; JSON is then built from
 * the copies, not from the open statement. Errors travel up through PB_TRY, while a missing table
 * or row comes back as an empty optional. read_certified_at has no table check of its own, so call
 * it after read_block_row has found a row on the same connection.
 */
#include "ledgerd/rpc/lookups.hpp"

#include "common/encoding.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

// sqlite_master is present even in an empty database, whereas preparing a SELECT on a table that
// does not exist is an error.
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
  // The false argument turns off exceptions, so bad text comes back as a discarded value.
  RpcJson v = RpcJson::parse(text, nullptr, false);
  return v.is_discarded() ? RpcJson(nullptr) : v;
}

}  // namespace

// A deferred transaction takes its snapshot at the first SELECT, not here; from then on the
// statements run through the Reading see the same state of the database.
Result<Reading> begin_reading(const BankReader& bank) {
  auto lease = PB_TRY(bank.reads->lease());
  auto read = PB_TRY(db::Transaction::begin(lease.conn(), db::Transaction::Kind::Deferred));
  return Reading{std::move(lease), std::move(read)};
}

// Compact output; invalid UTF-8 is written as the replacement character, where the default handler
// would throw.
std::string rpc_json_text(const RpcJson& value) {
  return value.dump(-1, ' ', false, RpcJson::error_handler_t::replace);
}

// Estimates the memory held, hence capacities and not lengths. Short strings kept inside the
// object may be counted twice, which errs on the high side.
size_t StoredBlockRow::bytes() const {
  return sizeof(*this) + hash.capacity() + parent.capacity() + app_hash.capacity() + txs.capacity() + codes.capacity() +
         logs.capacity() + (certificate ? certificate->capacity() : 0);
}

// The hash is bound as a blob, so it must be the raw bytes and not hex text.
Result<std::optional<TxLocation>> find_tx_location(const BankReader& bank, ByteView hash) {
  auto reading = PB_TRY(begin_reading(bank));
  db::Connection& conn = reading.lease.conn();
  if (!PB_TRY(table_exists(conn, kTxsTableExists))) return std::nullopt;
  auto st = PB_TRY(conn.cached(kTxLocation));
  PB_TRY_VOID(st.bind_blob(1, hash));
  if (!PB_TRY(st.step())) return std::nullopt;
  return TxLocation{PB_TRY(st.column_int64(0)), PB_TRY(st.column_int64(1))};
}

Result<std::optional<StoredBlockRow>> read_block_row(db::Connection& conn, int64_t height) {
  if (!PB_TRY(table_exists(conn, kBlocksTableExists))) return std::nullopt;
  auto st = PB_TRY(conn.cached(kBlockRow));
  PB_TRY_VOID(st.bind_int64(1, height));
  if (!PB_TRY(st.step())) return std::nullopt;
  StoredBlockRow row;
  row.height = height;
  // Read in the order the object was always built, so a damaged row fails at the same column.
  auto blob = [&](int i) -> Result<Bytes> {
    // Copied because SQLite keeps column memory valid only until the statement is stepped or
    // reset.
    ByteView v = PB_TRY(st.column_blob(i));
    return Bytes(v.begin(), v.end());
  };
  auto text = [&](int i) -> Result<std::string> { return std::string(PB_TRY(st.column_text(i))); };
  row.hash = PB_TRY(blob(0));
  row.parent = PB_TRY(blob(1));
  row.iteration = PB_TRY(st.column_int64(2));
  row.proposer = PB_TRY(st.column_int64(3));
  row.time = PB_TRY(st.column_int64(4));
  row.txs = PB_TRY(text(5));
  row.codes = PB_TRY(text(6));
  row.logs = PB_TRY(text(7));
  row.app_hash = PB_TRY(blob(8));
  // A NULL certificate leaves the optional empty instead of failing the row.
  if (st.column_type(9) != SQLITE_NULL) row.certificate = PB_TRY(text(9));
  return row;
}

// Finds the lowest certified height at or above the given one: with certificates at 4 and 7,
// asking for 5 gives 7.
Result<std::optional<int64_t>> read_certified_at(db::Connection& conn, int64_t height) {
  auto st = PB_TRY(conn.cached(kCertifiedAt));
  PB_TRY_VOID(st.bind_int64(1, height));
  // An aggregate without GROUP BY yields one row even when nothing matches, so no row is an error;
  // "none found" is the NULL tested next.
  if (!PB_TRY(st.step())) return fail("query returned no rows");
  if (st.column_type(0) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(PB_TRY(st.column_int64(0)));
}

RpcJson stored_block_json(const StoredBlockRow& row) {
  RpcJson block = stored_block_json_without_txs(row);
  block["txs"] = parsed_or_null(row.txs);
  return block;
}

// Leaves the txs key out rather than setting it to null, and does not parse row.txs. A certificate
// that is absent and one that does not parse both become null.
RpcJson stored_block_json_without_txs(const StoredBlockRow& row) {
  RpcJson block = RpcJson::object();
  block["height"] = row.height;
  block["hash"] = to_hex(row.hash);
  block["parent"] = to_hex(row.parent);
  block["iteration"] = row.iteration;
  block["proposer"] = row.proposer;
  block["time"] = row.time;
  block["codes"] = parsed_or_null(row.codes);
  block["logs"] = parsed_or_null(row.logs);
  block["app_hash"] = to_hex(row.app_hash);
  block["certificate"] = row.certificate ? parsed_or_null(*row.certificate) : RpcJson(nullptr);
  return block;
}

// Accepts just the compact form, such as [] or ["0a","ff"]; white space, uppercase digits and
// escapes are refused. Empty strings and odd digit counts pass. For ["ab"], end is 5: the digits
// stop at index 4 on the closing quote, and the next step reaches end.
bool is_written_hex_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  const size_t end = text.size() - 1;  // the closing bracket
  if (end == 1) return true;
  for (size_t i = 1;;) {
    // Here i is at most end, so the index is in range; after a trailing comma it lands on the
    // bracket and fails.
    if (text[i] != '"') return false;
    for (++i; i < end && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'));) ++i;
    if (i >= end || text[i] != '"') return false;
    if (++i == end) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

RpcJson certified_at_json(std::optional<int64_t> certified_at) {
  return certified_at ? RpcJson(*certified_at) : RpcJson(nullptr);
}

Result<std::optional<RpcJson>> load_owned_block(const BankReader& bank, int64_t height) {
  std::optional<StoredBlockRow> row;
  std::optional<int64_t> certified_at;
  {
    auto reading = PB_TRY(begin_reading(bank));
    row = PB_TRY(read_block_row(reading.lease.conn(), height));
    if (!row) return std::nullopt;
    // Read in the same transaction as the row, so a block that has a certificate gets its own
    // height here.
    certified_at = PB_TRY(read_certified_at(reading.lease.conn(), height));
  }
  // Built with the connection given back.
  RpcJson block = stored_block_json(*row);
  block["certified_at"] = certified_at_json(certified_at);
  return block;
}

// Gives 0 when there is no head yet, which callers cannot tell from a head at height 0.
Result<uint64_t> read_head(const BankReader& bank) {
  auto lease = PB_TRY(bank.reads->lease());
  auto head = PB_TRY(load_head(lease.conn()));
  return head ? head->height : 0;
}

}  // namespace pb
