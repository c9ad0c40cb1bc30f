#pragma once
// The four signed agreement messages, the digest every signature covers, signing and strict
// verification, and the byte encoding used on the wire and in the voter's state log.

#include <cstdint>
#include <variant>
#include <vector>

#include "agreement/block.hpp"
#include "common/bytes.hpp"
#include "common/ed25519.hpp"
#include "common/result.hpp"

namespace pb {

// A leader's offer of a block; signed by block.proposer.
struct Proposal {
  Block block;
  Sig64 signature{};
  bool operator==(const Proposal&) const = default;
};

// A voter backs the block with `hash` in `iteration`.
struct Vote {
  uint16_t voter = 0;
  uint64_t iteration = 0;
  Hash32 hash{};
  Sig64 signature{};
  bool operator==(const Vote&) const = default;
};

// A voter gives up on `iteration`.
struct Timeout {
  uint16_t voter = 0;
  uint64_t iteration = 0;
  Sig64 signature{};
  bool operator==(const Timeout&) const = default;
};

// A voter declares the notarized block of `iteration` final.
struct Final {
  uint16_t voter = 0;
  uint64_t iteration = 0;
  Sig64 signature{};
  bool operator==(const Final&) const = default;
};

// A closed set of four kinds; the variant index is the wire kind byte minus one.
using Message = std::variant<Proposal, Vote, Timeout, Final>;

// The kind number hashed into a signed digest (not the wire kind byte, which is this plus one).
enum class DigestKind : uint8_t { Proposal = 0, Vote = 1, Timeout = 2, Final = 3 };

// Public keys indexed by voter id.
using KeyTable = std::vector<Key32>;

// Encoded sizes. A proposal is kProposalBaseSize plus 4 + length per transaction.
inline constexpr size_t kProposalBaseSize = 119;
inline constexpr size_t kVoteSize = 107;
inline constexpr size_t kTimeoutSize = 75;
inline constexpr size_t kFinalSize = 75;
// The largest input decode_message looks at (8 MiB).
inline constexpr size_t kMaxMessageSize = 8u << 20;

// The block's iteration for a proposal, the message's own otherwise.
uint64_t message_iteration(const Message& m);
// The voter whose key must verify the signature: the proposer of a proposal, the voter otherwise.
uint16_t message_signer(const Message& m);
// The message's digest kind.
DigestKind message_digest_kind(const Message& m);

// derive_key("ZOLT agreement message v2", chain_id || kind || iteration be64 || data): the 32 bytes
// that are signed. The voter id is not part of it.
Hash32 message_digest(const Hash32& chain_id, DigestKind kind, uint64_t iteration, const Hash32& data);

// The digest a message's signature covers: block_hash for a proposal, the voted hash for a vote,
// 32 zero bytes for a timeout or final.
Hash32 message_signing_digest(const Hash32& chain_id, const Message& m);

// Signing: the returned message carries key's signature over its digest. Cannot fail. The signer
// field (proposer or voter) is whatever the caller set; the key is not checked against it.
Proposal sign_proposal(const SigningKey& key, const Hash32& chain_id, Block block);
Vote sign_vote(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration, const Hash32& hash);
Timeout sign_timeout(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration);
Final sign_final(const SigningKey& key, const Hash32& chain_id, uint16_t voter, uint64_t iteration);

// False when voter is not below keys.size(); otherwise strict Ed25519 verification of signature
// over the 32-byte digest under keys[voter]. Never an error.
bool verify_voter_signature(const KeyTable& keys, uint16_t voter, const Hash32& digest, const Sig64& signature);

// The length encode_message produces.
size_t encoded_message_size(const Message& m);
// The wire encoding (big-endian). Never fails; counts and lengths are written as 32-bit values
// unchecked, so producers keep blocks within the decoder's limits.
Bytes encode_message(const Message& m);
// Appends the encoding to out.
void encode_message_to(const Message& m, Bytes& out);

// Decodes exactly one message occupying all of `bytes`. Any fault (length outside 1..8 MiB, an
// unknown kind, a short header, a count above 65,536, a transaction running past the end, a short
// signature, trailing bytes) gives the single error "malformed message"; nothing partial is
// returned. Checks form only: signatures, membership and leadership are the engine's business.
// Reserves room for at most 1024 transactions before they are actually read.
Result<Message> decode_message(ByteView bytes);

}  // namespace pb
