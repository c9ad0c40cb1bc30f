// The state queries of `abci_query`: each path reads the last committed state inside one read
// transaction on a borrowed connection of the read pool (always rolled back), so the reported height and the answer
// come from the same state even while blocks are being committed. The peer filters read only the genesis peers and take
// no lock.

#include <fmt/format.h>

#include <charconv>

#include "common/encoding.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/commitment/result_tree.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/rpc/dispatch.hpp"
#include "ledgerd/rpc/text_decoders.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/v1/authority.hpp"
#include "ledgerd/v1/handles.hpp"
#include "ledgerd/v1/identity.hpp"

namespace pb {
namespace {

constexpr std::string_view kRefusal = "unsupported query, proof or height";
constexpr std::string_view kUnitsPerCoin = "1000000000";
constexpr int kWalletQueueDepth = 1024;

RpcJson response(int code, std::string height, std::string_view log, std::string value) {
  RpcJson r = RpcJson::object();
  r["code"] = code;
  r["height"] = std::move(height);
  r["log"] = log;
  r["value"] = std::move(value);
  RpcJson out = RpcJson::object();
  out["response"] = std::move(r);
  return out;
}

const JsonValue* param(const JsonValue* params, std::string_view name) {
  return params && params->is_object() ? params->find(name) : nullptr;
}

// "a.b.c.d:port" or "[v6]:port" (a numeric scope after "%" allowed inside the brackets); the port
// is a decimal u16 and plays no further part.
std::optional<IpAddress> socket_address_ip(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view scope = host.substr(pct + 1);
      uint32_t scope_id = 0;
      auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), scope_id);
      if (scope.empty() || ec != std::errc() || end != scope.data() + scope.size()) return std::nullopt;
      host = host.substr(0, pct);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  // The bracketed form is IPv6 only, the bare form IPv4 only.
  return text.starts_with('[') ? parse_ipv6(host) : parse_ipv4(host);
}

int peer_filter_code(const RpcContext& ctx, std::string_view path) {
  constexpr std::string_view kId = "/p2p/filter/id/";
  constexpr std::string_view kAddr = "/p2p/filter/addr/";
  if (path.starts_with(kId)) return ctx.peers.contains(std::string(path.substr(kId.size()))) ? 0 : 1;
  if (path.starts_with(kAddr)) {
    auto ip = socket_address_ip(path.substr(kAddr.size()));
    if (!ip) return 1;
    for (const auto& [node, peer_ip] : ctx.peers) {
      if (peer_ip == *ip) return 0;
    }
    return 1;
  }
  return 1;
}

Key32 key32(ByteView b) {
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

uint64_t read_be(ByteView b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// The answer document of a state path, or nothing when the query is refused.
Result<std::optional<RpcJson>> state_document(const RpcContext& ctx, db::Connection& conn, std::string_view path,
                                              ByteView data) {
  if (path == "/account") {
    if (data.size() != 32) return std::nullopt;
    const Key32 id = key32(data);
    const auto account = PB_TRY(load_account(conn, id)).value_or(AccountState{});
    const uint64_t next = PB_TRY(lane_next(conn, id, 0));
    return RpcJson{{"balance", decimal_text(account.balance)},
                   {"next", decimal_text(next)},
                   {"nonce", decimal_text(account.nonce)}};
  }
  if (path == "/bond") {
    if (data.size() != 20) return std::nullopt;
    auto bond = PB_TRY(load_bond(conn, data));
    if (!bond) return std::nullopt;
    return RpcJson{{"bond", decimal_text(bond->bond)}, {"public", to_hex(bond->public_key)}};
  }
  if (path == "/supply") {
    if (!data.empty()) return std::nullopt;
    const SupplyTotals totals = PB_TRY(load_supply(conn));
    return RpcJson{{"burned", decimal_text(totals.burned)}, {"supply", decimal_text(totals.supply)}};
  }
  if (path == "/storage") {
    if (data.size() != 32) return std::nullopt;
    auto lease = PB_TRY(load_lease(conn, key32(data)));
    return lease ? lease_json(*lease) : RpcJson(nullptr);
  }
  if (path == "/storage-clock") {
    if (!data.empty()) return std::nullopt;
    return RpcJson{{"seconds", PB_TRY(storage_clock_seconds(conn))}};
  }
  if (path == "/identity") {
    if (data.size() != 32) return std::nullopt;
    const std::string view = PB_TRY(identity_view(conn, key32(data)));
    RpcJson doc = RpcJson::parse(view, nullptr, false);
    if (doc.is_discarded()) return fail("identity view is not JSON");
    return doc;
  }
  if (path == "/handle") {
    if (!valid_handle(data)) return std::nullopt;
    auto owner = PB_TRY(account_for_handle(conn, data));
    return RpcJson{{"account", owner ? RpcJson(to_hex(*owner)) : RpcJson(nullptr)}};
  }
  if (path == "/proof/result") {
    if (data.size() != 12) return std::nullopt;
    const uint64_t height = read_be(data.first(8));
    const auto index = static_cast<uint32_t>(read_be(data.subspan(8)));
    auto proof = PB_TRY(result_proof(conn, height, index));
    if (!proof) return std::nullopt;
    return RpcJson{{"height", height},
                   {"leaf", to_hex(proof->leaf)},
                   {"proof", to_hex(encode_result_proof(index, proof->leaf_count, proof->siblings))},
                   {"resultRoot", to_hex(proof->result_root)}};
  }
  if (path == "/payment-policy") {
    if (!data.empty()) return std::nullopt;
    return RpcJson{{"fee", decimal_text(PB_TRY(load_fee_per_signature(conn)))},
                   {"network", to_hex(ctx.network)},
                   {"transactionFormat", "v1"},
                   {"unitsPerZOLT", kUnitsPerCoin},
                   {"walletQueueDepth", kWalletQueueDepth}};
  }
  return std::nullopt;
}

}  // namespace

Result<RpcJson> abci_query(const RpcContext& ctx, const JsonValue* params) {
  const JsonValue* path_v = param(params, "path");
  const std::string path = path_v && path_v->is_string() ? path_v->text : std::string();
  const JsonValue* data_v = param(params, "data");
  const std::string_view data_text = data_v && data_v->is_string() ? std::string_view(data_v->text) : "";
  const Bytes data = PB_TRY_CTX(decode_hex_param(data_text), "data must be hex");
  int64_t requested = 0;
  if (const JsonValue* h = param(params, "height"); h && h->is_string()) {
    requested = PB_TRY_CTX(parse_i64_param(h->text), "height");
  }
  const JsonValue* prove_v = param(params, "prove");
  const bool prove = prove_v && prove_v->kind == JsonValue::Kind::Bool && prove_v->boolean;

  if (path.starts_with("/p2p/filter/")) return response(peer_filter_code(ctx, path), "0", "", "");

  auto lease = PB_TRY(ctx.bank.reads->lease());
  db::Connection& conn = lease.conn();
  // Rolled back on every way out, answers and errors alike; the connection returns to autocommit.
  auto read = PB_TRY(db::Transaction::begin(conn, db::Transaction::Kind::Deferred));
  const auto head = PB_TRY(load_head(conn));
  const uint64_t height = head ? head->height : 0;
  const std::string height_text = decimal_text(height);
  const bool current = requested == 0 || (requested > 0 && static_cast<uint64_t>(requested) == height);
  if (prove || height == 0 || !current) return response(1, height_text, kRefusal, "");

  auto document = PB_TRY(state_document(ctx, conn, path, data));
  if (!document) return response(1, height_text, kRefusal, "");
  const std::string text = rpc_json_text(*document);
  return response(0, height_text, "", base64_encode(as_bytes(text)));
}

}  // namespace pb
