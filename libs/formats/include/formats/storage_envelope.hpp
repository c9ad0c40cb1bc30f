#pragma once
// The private-storage request "ZST1": the four bytes "ZST1" followed by one JSON object in its one
// canonical text, signed by the requester and, to open a lease, by the provider as well.
//
//   {"request":{"network":[..32 numbers..],"signer":[..],"action":{"action":"open",...}},
//    "signature":"<128 hex digits>","consent":"<128 hex digits>"|null}
//
// Canonical text: no whitespace; members in declaration order; every member written, except
// "renews" which is left out when it has no value; 32-byte values as arrays of 32 decimal numbers;
// integers in plain decimal; texts through the shared JSON string escaper. The reader accepts a
// text only when writing back what it read gives the same bytes, so every other spelling of the
// same value (order, spaces, escapes, number forms, a missing "consent", a null "renews") is
// refused.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

inline constexpr size_t kMaxStorageEnvelopeBytes = 8192;

namespace storage_envelope {

struct Lease {
  Key32 provider{};  // signs "consent"
  uint64_t provider_nonce = 0;
  uint64_t owner_nonce = 0;
  Hash32 pointer{};
  Hash32 root{};  // chunk-proof root of the stored object
  uint32_t bytes = 0;
  uint64_t first = 0;
  uint32_t period = 0;
  uint16_t rounds = 0;
  uint64_t deposit = 0;
  uint32_t epoch = 0;
  uint64_t epoch_start = 0;
  uint8_t epoch_days = 0;
  Hash32 previous{};
  std::string record;  // a signed storage record as hex digits; not decoded here
  bool operator==(const Lease&) const = default;
};

struct Open {
  Lease lease;
  std::optional<Hash32> renews;
  bool operator==(const Open&) const = default;
};

struct Proof {
  Hash32 deal{};
  uint16_t round = 0;
  Hash32 seed{};
  std::string chunk;  // the chunk's bytes as hex digits; not decoded here
  std::vector<Hash32> siblings;
  bool operator==(const Proof&) const = default;
};

struct Cancel {
  Hash32 deal{};
  uint64_t nonce = 0;
  bool operator==(const Cancel&) const = default;
};

using Action = std::variant<Open, Proof, Cancel>;

struct Request {
  Hash32 network{};
  Key32 signer{};
  Action action;
  bool operator==(const Request&) const = default;
};

struct Signed {
  Request request;
  std::string signature;               // hex, kept exactly as sent
  std::optional<std::string> consent;  // hex for Open, absent (null) otherwise
  bool operator==(const Signed&) const = default;
};

}  // namespace storage_envelope

// Reads a whole "ZST1" transaction (magic included) for the chain `network`: size, magic, JSON,
// network, canonical text, the signer's signature, then the consent rule (a provider's signature
// for Open, null otherwise). The cheap tests come before the signatures. The error text is for
// logs and tests only: callers treat every failure alike. Never throws.
Result<storage_envelope::Signed> read_storage_envelope(ByteView tx, const Hash32& network);

// Appends the canonical JSON text of the request. Cannot fail.
void write_request_json(const storage_envelope::Request& request, std::string& out);

// The bytes "signature" and "consent" sign: "ZOLT/private-storage/request/v1", a zero byte, and
// the request's canonical JSON text.
Bytes storage_signing_message(const storage_envelope::Request& request);

// The whole canonical transaction, magic included (for wallets, providers and tests).
Bytes write_storage_envelope(const storage_envelope::Signed& envelope);

// True when `text` is 128 hex digits (either case, mixed allowed) of a strict Ed25519 signature
// by `key` over `message` itself (not hashed first).
bool verify_hex_signature(const Key32& key, ByteView message, std::string_view text);

}  // namespace pb
