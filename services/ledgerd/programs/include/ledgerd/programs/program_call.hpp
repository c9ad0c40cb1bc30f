#pragma once
// The program-call transaction "ZPC1" inside a finalized block: its signer pays a flat fee, which is
// burned whole, and its sequence is the signer's nonce; the program is deployed or called with
// run_program, the units used are taken off the block's compute budget and one "C" record goes into
// the block's effects hash.
//
// A refusal (bad transaction, payer, sequence, fee, funds or block budget) changes nothing and
// writes no record; a failed run still burns the fee, advances the nonce, takes its units and
// writes its record.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/programs/run_program.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

// The only fee a program call may carry, in base units.
inline constexpr uint64_t PROGRAM_CALL_FEE = 500;

// The "C" record of an executed program call: the tag, the BLAKE3 hash of the raw transaction,
// code (u32), units used, signer, the signer's balance and nonce after the transaction, then each
// written account (ascending) as its id and the BLAKE3 hash of its new data. Integers big-endian.
Bytes program_call_record(ByteView tx, uint32_t code, uint64_t used, const Key32& signer, uint64_t balance,
                          uint64_t nonce, const std::map<Key32, vm::VmAccount>& written);

// Executes one "ZPC1" transaction on the block's write connection for the chain `network`.
// `remaining` is the block's compute budget left, reduced by the units used; `totals` move the fee
// from supply to burned. Returns (log, code); an error is internal ("payer vanished", "sequence
// exhausted", "supply underflow", "burn overflow", SQL and run_program's errors) and refuses the
// block.
Result<TxResult> apply_program_call(db::Connection& conn, const Hash32& network, ByteView tx, SupplyTotals& totals,
                                    uint64_t& remaining, EffectsHasher& hasher);

}  // namespace pb
