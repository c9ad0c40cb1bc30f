#pragma once
// The blocks as the committee agreed on them: agreement_blocks holds one row per applied height
// (header fields, transactions, their codes and logs, the application hash and, when the block came
// with one, its certificate), agreement_txs one row per distinct transaction, keyed by the SHA-256
// of its bytes, pointing at the height and position where those bytes were first finalized.
//
// Both tables are created on first use, by the recording itself, so a ledger that has applied no
// block does not have them; readers check for them first. Rows are only inserted or replaced,
// never deleted, and are written inside the block's own transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agreement/block.hpp"
#include "agreement/certificate.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"

namespace pb {

// The two CREATE statements, run as one batch at the start of every recording.
inline constexpr std::string_view kCreateAgreementTables =
    "CREATE TABLE IF NOT EXISTS agreement_blocks(height INTEGER PRIMARY KEY, hash BLOB NOT NULL, "
    "parent BLOB NOT NULL, iteration INTEGER NOT NULL, proposer INTEGER NOT NULL, time INTEGER NOT NULL, "
    "txs TEXT NOT NULL, codes TEXT NOT NULL, logs TEXT NOT NULL, app_hash BLOB NOT NULL, certificate TEXT); "
    "CREATE TABLE IF NOT EXISTS agreement_txs(hash BLOB PRIMARY KEY, height INTEGER NOT NULL, idx INTEGER NOT NULL)";

// The compact JSON columns: `txs` the transactions as lower-case hex strings, `codes` the result
// codes, `logs` the result logs as JSON strings (\" \\ \b \t \n \f \r, \u00xx for the other bytes
// below 0x20, everything else as it stands). An empty list is "[]".
std::string block_txs_json(const std::vector<Bytes>& txs);
std::string block_codes_json(std::span<const TxResult> results);
std::string block_logs_json(std::span<const TxResult> results);

// Records an applied block on the write connection, inside the block's open transaction: creates
// the tables when missing, adds an agreement_txs row for every transaction whose hash is not stored
// yet (an earlier height, or an earlier position in this block, keeps it), and writes the block's
// row, replacing a row of the same height whole (a block delivered again gets the certificate of
// that delivery, NULL without one). `hash` must be block_hash(block); `outcome` holds one result per
// transaction (the lists are written as given). A height, iteration or time above 2^63 - 1, and any SQL error, fail the
// recording; the caller then fails the block.
Status record_agreement_block(db::Connection& conn, uint64_t height, const Block& block, const Hash32& hash,
                              const BlockOutcome& outcome, const std::optional<Certificate>& certificate);

}  // namespace pb
