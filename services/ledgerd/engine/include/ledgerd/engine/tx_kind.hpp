#pragma once
// The kind of a submitted transaction, told by its leading bytes alone. Every part of the block
// engine (admission, proposal screening, block application) dispatches on it the same way.

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace pb {

enum class TxKind : uint8_t {
  SolanaTransfer,  // "SOL1" then a signed Solana transfer
  V1,              // first byte 0x01: a v1 transaction
  ProgramCall,     // "ZPC1"
  StorageRequest,  // "ZST1"
  Retired,         // anything else, the empty transaction included
};

// The answer to every Retired transaction, in admission and as its result in a block.
inline constexpr std::string_view kRetiredTxMessage = "200-byte payments are retired; use transaction format v1";

// The four-byte prefixes are looked for only in transactions of four bytes or more; a shorter one
// is V1 when it starts with 0x01 and Retired otherwise. The kinds exclude each other.
TxKind tx_kind(ByteView tx);

// "SolanaTransfer", "V1", "ProgramCall", "StorageRequest", "Retired".
std::string_view tx_kind_name(TxKind kind);

}  // namespace pb
