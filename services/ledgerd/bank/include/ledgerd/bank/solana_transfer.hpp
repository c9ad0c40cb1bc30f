#pragma once
// Plain Solana transfers ("SOL1" followed by a signed legacy Solana transaction): one System
// Transfer from the fee payer to one recipient, Solana keys being the ledger's ids and lamports its
// base units. Replay protection is Solana's: the transaction names the block hash of one of the
// last 151 blocks (`recent_blocks`) and each signature is taken once (`solana_signatures`, kept
// as long as a hash it could name is kept). No nonce is involved.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/solana_transfer.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/outcome.hpp"

namespace pb {

// Heights more than this below the newest block lose their recent_blocks row, and the signatures
// applied at them their solana_signatures row.
inline constexpr int64_t RECENT_BLOCKS_KEPT = 150;

// Records the block's hash under its height and forgets the hashes and signatures of heights below
// height - 150. Called once per block, after its transactions, inside the block's transaction.
Status record_recent_block(db::Connection& conn, uint64_t height, const Hash32& block_hash);

// The admission check of a "SOL1" transaction (the bytes include the prefix): only reads. Rejects
// with "not a supported Solana transfer", "blockhash not found or too old", "signature already
// processed" or "fee payer cannot pay the fee" (a missing payer has balance 0); the amount is not
// looked at. SQL errors and unreadable stored values are internal errors.
Checked<SolanaTransferTx> check_solana_transfer(db::Connection& conn, ByteView tx);
// The same over what parse_solana_transfer answered for the bytes after the prefix: the admission
// check parses (verifying the signature) before taking the read lock.
Checked<SolanaTransferTx> check_solana_transfer(db::Connection& conn,
                                                const std::expected<SolanaTransferTx, SolanaTransferError>& parsed);

// Applies a "SOL1" transaction of block `height` inside the block's transaction. A rejection of the
// check is the result (1, its text) and writes nothing. Otherwise the signature is consumed, the
// fee per signature is charged in every case, the amount moves unless the payer cannot cover it
// after the fee (1, "insufficient funds") or the recipient would overflow (1, "recipient balance
// overflow"), the fee is split with distribute_fee, and the 149-byte "S" record (tag, signature,
// code, payer and its balance, recipient and its balance, read after the split) is fed. A payer
// without an account (possible only with a fee of 0) is treated as balance 0, nonce 0. An error is
// internal: the caller refuses the whole block.
Result<TxResult> apply_solana_transfer(db::Connection& conn, ByteView tx, uint64_t height,
                                       const std::optional<Key32>& payout, SupplyTotals& totals, EffectsHasher& hasher);

}  // namespace pb
