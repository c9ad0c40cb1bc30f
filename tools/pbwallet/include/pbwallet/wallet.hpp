#pragma once
// What a wallet does with the ledger service: sign v1 transfers from an Ed25519 key file and talk
// to the service over JSON-RPC (submit, find, read results and balances). Used by the pbwallet
// program and by the JSON-RPC load bench.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/ed25519.hpp"
#include "common/result.hpp"
#include "voterd/rpc_client.hpp"

namespace pb {

// The fields of a transfer a wallet chooses; the fee fields cover one signature and the
// transfer's compute at the network's default prices with room to spare.
struct TransferOrder {
  Hash32 network{};
  Key32 to{};
  uint64_t amount = 0;
  uint64_t sequence = 0;  // lane 0
  uint64_t max_fee = 10'000;
  uint64_t compute_price = 1;
  uint32_t compute_limit = 1'000;
};

// The submitted bytes of a v1 transfer signed by the payer's own key (one authorization of kind 0).
Bytes sign_transfer(const SigningKey& payer, const TransferOrder& order);

// The standard base64 of the SHA-256 of a transaction's bytes: what `tx` looks it up by.
std::string tx_lookup_hash(ByteView tx);

// An account as the ledger reports it.
struct AccountView {
  std::string balance;  // decimal base units
  std::string next;     // next sequence of lane 0
  std::string nonce;
  std::string height;  // the committed height it was read at
};

// The outcome of broadcast_tx_sync.
struct Submission {
  uint64_t code = 0;  // 0 accepted, 1 refused
  std::string hash;   // upper-case hex SHA-256
  std::string log;    // the refusal text
};

// Where a transaction was found and what it did.
struct Placement {
  int64_t height = 0;
  uint64_t index = 0;
};
struct TxResult {
  std::string code;  // the result code as JSON text
  std::string log;
};

// 32 bytes from 64 hex digits of either case; none otherwise.
std::optional<Key32> parse_key_hex(std::string_view text);

// JSON-RPC calls on the service at address ("host:port").
Result<Hash32> query_network(std::string_view address, const RpcLimits& limits = {});
Result<AccountView> query_account(std::string_view address, const Key32& account, const RpcLimits& limits = {});
Result<Submission> submit_tx(std::string_view address, ByteView tx, const RpcLimits& limits = {});
// None while the service has not stored the transaction in a committed block.
Result<std::optional<Placement>> find_tx(std::string_view address, ByteView tx, const RpcLimits& limits = {});
Result<TxResult> tx_result(std::string_view address, const Placement& where, const RpcLimits& limits = {});

}  // namespace pb
