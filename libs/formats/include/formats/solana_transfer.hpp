#pragma once
// A coin transfer signed by a Solana wallet, in Solana's legacy (unversioned) wire format, after
// the "SOL1" prefix that the caller removes. One shape only: one signature, one required signer,
// any number of ComputeBudget instructions (skipped unread), and exactly one System Program
// transfer from the fee payer (the first account key).

#include <cstdint>
#include <expected>
#include <vector>

#include "common/bytes.hpp"
#include "common/ed25519.hpp"

namespace pb {

inline constexpr size_t kMaxSolanaTxBytes = 1232;  // MAX_SOLANA_TX_BYTES

// The ComputeBudget program id: the Base58 text "ComputeBudget111111111111111111111111111111"
// decoded with the Bitcoin alphabet.
inline constexpr Key32 kComputeBudgetProgramId{0x03, 0x06, 0x46, 0x6f, 0xe5, 0x21, 0x17, 0x32, 0xff, 0xec, 0xad,
                                               0xba, 0x72, 0xc3, 0x9b, 0xe7, 0xbc, 0x8c, 0xe5, 0xbb, 0xc5, 0xf7,
                                               0x12, 0x6b, 0x2c, 0x43, 0x9b, 0x3a, 0x40, 0x00, 0x00, 0x00};

enum class SolanaTransferError : uint8_t {
  Malformed = 0,     // the bytes do not parse, or an index is out of range
  Unsupported = 1,   // well formed, but not the one accepted shape
  BadSignature = 2,  // the sender is not a valid key or the signature does not verify
};

struct SolanaTransferTx {
  Sig64 signature{};  // identifies the transfer for the replay check
  Key32 from{};       // sender, fee payer and first account key
  Key32 to{};
  Hash32 recent_blockhash{};
  uint64_t lamports = 0;
  bool operator==(const SolanaTransferTx&) const = default;
};

// Parses and verifies the bytes after "SOL1" (1 to 1,232 bytes). The signature check is strict
// and comes last; the first failing step decides the error.
std::expected<SolanaTransferTx, SolanaTransferError> parse_solana_transfer(ByteView tx);

// Compact-u16: 1 to 3 bytes, 7 bits each, least significant first, shortest form only, below
// 65,536. Anything else, or input ending inside the number, is Malformed.
std::expected<uint16_t, SolanaTransferError> read_shortvec(Reader& r);
void write_shortvec(Writer& w, uint16_t value);

// A compact-u16 count and that many 32-byte keys; Malformed when they do not fit the input.
std::expected<std::vector<Key32>, SolanaTransferError> read_solana_keys(Reader& r);

// The plain signed transfer a wallet would send (without "SOL1"): keys [from, to, System
// Program], header (1, 0, 1), one transfer instruction. For tools and tests.
Bytes build_solana_transfer(const SigningKey& from, const Key32& to, const Hash32& recent_blockhash, uint64_t lamports);

}  // namespace pb
