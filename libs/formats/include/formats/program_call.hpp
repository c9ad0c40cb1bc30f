#pragma once
// The program-call transaction "ZPC1": one signer who is also the payer, big-endian header
// fields, a call or deploy body, and an Ed25519 signature in the last 64 bytes.
//
//   0  "ZPC1"   4 kind (0 call, 1 deploy)   5 network [32]   37 signer [32]
//   69 sequence u64   77 fee u64   85 compute_limit u32   89 body   len-64 signature [64]
//   call body:   program [32], count u8 (<= 32), count x (key [32], writable 0|1),
//                data length u16, data
//   deploy body: code length u32 (<= 65,536), code

#include <cstdint>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/ed25519.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"

namespace pb {

inline constexpr uint32_t kMaxProgramComputeLimit = 1'400'000;
inline constexpr uint32_t kMaxProgramCodeBytes = 65'536;
inline constexpr size_t kMaxProgramCallAccounts = 32;

struct ProgramCall {
  Key32 program{};
  std::vector<CallAccount> accounts;  // the same pairs a v1 Call carries
  Bytes data;
  bool operator==(const ProgramCall&) const = default;
};

struct ProgramDeploy {
  Bytes code;
  bool operator==(const ProgramDeploy&) const = default;
};

using ProgramCallBody = std::variant<ProgramCall, ProgramDeploy>;

// A decoded program call. The network and the signature are not kept: decoding checked both.
struct ProgramCallTx {
  ProgramCallBody body;
  Key32 signer{};
  uint64_t sequence = 0;
  uint64_t fee = 0;
  uint32_t compute_limit = 0;
  bool operator==(const ProgramCallTx&) const = default;
};

// Decodes a whole "ZPC1" transaction (magic included) for the chain `network`. Success means the
// bytes are exactly one well-formed transaction for this network and the signature verifies
// strictly; every cheap check comes before the signature. The error text is for logs only:
// callers treat every failure alike.
Result<ProgramCallTx> decode_program_call(ByteView tx, const Hash32& network);

// BLAKE3 derive-key "ZOLT program call v1" over every byte but the last 64 (magic to end of
// body). Needs at least 64 bytes.
Hash32 program_call_digest(ByteView tx);

// The address of the program a deploy creates: BLAKE3 derive-key "ZOLT program id v1" over the
// signer and the sequence (u64 big-endian). The code plays no part.
Hash32 deployed_program_id(const ProgramCallTx& tx);

// Writes and signs a transaction (for wallets, tools and tests). It writes whatever the field
// widths can hold, limits included (so a caller can build a transaction the decoder refuses);
// fails when a count or length does not fit its field or `key` is not the transaction's signer.
Result<Bytes> encode_program_call(const ProgramCallTx& tx, const Hash32& network, const SigningKey& key);

}  // namespace pb
