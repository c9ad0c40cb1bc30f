#include "ledgerd/rpc/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/rpc/block_texts.hpp"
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

// {"id":...,"jsonrpc":"2.0","result":...} around a result that may share its text with others.
RpcReply result_reply(std::string_view id, RpcReply result) {
  RpcReply reply;
  reply.append(R"({"id":)");
  reply.append(id);
  reply.append(R"(,"jsonrpc":"2.0","result":)");
  reply.append_reply(std::move(result));
  reply.append("}");
  return reply;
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

// Upper case of the hex digits a-f, as the `block` header shows the previous application hash.
std::string upper_hex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

// The `block` result from block h's stored object and the upper-case application hash of h - 1
// ("" when there is none).
RpcJson block_view_json(const RpcJson& block, int64_t height, std::string app_hash) {
  RpcJson txs = RpcJson::array();
  if (auto it = block.find("txs"); it != block.end() && it->is_array()) {
    for (const auto& t : *it) {
      std::optional<Bytes> bytes = t.is_string() ? from_hex(t.get_ref<const std::string&>()) : std::nullopt;
      txs.push_back(bytes ? base64_encode(*bytes) : std::string());
    }
  }
  RpcJson hash = nullptr;
  if (auto it = block.find("hash"); it != block.end()) hash = *it;
  RpcJson header = RpcJson::object();
  header["app_hash"] = std::move(app_hash);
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

RpcJson block_results_json(const RpcJson& block, int64_t height) {
  auto array_of = [&](const char* key) -> const RpcJson* {
    auto it = block.find(key);
    return it != block.end() && it->is_array() ? &*it : nullptr;
  };
  const RpcJson* codes = array_of("codes");
  const RpcJson* logs = array_of("logs");
  RpcJson results = RpcJson::array();
  const size_t n = std::min(codes ? codes->size() : 0, logs ? logs->size() : 0);
  for (size_t i = 0; i < n; ++i) results.push_back({{"code", (*codes)[i]}, {"log", (*logs)[i]}});
  return RpcJson{{"height", std::to_string(height)}, {"txs_results", std::move(results)}};
}

// What a `block` result needs of the ledger: block h's row, and the application hash of h - 1,
// read in one read transaction as two lookups would (each of which also asks for "certified_at").
struct BlockViewRows {
  StoredBlockRow row;
  std::string previous_app_hash;  // upper-case hex, or ""
};

// A stored block's row read as a lookup reads it, "certified_at" included (which gives
// `certified_at` when asked for, and otherwise only its errors), on a connection inside a read
// transaction.
Result<std::optional<StoredBlockRow>> read_row_as_lookup(db::Connection& conn, int64_t height,
                                                         std::optional<int64_t>* certified_at = nullptr) {
  auto row = PB_TRY(read_block_row(conn, height));
  if (!row) return std::nullopt;
  const std::optional<int64_t> at = PB_TRY(read_certified_at(conn, height));
  if (certified_at) *certified_at = at;
  return row;
}

Result<std::optional<BlockViewRows>> read_block_view_rows(db::Connection& conn, int64_t height) {
  auto row = PB_TRY(read_row_as_lookup(conn, height));
  if (!row) return std::nullopt;
  BlockViewRows rows{std::move(*row), {}};
  if (height >= 2) {
    if (auto previous = PB_TRY(read_row_as_lookup(conn, height - 1))) {
      rows.previous_app_hash = upper_hex(to_hex(previous->app_hash));
    }
  }
  return rows;
}

// The request's deadline, or a minute from now for callers without one.
RpcMemoryBudget::Clock::time_point deadline_or_default(const RpcCall& call) {
  return call.deadline ? *call.deadline : RpcMemoryBudget::Clock::now() + std::chrono::seconds(60);
}

size_t rows_bytes(const StoredBlockRow& row) { return row.bytes(); }
size_t rows_bytes(const BlockViewRows& rows) { return rows.row.bytes() + rows.previous_app_hash.capacity(); }

// A shared text of a stored block, read and encoded once (block_texts.hpp). `encode` turns the rows
// into the text (and the offset that splits it, for `owned_block`) with no connection held.
template <class Rows, class Read, class Encode>
BlockTexts::Built shared_block_text(const RpcContext& ctx, const RpcCall& call, int64_t height, BlockTextKind kind,
                                    Read read, Encode encode) {
  if (!ctx.block_texts) return fail(unavailable("the block text cache"));
  RpcMemoryBudget& budget = *ctx.block_texts->budget();
  const auto deadline = deadline_or_default(call);
  return ctx.block_texts->get(height, kind, deadline, [&]() -> BlockTexts::Built {
    // Room for the row before it is read; its real size is known only then.
    auto grant = budget.take(std::min(kBlockBuildGrantBytes, budget.capacity() / 4), deadline);
    if (!grant) return fail("server busy");
    std::optional<Rows> rows;
    {
      auto reading = PB_TRY(begin_reading(ctx.bank));
      rows = PB_TRY(read(reading.lease.conn(), height));
    }
    if (!rows) return std::nullopt;
    // The row, its parsed form and the text made from them.
    grant->resize(4 * rows_bytes(*rows) + kRpcSmallGrantBytes);
    auto text = std::make_shared<SharedText>();
    text->text = encode(*rows);
    rows.reset();
    grant->resize(text->text.capacity());
    text->grant = std::move(*grant);
    return std::optional<std::shared_ptr<const SharedText>>(std::move(text));
  });
}

// The `owned_block` object is kept as two parts around its "certified_at" value (between
// "certificate" and "codes" in key order), which is read afresh for every request, since a later
// certified block can still give it a value.
constexpr std::string_view kCertifiedAtKey = R"(,"certified_at":)";

std::string owned_block_text(const StoredBlockRow& row) {
  // The transactions are most of a block's text; as the recorder wrote them they go into the reply
  // as they stand instead of through a parse and a write that would give the same bytes.
  const bool txs_as_written = is_written_hex_array(row.txs);
  RpcJson block = txs_as_written ? stored_block_json_without_txs(row) : stored_block_json(row);
  RpcJson before = RpcJson::object();
  for (const char* key : {"app_hash", "certificate"}) {
    before[key] = std::move(block[key]);
    block.erase(key);
  }
  std::string first = rpc_json_text(before);
  std::string rest = rpc_json_text(block);
  if (txs_as_written) {
    // "txs" is the last key, and the object before it is never empty.
    rest.pop_back();
    rest.reserve(rest.size() + row.txs.size() + 9);
    rest.append(R"(,"txs":)").append(row.txs).push_back('}');
  }
  // The split is where "certified_at" goes: first without its "}" + kCertifiedAtKey + value + "," +
  // rest without its "{". JSON text never holds a raw NUL, so the marker cannot be mistaken.
  first.back() = '\0';
  first.append(rest, 1);
  return first;
}

Result<RpcReply> owned_block_reply(const RpcContext& ctx, const RpcCall& call, int64_t height) {
  std::optional<int64_t> certified_at;
  bool read_with_row = false;
  auto text = PB_TRY(shared_block_text<StoredBlockRow>(
      ctx, call, height, BlockTextKind::OwnedBlock,
      [&](db::Connection& conn, int64_t h) -> Result<std::optional<StoredBlockRow>> {
        auto row = PB_TRY(read_row_as_lookup(conn, h, &certified_at));
        read_with_row = row.has_value();
        return row;
      },
      [](const StoredBlockRow& row) { return owned_block_text(row); }));
  if (!text) return RpcReply("null");
  if (!read_with_row) {
    auto reading = PB_TRY(begin_reading(ctx.bank));
    certified_at = PB_TRY(read_certified_at(reading.lease.conn(), height));
  }
  const std::string& whole = (*text)->text;
  const size_t split = whole.find('\0');
  PB_CHECK(split != std::string::npos, "a kept block object has its certified_at place");
  RpcReply reply;
  reply.append_shared(*text, 0, split);
  reply.append(kCertifiedAtKey);
  reply.append(rpc_json_text(certified_at_json(certified_at)));
  reply.append(",");
  reply.append_shared(*text, split + 1, whole.size() - split - 1);
  return reply;
}

Result<RpcReply> block_reply(const RpcContext& ctx, const RpcCall& call, int64_t height) {
  // The pool's state is checked even when the text is kept, so a poisoned pool fails every read.
  if (ctx.bank.reads->failed()) return fail(std::string(kBankLockUnavailable));
  auto text = PB_TRY(shared_block_text<BlockViewRows>(
      ctx, call, height, BlockTextKind::Block, read_block_view_rows, [height](const BlockViewRows& rows) {
        return rpc_json_text(block_view_json(stored_block_json(rows.row), height, rows.previous_app_hash));
      }));
  if (!text) return fail(no_block(height));
  RpcReply reply;
  reply.append_shared(*text, 0, (*text)->text.size());
  return reply;
}

Result<RpcReply> block_results_reply(const RpcContext& ctx, const RpcCall& call, int64_t height) {
  if (ctx.bank.reads->failed()) return fail(std::string(kBankLockUnavailable));
  auto text = PB_TRY(shared_block_text<StoredBlockRow>(
      ctx, call, height, BlockTextKind::BlockResults,
      [](db::Connection& conn, int64_t h) { return read_row_as_lookup(conn, h); },
      [height](const StoredBlockRow& row) {
        return rpc_json_text(block_results_json(stored_block_json(row), height));
      }));
  if (!text) return fail(no_block(height));
  RpcReply reply;
  reply.append_shared(*text, 0, (*text)->text.size());
  return reply;
}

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

Result<RpcReply> as_reply(Result<RpcJson> result) {
  if (!result) return fail(std::move(result.error()));
  return RpcReply(rpc_json_text(*result));
}

Result<RpcReply> run_method(Method method, const RpcContext& ctx, const RpcCall& call, const JsonValue* params) {
  switch (method) {
    case Method::Tx: return as_reply(tx_method(ctx, params));
    case Method::Block: return block_reply(ctx, call, PB_TRY(height_param(params)));
    case Method::Status: return as_reply(status_method(ctx));
    case Method::AbciQuery: return as_reply(abci_query(ctx, params));
    case Method::OwnedBlock: return owned_block_reply(ctx, call, PB_TRY(height_param(params)));
    case Method::BlockResults: return block_results_reply(ctx, call, PB_TRY(height_param(params)));
    case Method::OwnedCommittee: return as_reply(owned_committee_method(ctx));
    case Method::BroadcastTxSync: return as_reply(broadcast_tx_sync_method(ctx, params));
  }
  return fail("unknown method");
}

// The members of "params" that some method reads, copied out of the request so the request's tree
// can go before the method runs. No method looks inside an array or an object given as a
// parameter (each wants a text, a number or a boolean), so those are copied empty.
constexpr std::array<std::string_view, 6> kParamNames{"hash", "tx", "height", "path", "data", "prove"};

JsonValue slim_params(const JsonValue& params) {
  JsonValue slim;
  slim.kind = JsonValue::Kind::Object;
  for (std::string_view name : kParamNames) {
    const JsonValue* v = params.find(name);
    if (!v) continue;
    JsonValue copy;
    copy.kind = v->kind;
    copy.boolean = v->boolean;
    if (v->kind == JsonValue::Kind::String || v->kind == JsonValue::Kind::Number) copy.text = v->text;
    copy.pos = v->pos;
    copy.end = v->end;
    slim.members.push_back(JsonMember{std::string(name), {}, std::move(copy)});
  }
  return slim;
}

// Room for the request's parsed tree, an upper bound from its text (see rpc_parse_bytes), while
// the tree lives.
constexpr size_t kTreeBytesPerValue = 3 * sizeof(JsonMember);

}  // namespace

size_t rpc_parse_bytes(std::string_view body) {
  // Every value but the first follows a "[", a "," or a ":" outside a text, so their count bounds
  // the values, and so does half the length (a value and its separator take two bytes at least);
  // each value takes at most a member's size in its container, which may have twice the room it
  // uses, and a container growing holds its old and new arrays at once. Decoded texts, keys and
  // number literals take no more than the bytes that spell them, twice that with a text's spare
  // room.
  size_t marks = 0;
  bool in_text = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{' || c == ',' || c == ':') {
      ++marks;
    }
  }
  const size_t values = std::min(marks, body.size() / 2) + 1;
  return 2 * body.size() + values * kTreeBytesPerValue;
}

size_t rpc_request_bytes(uint64_t body_length) {
  // The body and the worst its text can parse into, before the text is known.
  const size_t length = static_cast<size_t>(body_length);
  return length + 2 * length + (length / 2 + 1) * kTreeBytesPerValue;
}

CommitteeListing committee_listing(const std::vector<PeerEntry>& peers, ByteView genesis_file) {
  CommitteeListing listing;
  listing.chain = sha256(genesis_file);
  listing.voters.reserve(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    listing.voters.push_back(CommitteeVoter{static_cast<uint16_t>(i), to_hex(peers[i].public_key)});
  }
  return listing;
}

std::optional<RpcReply> dispatch_request(const RpcCall& call, const RpcContext& ctx) {
  std::string id = "null";
  try {
    const std::string_view body(reinterpret_cast<const char*>(call.body.data()), call.body.size());
    std::optional<Method> method;
    JsonValue params;
    bool has_params = false;
    {
      // The tree is made only with room for it, and goes before the method runs. The transport took
      // room for the worst a body of this length can parse into; now that the text is known, that
      // is cut to what this one can.
      std::optional<RpcMemoryBudget::Grant> tree_grant;
      if (call.grant) {
        call.grant->resize(std::min(call.grant->bytes(), body.size() + rpc_parse_bytes(body)));
      } else if (ctx.budget) {
        tree_grant = ctx.budget->take(rpc_parse_bytes(body), deadline_or_default(call));
        if (!tree_grant) return std::nullopt;
      }
      auto request = read_json(body);
      if (!request) return RpcReply(error_reply("null", -32700, "parse error", nullptr));
      const JsonValue* method_name = nullptr;
      if (request->is_object()) {
        if (const JsonValue* v = request->find("id")) {
          std::string text;
          append_id(text, *v);
          id = std::move(text);
        }
        // A "params" that is not an object makes every parameter absent.
        if (const JsonValue* p = request->find("params"); p && p->is_object()) {
          params = slim_params(*p);
          has_params = true;
        }
        method_name = request->find("method");
      }
      if (method_name && method_name->is_string()) method = method_named(method_name->text);
    }
    // The tree is gone: the request now holds its body, its id and the parameters it copied.
    if (call.grant) call.grant->resize(std::min(call.grant->bytes(), 2 * body.size() + 2 * id.size() + 4096));
    if (!method) return RpcReply(error_reply(id, -32601, "method not found", nullptr));

    auto result = run_method(*method, ctx, call, has_params ? &params : nullptr);
    if (!result) {
      const std::string data = result.error().text();
      return RpcReply(error_reply(id, -32603, "internal error", &data));
    }
    return result_reply(id, std::move(*result));
  } catch (const std::exception& e) {
    // Out of memory while building a reply, say: the client still gets an answer.
    const std::string data = e.what();
    return RpcReply(error_reply(id, -32603, "internal error", &data));
  }
}

std::string dispatch_rpc(ByteView body, const RpcContext& ctx) {
  RpcCall call{body, nullptr, std::nullopt};
  auto reply = dispatch_request(call, ctx);
  PB_CHECK(reply.has_value(), "a request without a deadline is always answered");
  return reply->text();
}

RpcDispatcher rpc_dispatcher(std::shared_ptr<const RpcContext> ctx) {
  return [ctx = std::move(ctx)](const RpcCall& call) { return dispatch_request(call, *ctx); };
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
  std::optional<BlockViewRows> rows;
  {
    auto reading = PB_TRY(begin_reading(bank));
    rows = PB_TRY(read_block_view_rows(reading.lease.conn(), height));
  }
  if (!rows) return fail(no_block(height));
  return block_view_json(stored_block_json(rows->row), height, rows->previous_app_hash);
}

Result<RpcJson> block_results_view(const BankReader& bank, int64_t height) {
  auto block = PB_TRY(load_owned_block(bank, height));
  if (!block) return fail(no_block(height));
  return block_results_json(*block, height);
}

}  // namespace pb
