#pragma once
// The five built-in programs: their ids and the instruction data a v1 Call hands them. An
// instruction is a varint tag followed by the variant's fields (little-endian integers, bounded
// strings and lists as in formats/cursor.hpp) with nothing after the last field.
//
// The token, storage and bandwidth decoders answer only whether the data is an instruction; the
// escrow and stake decoders also say why not, as a TxDecodeError. The encoders write the one form
// the decoders accept; they serve wallets, tools and tests, never the ledger's checks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "formats/cursor.hpp"

namespace pb {

// Each the derive-key hash of an empty input under "ZOLT <name> program v1", computed once. Each
// is also the id of the ledger account that holds the program's funds.
const Hash32& token_program_id();
const Hash32& storage_program_id();
const Hash32& bandwidth_program_id();
const Hash32& escrow_program_id();
const Hash32& stake_program_id();

enum class BuiltinProgram : uint8_t { Token, Storage, Bandwidth, Escrow, Stake };
// Which built-in program a Call's program id names, compared in the order token, storage,
// bandwidth, escrow, stake; nothing for any other id (a deployed program or none).
std::optional<BuiltinProgram> builtin_program_of(const Hash32& program);

// 1 to 32 bytes of valid UTF-8 with no character below U+0020 and none in U+007F..U+009F.
bool valid_token_name(ByteView name);

inline constexpr uint8_t kMaxTokenDecimals = 18;
inline constexpr uint32_t kMaxTokenSymbol = 10;
inline constexpr uint32_t kMaxTokenName = 32;

struct TokenInstruction {
  struct Create {             // 0
    uint8_t decimals = 0;     // below 19
    uint64_t max_supply = 0;  // not 0
    std::string symbol;       // 1 to 10 of A-Z and 0-9
    std::string name;         // passes valid_token_name
    bool operator==(const Create&) const = default;
  };
  struct Mint {  // 1
    Hash32 token{};
    Key32 to{};
    uint64_t amount = 0;
    bool operator==(const Mint&) const = default;
  };
  struct Transfer {  // 2
    Hash32 token{};
    Key32 to{};
    uint64_t amount = 0;
    bool operator==(const Transfer&) const = default;
  };
  struct Burn {  // 3
    Hash32 token{};
    uint64_t amount = 0;
    bool operator==(const Burn&) const = default;
  };
  struct Approve {  // 4
    Hash32 token{};
    Key32 spender{};
    uint64_t amount = 0;
    uint64_t expiry = 0;  // ledger seconds
    bool operator==(const Approve&) const = default;
  };
  struct TransferFrom {  // 5
    Hash32 token{};
    Key32 owner{};
    Key32 to{};
    uint64_t amount = 0;
    bool operator==(const TransferFrom&) const = default;
  };
  std::variant<Create, Mint, Transfer, Burn, Approve, TransferFrom> value;
  bool operator==(const TokenInstruction&) const = default;
};

inline constexpr uint32_t kMinDealSize = 1;
inline constexpr uint32_t kMaxDealSize = 67108864;  // 2^26 bytes
inline constexpr uint32_t kMaxDealRounds = 525600;
inline constexpr uint32_t kMaxProofOpenings = 4;
inline constexpr uint32_t kMaxOpeningData = 256;
inline constexpr uint32_t kMaxOpeningSiblings = 18;

// One answered storage challenge: a chunk and its path to the deal's root.
struct ProofOpening {
  Hash32 deal{};
  uint32_t chunk = 0;            // the chunk's index
  Bytes data;                    // the chunk's contents, at most 256 bytes
  std::vector<Hash32> siblings;  // at most 18
  bool operator==(const ProofOpening&) const = default;
};

struct StorageInstruction {
  struct Deposit {  // 0
    uint64_t amount = 0;
    bool operator==(const Deposit&) const = default;
  };
  struct OpenDeal {  // 1
    Key32 provider{};
    Hash32 root{};
    uint32_t size = 0;          // 1 to 2^26 bytes
    uint8_t storage_class = 0;  // 0 or 1 (the wire field "class")
    uint64_t price = 0;
    uint32_t rounds = 0;  // 1 to 525,600
    bool operator==(const OpenDeal&) const = default;
  };
  struct Accept {  // 2
    Hash32 deal{};
    bool operator==(const Accept&) const = default;
  };
  struct Prove {  // 3
    uint64_t round = 0;
    std::vector<ProofOpening> openings;  // 1 to 4
    bool operator==(const Prove&) const = default;
  };
  struct End {  // 4
    Hash32 deal{};
    bool operator==(const End&) const = default;
  };
  struct Withdraw {  // 5
    uint64_t amount = 0;
    bool operator==(const Withdraw&) const = default;
  };
  std::variant<Deposit, OpenDeal, Accept, Prove, End, Withdraw> value;
  bool operator==(const StorageInstruction&) const = default;
};

// The transaction's account is the relay in SetPrice and Redeem and the payer in the others.
struct BandwidthInstruction {
  struct SetPrice {  // 0
    uint64_t price = 0;
    bool operator==(const SetPrice&) const = default;
  };
  struct OpenChannel {  // 1
    Key32 reader{};
    Key32 relay{};
    uint64_t amount = 0;
    bool operator==(const OpenChannel&) const = default;
  };
  struct Redeem {  // 2: amount is cumulative; signature is the reader's receipt
    Key32 payer{};
    Key32 reader{};
    uint64_t amount = 0;
    Sig64 signature{};
    bool operator==(const Redeem&) const = default;
  };
  struct StartWithdrawal {  // 3
    Key32 reader{};
    Key32 relay{};
    bool operator==(const StartWithdrawal&) const = default;
  };
  struct Withdraw {  // 4
    Key32 reader{};
    Key32 relay{};
    bool operator==(const Withdraw&) const = default;
  };
  std::variant<SetPrice, OpenChannel, Redeem, StartWithdrawal, Withdraw> value;
  bool operator==(const BandwidthInstruction&) const = default;
};

// The transaction's account is the buyer of an Open.
struct EscrowInstruction {
  struct Open {  // 0
    Hash32 order{};
    Key32 merchant{};
    Key32 app{};
    uint64_t amount = 0;
    uint32_t timeout = 0;  // the escrow's lifetime in seconds
    bool operator==(const Open&) const = default;
  };
  struct Release {  // 1
    Hash32 escrow{};
    bool operator==(const Release&) const = default;
  };
  struct Refund {  // 2
    Hash32 escrow{};
    bool operator==(const Refund&) const = default;
  };
  struct Settle {  // 3
    Hash32 escrow{};
    bool operator==(const Settle&) const = default;
  };
  std::variant<Open, Release, Refund, Settle> value;
  bool operator==(const EscrowInstruction&) const = default;
};

inline constexpr uint32_t kMaxCandidateAddress = 64;

// The transaction's account is the operator of Candidate, Bond, Unbond and Claim.
struct StakeInstruction {
  struct Candidate {     // 0
    Key32 voting_key{};  // the Ed25519 key the operator's voter signs with
    Key32 payout{};      // receives the voter's payouts
    Bytes address;       // network address as text, at most 64 bytes
    bool operator==(const Candidate&) const = default;
  };
  struct Bond {  // 1
    uint64_t amount = 0;
    bool operator==(const Bond&) const = default;
  };
  struct Unbond {  // 2
    uint64_t amount = 0;
    bool operator==(const Unbond&) const = default;
  };
  struct Claim {  // 3
    bool operator==(const Claim&) const = default;
  };
  struct Approve {  // 4 (`operator` on the wire; a keyword here)
    Key32 operator_id{};
    bool operator==(const Approve&) const = default;
  };
  struct Unapprove {  // 5
    Key32 operator_id{};
    bool operator==(const Unapprove&) const = default;
  };
  std::variant<Candidate, Bond, Unbond, Claim, Approve, Unapprove> value;
  bool operator==(const StakeInstruction&) const = default;
};

std::optional<TokenInstruction> decode_token_instruction(ByteView data);
std::optional<StorageInstruction> decode_storage_instruction(ByteView data);
std::optional<BandwidthInstruction> decode_bandwidth_instruction(ByteView data);
// Truncated (also for empty data), TrailingBytes, BadVarint or BadTag.
V1Decoded<EscrowInstruction> decode_escrow_instruction(ByteView data);
// As for escrow, plus OverLimit for a Candidate address over 64 bytes.
V1Decoded<StakeInstruction> decode_stake_instruction(ByteView data);

Bytes encode_token_instruction(const TokenInstruction& ins);
Bytes encode_storage_instruction(const StorageInstruction& ins);
Bytes encode_bandwidth_instruction(const BandwidthInstruction& ins);
Bytes encode_escrow_instruction(const EscrowInstruction& ins);
Bytes encode_stake_instruction(const StakeInstruction& ins);

}  // namespace pb
