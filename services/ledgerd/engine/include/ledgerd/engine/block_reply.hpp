#pragma once
// The block reply: what a committed block answered, kept in the `reply` column of the head row as
// the Protocol Buffers message ResponseFinalizeBlock (ABCI 2.0 field numbers). Only the reply of
// the latest block is kept; it is read back when that block is delivered again after a restart,
// and by the inspect mode.
//
// The codec is written by hand so that every voter stores the same bytes and every malformed reply
// is refused with the same text. Decoding follows proto3: fields in any order, unknown fields
// skipped by their wire type, repeated fields appended, a later singular field replacing an
// earlier one (embedded messages merge), strings checked as UTF-8, and nesting (embedded messages
// and groups alike) at most 100 deep.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

// One transaction's result: code 0 took effect, any other code was refused with `log` as reason.
struct TxResult {
  std::string log;  // UTF-8 text
  uint32_t code = 0;
  bool operator==(const TxResult&) const = default;
};

// An Ed25519 key with its new voting power. The block engine makes none; decoding keeps any.
struct ValidatorUpdate {
  Bytes pub_key;
  int64_t power = 0;
  bool operator==(const ValidatorUpdate&) const = default;
};

// The outcome of one applied block.
struct BlockOutcome {
  std::vector<TxResult> results;  // one per transaction, in block order
  std::vector<ValidatorUpdate> validator_updates;
  Bytes app_hash;  // 32 bytes for an applied block; empty in the reply of height 0
  bool operator==(const BlockOutcome&) const = default;
};

// The stored reply. Fields at their default (code 0, empty log, empty hash, power 0) are left out;
// a block without transactions is 0x2A 0x20 and its 32-byte hash. Cannot fail. Logs must be UTF-8,
// as the decoder refuses anything else.
Bytes encode_block_reply(const BlockOutcome& outcome);

// The outcome kept in stored reply bytes: (log, code) of each ExecTxResult, key and power of each
// ValidatorUpdate, and the app hash at whatever length it has; every other field is read, checked
// and dropped. Malformed bytes fail with "failed to decode Protobuf message: ", the fields
// enclosing the fault innermost first ("ExecTxResult.log: ResponseFinalizeBlock.tx_results: "),
// and the reason; an update whose key is missing or not the Ed25519 kind fails with
// "stored validator update is not Ed25519". Changes nothing.
Result<BlockOutcome> decode_block_reply(ByteView bytes);

}  // namespace pb
