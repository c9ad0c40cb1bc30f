#pragma once
// The JSON-RPC 2.0 methods of the ledger service and their dispatcher. dispatch_rpc turns one
// request body into one reply text and never fails: a body that is not JSON, an unknown method and
// a failing method are all answered with a reply. Refusals by the ledger (a rejected transaction,
// an unsupported query) are results with a code of 1, never error objects.
//
// Every object in a reply is written with its keys in ascending byte order, at every level. The
// request's "id" comes back as the client wrote it: numbers keep their literal text (1.0 stays
// 1.0, 12345678901234567890123 keeps all its digits), texts keep their value, and an object or
// array id is written compactly with its keys sorted (of a repeated key, the last one counts).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/ip_address.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "ledgerd/rpc/block_texts.hpp"
#include "ledgerd/rpc/lookups.hpp"
#include "ledgerd/rpc/memory_budget.hpp"
#include "ledgerd/rpc/reply.hpp"
#include "ledgerd/rpc/transport.hpp"
#include "platform/channel.hpp"
#include "voter/frames.hpp"
#include "voter/peers.hpp"
#include "voter/sender.hpp"

namespace pb {

// The committee as `owned_committee` shows it: the voters of the peers file in file order, each
// with its Ed25519 public key as 64 lower-case hex digits, and the SHA-256 of the genesis file.
struct CommitteeVoter {
  uint16_t id = 0;
  std::string ed25519;
};
struct CommitteeListing {
  std::vector<CommitteeVoter> voters;
  Hash32 chain{};
};

// The listing of a peers file (voter ids 0, 1, 2, ... in file order) and the genesis file's bytes.
CommitteeListing committee_listing(const std::vector<PeerEntry>& peers, ByteView genesis_file);

// The admission check of a submitted transaction against the last committed state: no value when
// it is accepted, the reason when it is rejected, an error when the check itself failed. Takes the
// read lock itself; called from many connection threads at once.
using TxVerdict = Result<std::optional<std::string>>;
using TxAdmission = std::function<TxVerdict(ByteView tx)>;

// What every connection thread shares, fixed at start-up and read-only afterwards.
struct RpcContext {
  // The read pool the methods borrow connections from.
  BankReader bank;
  // The process's request memory budget (memory_budget.hpp); without one, parsed requests are not
  // counted (tests).
  std::shared_ptr<RpcMemoryBudget> budget;
  // Stored blocks encoded once and shared by the replies (`block`, `block_results`,
  // `owned_block`); they fail with "the block text cache is not available" without it.
  std::shared_ptr<BlockTexts> block_texts;
  // Keeps what `bank` points into (the shared Bank) alive as long as any connection thread runs.
  std::shared_ptr<const void> bank_owner;
  // The chain's network id (from the genesis) and the genesis peers (node id -> IP address).
  Key32 network{};
  std::map<std::string, IpAddress> peers;
  // The genesis file's "chain_id", shown by `status`.
  std::string chain_id;
  CommitteeListing committee;
  // The voters' mirror senders; an accepted transaction is offered to each without waiting.
  std::vector<MirrorQueue> mirrors;
  // The block engine's admission check; while it is absent, `broadcast_tx_sync` fails with
  // "transaction admission is not available".
  TxAdmission check_transaction;
};

// One request in, one reply out. Safe to call from many threads at once. The parsed request is
// made only with room for it in the memory budget: the transport's grant for the request (cut here
// to what this body can really parse into, then to what the request keeps once its tree is gone),
// or, without one, a grant of the context's budget. None when the room, or a block text another
// request is building, does not come before the call's deadline: the connection is then closed
// without a reply.
std::optional<RpcReply> dispatch_request(const RpcCall& call, const RpcContext& ctx);

// One request body in, one reply text out, for callers without a deadline (tests, tools).
std::string dispatch_rpc(ByteView body, const RpcContext& ctx);

// The transport's dispatcher over a shared context.
RpcDispatcher rpc_dispatcher(std::shared_ptr<const RpcContext> ctx);

// What a request's parsed tree can take at most, judged from its text; and, before the text is
// known, what a body of this length and its tree can take together.
size_t rpc_parse_bytes(std::string_view body);
size_t rpc_request_bytes(uint64_t body_length);

// The "height" parameter of `block`, `block_results` and `owned_block`: a JSON integer within the
// signed 64-bit range, or a text holding one (optional sign, digits only: "+7" and "007" are 7,
// " 7" and "7.0" are not). Anything else fails with "height is required". `params` may be null.
Result<int64_t> height_param(const JsonValue* params);

// The `block` and `block_results` results; "no block at height {h}" when there is none.
Result<RpcJson> block_view(const BankReader& bank, int64_t height);
Result<RpcJson> block_results_view(const BankReader& bank, int64_t height);

// The `abci_query` result, {"response": {...}}; `params` may be null.
Result<RpcJson> abci_query(const RpcContext& ctx, const JsonValue* params);

}  // namespace pb
