#pragma once
// The read side of the ledger as the JSON-RPC threads use it, and the lookups of stored blocks
// and transactions. Every function here takes the read lock at entry and gives it back before it
// returns, on every path, and holds it for its own queries only; none writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"

namespace pb {

// The bank's read-only connection and the read lock that guards it. Both outlive every user.
struct BankReader {
  PoisonMutex* read_lock = nullptr;
  db::Connection* read_conn = nullptr;
};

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

// The stored block at `height` as its JSON object ("app_hash", "certificate", "certified_at",
// "codes", "hash", "height", "iteration", "logs", "parent", "proposer", "time", "txs"): hashes in
// lower-case hex, the stored JSON columns parsed and written again (null when a text does not
// parse), "certified_at" the lowest height at or above this one whose block carries a certificate
// (null when none does). Nothing for a height that has no block. Errors as find_tx_location.
Result<std::optional<RpcJson>> load_owned_block(const BankReader& bank, int64_t height);

// The head height, 0 before the genesis is loaded. Errors as find_tx_location.
Result<uint64_t> read_head(const BankReader& bank);

}  // namespace pb
