#pragma once
// The genesis file: the one JSON document that fixes a ledger's starting state and chain
// parameters, given byte for byte to every voter. This file holds its model, the reading rules
// (records as objects or arrays, unknown, repeated and missing members refused with the reader's
// messages and their line and column), the canonical text `genesis_json`, the genesis root, and
// the validated `GenesisConfig` kept for the life of the process.
//
// Amounts and ids stay text here exactly as the file spells them; they are checked when the
// genesis is loaded into a ledger.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/ip_address.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace pb {

enum class PaymentProfile { ShortBlocks };

struct GenesisFees {
  std::string per_signature;   // base units per signature
  std::string leader_percent;  // share of a fee paid to the block's proposer, 0 to 100
  friend bool operator==(const GenesisFees&, const GenesisFees&) = default;
};

struct GenesisVoter {
  std::string payout;  // 64-hex public id of the voter's payout account
  std::string stake;   // base units
  friend bool operator==(const GenesisVoter&, const GenesisVoter&) = default;
};

struct GenesisCandidate {
  std::string operator_id;  // the member "operator": 64-hex public id of the operator account
  std::string voting_key;   // 64-hex Ed25519 voting key
  std::string address;      // free text
  friend bool operator==(const GenesisCandidate&, const GenesisCandidate&) = default;
};

struct GenesisStake {
  uint64_t period = 0;
  uint16_t seats = 0;
  std::vector<std::string> approvers;  // in the given order, repetitions kept
  std::map<std::string, GenesisCandidate> candidates;
  friend bool operator==(const GenesisStake&, const GenesisStake&) = default;
};

// Every map is ordered by its key text in ascending byte order, one entry per key (a key repeated
// in the file keeps its later value).
struct Genesis {
  std::string network;
  std::map<std::string, IpAddress> peers;  // node id (40 hex digits) -> address
  std::map<std::string, std::string> accounts;
  std::map<std::string, std::string> bonds;
  std::optional<PaymentProfile> payment_profile;
  std::optional<GenesisFees> fees;
  bool state_commitment = false;
  std::map<std::string, GenesisVoter> voters;
  std::optional<GenesisStake> stake;
  friend bool operator==(const Genesis&, const Genesis&) = default;
};

struct GenesisFile {
  std::string chain_id;
  Genesis app_state;
};

// Reads the whole genesis file. Other top-level members are skipped.
Result<GenesisFile> read_genesis_file(std::string_view bytes);
// Reads one JSON text holding the application state (whitespace may follow it, nothing else).
Result<Genesis> read_genesis(std::string_view text);
// Reads an already parsed application state value.
Result<Genesis> genesis_from_json(const JsonValue& value);

// The canonical text of the application state: compact, members in declaration order, optional
// members only when set, maps in key byte order, strings as read with the canonical escapes, peer
// addresses in their canonical form.
std::string genesis_json(const Genesis& genesis);

// BLAKE3 derive-key "ZOLT private bank genesis v1" over the chain id's byte length (u64
// big-endian), the chain id and genesis_json(genesis).
Hash32 genesis_root(std::string_view chain_id, const Genesis& genesis);

// The validated genesis, built once at start-up and read without locks afterwards.
struct GenesisConfig {
  GenesisFile file;
  Key32 network{};
  Hash32 genesis_root{};

  const Genesis& genesis() const { return file.app_state; }
  // "short-blocks" raises the per-block transaction cap.
  bool short_blocks() const { return file.app_state.payment_profile.has_value(); }
};

// The start-up checks in order: chain id length, network id, a network and validators, a peer per
// bond with a 40-hex-digit node id, the genesis root, equal voter stakes. The first failing check's
// message is the error.
Result<GenesisConfig> build_genesis_config(GenesisFile file);

}  // namespace pb
