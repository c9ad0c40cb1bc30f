#pragma once
// The read side of the ledger as the JSON-RPC threads use it, and the lookups of stored blocks
// and transactions. Every read borrows a connection of the bank's read pool, makes its queries in
// one read transaction and gives the connection back before anything is built from what it read:
// parsing a stored block and writing a reply happen with no connection or lock held. None writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/read_pool.hpp"

namespace pb {

// The read-only connections the requests borrow. They outlive every user.
struct BankReader {
  ReadPool* reads = nullptr;
};

// A connection borrowed from the pool inside one read transaction, so that the queries of one
// lookup agree; the transaction is rolled back and the connection given back when it goes.
struct Reading {
  ReadPool::Lease lease;
  db::Transaction read;
  db::Connection& conn() { return lease.conn(); }
};
Result<Reading> begin_reading(const BankReader& bank);

// The JSON values of the replies: objects keep their keys in ascending byte order, so the written
// text is already in the order clients see.
using RpcJson = nlohmann::json;

// Compact text of a reply value (no white space; invalid UTF-8 in a text becomes U+FFFD).
std::string rpc_json_text(const RpcJson& value);

struct TxLocation {
  int64_t height = 0;
  int64_t index = 0;
  friend bool operator==(const TxLocation&, const TxLocation&) = default;
};

// Where the transaction whose SHA-256 is `hash` was first finalized. A hash of another length, or a
// ledger that has recorded no block yet, finds nothing. Errors: "bank lock unavailable", SQL and
// column-type failures.
Result<std::optional<TxLocation>> find_tx_location(const BankReader& bank, ByteView hash);

// One stored block's row, copied out of the database.
struct StoredBlockRow {
  int64_t height = 0;
  Bytes hash, parent, app_hash;
  int64_t iteration = 0, proposer = 0, time = 0;
  std::string txs, codes, logs;
  std::optional<std::string> certificate;  // none for NULL
  size_t bytes() const;
};

// On a connection inside a read transaction: the row at `height`, none when the table does not
// exist yet or has no such row. Column-type failures are errors.
Result<std::optional<StoredBlockRow>> read_block_row(db::Connection& conn, int64_t height);
// The lowest height at or above `height` whose stored block has a certificate; none when none does.
Result<std::optional<int64_t>> read_certified_at(db::Connection& conn, int64_t height);

// The stored block object of a row without "certified_at", and the value that goes there.
RpcJson stored_block_json(const StoredBlockRow& row);
// The same without "txs" (the last member in key order), for a caller that writes it itself.
RpcJson stored_block_json_without_txs(const StoredBlockRow& row);
// Whether a stored "txs" text is exactly as the block recorder writes it: a compact array of
// lower-case hex strings. Parsing such a text and writing it again gives back the same bytes.
bool is_written_hex_array(std::string_view text);
RpcJson certified_at_json(std::optional<int64_t> certified_at);

// The stored block at `height` as its JSON object ("app_hash", "certificate", "certified_at",
// "codes", "hash", "height", "iteration", "logs", "parent", "proposer", "time", "txs"): hashes in
// lower-case hex, the stored JSON columns parsed and written again (null when a text does not
// parse), "certified_at" the lowest height at or above this one whose block carries a certificate
// (null when none does). Nothing for a height that has no block. Errors as find_tx_location.
Result<std::optional<RpcJson>> load_owned_block(const BankReader& bank, int64_t height);

// The head height, 0 before the genesis is loaded. Errors as find_tx_location.
Result<uint64_t> read_head(const BankReader& bank);

}  // namespace pb
