#include "ledgerd/rpc/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "ledgerd/rpc/body_budget.hpp"
#include "ledgerd/rpc/text_decoders.hpp"

namespace pb {
namespace {

constexpr std::string_view kQuorumText = "more than two thirds of the committee's stake; equal stakes on this network";
constexpr std::string_view kVoteDigestText =
    "BLAKE3 derive_key(\"ZOLT agreement message v2\") over [chain 32 bytes][kind u8][iteration u64 BE][32 bytes], "
    "chain being SHA-256 of the genesis file: kind 1 (vote) over the block hash, kind 3 (finalize) over 32 zero "
    "bytes";

// The id as the client wrote it (see the header): numbers by their literal text, objects with
// sorted keys and the last of repeated keys.
void append_id(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text; return;
    case JsonValue::Kind::String: append_json_string(out, v.text); return;
    case JsonValue::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        append_id(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      std::map<std::string_view, const JsonValue*> sorted;
      for (const auto& m : v.members) sorted[m.key] = &m.value;  // a later repetition replaces
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_id(out, *value);
      }
      out += '}';
      return;
    }
  }
}

std::string result_reply(std::string_view id, const RpcJson& result) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, rpc_json_text(result));
}

std::string error_reply(std::string_view id, int code, std::string_view message, const std::string* data) {
  RpcJson error = {{"code", code}, {"message", message}};
  if (data) error["data"] = *data;
  return fmt::format(R"({{"error":{},"id":{},"jsonrpc":"2.0"}})", rpc_json_text(error), id);
}

const JsonValue* member(const JsonValue* object, std::string_view name) {
  return object && object->is_object() ? object->find(name) : nullptr;
}

std::string_view text_or_empty(const JsonValue* v) { return v && v->is_string() ? std::string_view(v->text) : ""; }

Error unavailable(std::string_view what) { return Error(fmt::format("{} is not available", what)); }

Error no_block(int64_t height) { return Error(fmt::format("no block at height {}", height)); }

Result<RpcJson> tx_method(const RpcContext& ctx, const JsonValue* params) {
  // A hash that is not base64 is looked up as the empty hash, which finds nothing.
  Bytes hash = decode_base64_param(text_or_empty(member(params, "hash"))).value_or(Bytes{});
  auto location = PB_TRY(find_tx_location(ctx.bank, hash));
  if (!location) return fail("tx not found");
  return RpcJson{{"height", std::to_string(location->height)}, {"index", location->index}};
}

Result<RpcJson> status_method(const RpcContext& ctx) {
  const uint64_t height = PB_TRY(read_head(ctx.bank));
  return RpcJson{{"node_info", {{"network", ctx.chain_id}}},
                 {"sync_info", {{"catching_up", false}, {"latest_block_height", std::to_string(height)}}}};
}

Result<RpcJson> owned_block_method(const RpcContext& ctx, const JsonValue* params) {
  const int64_t height = PB_TRY(height_param(params));
  auto block = PB_TRY(load_owned_block(ctx.bank, height));
  return block ? std::move(*block) : RpcJson(nullptr);
}

RpcJson owned_committee_method(const RpcContext& ctx) {
  RpcJson voters = RpcJson::array();
  for (const auto& v : ctx.committee.voters) voters.push_back({{"ed25519", v.ed25519}, {"id", v.id}});
  return RpcJson{{"chain", to_hex(ctx.committee.chain)},
                 {"quorum", kQuorumText},
                 {"vote_digest", kVoteDigestText},
                 {"voters", std::move(voters)}};
}

Result<RpcJson> broadcast_tx_sync_method(const RpcContext& ctx, const JsonValue* params) {
  const Bytes tx = PB_TRY_CTX(decode_base64_param(text_or_empty(member(params, "tx"))), "tx must be base64");
  const std::string hash = to_hex_upper(sha256(ByteView(tx)));
  if (!ctx.check_transaction) return fail(unavailable("transaction admission"));
  const std::optional<std::string> rejection = PB_TRY(ctx.check_transaction(tx));
  if (!rejection) broadcast_transaction(ctx.mirrors, tx);
  return RpcJson{{"code", rejection ? 1 : 0},
                 {"codespace", ""},
                 {"data", ""},
                 {"hash", hash},
                 {"log", rejection ? *rejection : std::string()}};
}

enum class Method { Tx, Block, Status, AbciQuery, OwnedBlock, BlockResults, OwnedCommittee, BroadcastTxSync };

std::optional<Method> method_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Method>, 8> kMethods{{
      {"tx", Method::Tx},
      {"block", Method::Block},
      {"status", Method::Status},
      {"abci_query", Method::AbciQuery},
      {"owned_block", Method::OwnedBlock},
      {"block_results", Method::BlockResults},
      {"owned_committee", Method::OwnedCommittee},
      {"broadcast_tx_sync", Method::BroadcastTxSync},
  }};
  for (const auto& [n, m] : kMethods) {
    if (n == name) return m;
  }
  return std::nullopt;
}

Result<RpcJson> run_method(Method method, const RpcContext& ctx, const JsonValue* params) {
  switch (method) {
    case Method::Tx: return tx_method(ctx, params);
    case Method::Block: return block_view(ctx.bank, PB_TRY(height_param(params)));
    case Method::Status: return status_method(ctx);
    case Method::AbciQuery: return abci_query(ctx, params);
    case Method::OwnedBlock: return owned_block_method(ctx, params);
    case Method::BlockResults: return block_results_view(ctx.bank, PB_TRY(height_param(params)));
    case Method::OwnedCommittee: return owned_committee_method(ctx);
    case Method::BroadcastTxSync: return broadcast_tx_sync_method(ctx, params);
  }
  return fail("unknown method");
}

// `id` is left as the reply's id text as soon as it is known.
std::string dispatch_checked(ByteView body, const RpcContext& ctx, std::string& id) {
  auto request = read_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!request) return error_reply("null", -32700, "parse error", nullptr);

  const JsonValue* params = nullptr;
  const JsonValue* method_name = nullptr;
  if (request->is_object()) {
    if (const JsonValue* v = request->find("id")) {
      std::string text;
      append_id(text, *v);
      id = std::move(text);
    }
    params = request->find("params");
    method_name = request->find("method");
  }
  std::optional<Method> method;
  if (method_name && method_name->is_string()) method = method_named(method_name->text);
  if (!method) return error_reply(id, -32601, "method not found", nullptr);

  // A "params" that is not an object makes every parameter absent.
  if (params && !params->is_object()) params = nullptr;
  auto result = run_method(*method, ctx, params);
  if (!result) {
    const std::string data = result.error().text();
    return error_reply(id, -32603, "internal error", &data);
  }
  return result_reply(id, *result);
}

}  // namespace

CommitteeListing committee_listing(const std::vector<PeerEntry>& peers, ByteView genesis_file) {
  CommitteeListing listing;
  listing.chain = sha256(genesis_file);
  listing.voters.reserve(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    listing.voters.push_back(CommitteeVoter{static_cast<uint16_t>(i), to_hex(peers[i].public_key)});
  }
  return listing;
}

std::string dispatch_rpc(ByteView body, const RpcContext& ctx) {
  static BodyBudget budget(kRpcBodyBudgetBytes);
  std::string id = "null";
  try {
    auto grant = budget.take(body.size());
    return dispatch_checked(body, ctx, id);
  } catch (const std::exception& e) {
    // Out of memory while building a reply, say: the client still gets an answer.
    const std::string data = e.what();
    return error_reply(id, -32603, "internal error", &data);
  }
}

RpcDispatcher rpc_dispatcher(std::shared_ptr<const RpcContext> ctx) {
  return [ctx = std::move(ctx)](ByteView body) { return dispatch_rpc(body, *ctx); };
}

Result<int64_t> height_param(const JsonValue* params) {
  const JsonValue* h = member(params, "height");
  std::string_view text;
  if (h && h->is_string()) {
    text = h->text;
  } else if (h && h->kind == JsonValue::Kind::Number && h->is_integer()) {
    text = h->text;  // an integer literal is its own decimal text; the range is checked below
  } else {
    return fail("height is required");
  }
  auto parsed = parse_i64_param(text);
  if (!parsed) return fail("height is required");
  return *parsed;
}

Result<RpcJson> block_view(const BankReader& bank, int64_t height) {
  auto block = PB_TRY(load_owned_block(bank, height));
  if (!block) return fail(no_block(height));
  std::string app_hash;
  if (height >= 2) {
    auto previous = PB_TRY(load_owned_block(bank, height - 1));
    if (previous) {
      auto it = previous->find("app_hash");
      if (it != previous->end() && it->is_string()) {
        app_hash = it->get<std::string>();
        std::transform(app_hash.begin(), app_hash.end(), app_hash.begin(),
                       [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
      }
    }
  }
  RpcJson txs = RpcJson::array();
  if (auto it = block->find("txs"); it != block->end() && it->is_array()) {
    for (const auto& t : *it) {
      std::optional<Bytes> bytes = t.is_string() ? from_hex(t.get_ref<const std::string&>()) : std::nullopt;
      txs.push_back(bytes ? base64_encode(*bytes) : std::string());
    }
  }
  RpcJson hash = nullptr;
  if (auto it = block->find("hash"); it != block->end()) hash = *it;
  RpcJson header = RpcJson::object();
  header["app_hash"] = app_hash;
  header["height"] = std::to_string(height);
  RpcJson data = RpcJson::object();
  data["txs"] = std::move(txs);
  RpcJson body = RpcJson::object();
  body["data"] = std::move(data);
  body["header"] = std::move(header);
  RpcJson block_id = RpcJson::object();
  block_id["hash"] = std::move(hash);
  RpcJson result = RpcJson::object();
  result["block"] = std::move(body);
  result["block_id"] = std::move(block_id);
  return result;
}

Result<RpcJson> block_results_view(const BankReader& bank, int64_t height) {
  auto block = PB_TRY(load_owned_block(bank, height));
  if (!block) return fail(no_block(height));
  auto array_of = [&](const char* key) -> const RpcJson* {
    auto it = block->find(key);
    return it != block->end() && it->is_array() ? &*it : nullptr;
  };
  const RpcJson* codes = array_of("codes");
  const RpcJson* logs = array_of("logs");
  RpcJson results = RpcJson::array();
  const size_t n = std::min(codes ? codes->size() : 0, logs ? logs->size() : 0);
  for (size_t i = 0; i < n; ++i) results.push_back({{"code", (*codes)[i]}, {"log", (*logs)[i]}});
  return RpcJson{{"height", std::to_string(height)}, {"txs_results", std::move(results)}};
}

}  // namespace pb
