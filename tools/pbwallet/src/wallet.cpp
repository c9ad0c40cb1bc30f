#include "pbwallet/wallet.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "formats/cursor.hpp"
#include "formats/v1_transaction.hpp"
#include "voter/decimal.hpp"

namespace pb {

Bytes sign_transfer(const SigningKey& payer, const TransferOrder& order) {
  V1Transaction tx;
  tx.network = order.network;
  tx.account = payer.public_key();
  tx.sequence = order.sequence;
  tx.max_fee = order.max_fee;
  tx.compute_price = order.compute_price;
  tx.compute_limit = order.compute_limit;
  tx.actions.push_back(V1Action{V1Action::Transfer{order.to, order.amount}});
  const Hash32 hash = v1_tx_hash(tx);
  const Sig64 signature = payer.sign(ByteView(hash));
  Writer w(256);
  write_v1_body(w, tx);
  write_count(w, 1);
  w.u8(0);  // authorization by the acting account's own Ed25519 key: the key, then the signature
  w.bytes(ByteView(tx.account)).bytes(ByteView(signature));
  return std::move(w).take();
}

std::string tx_lookup_hash(ByteView tx) {
  const Hash32 digest = sha256(tx);
  return base64_encode(ByteView(digest));
}

std::optional<Key32> parse_key_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

namespace {

Result<std::string> string_member(const JsonValue& object, std::string_view name, std::string_view what) {
  const JsonValue* v = object.is_object() ? object.find(name) : nullptr;
  if (!v || !v->is_string()) return fail(fmt::format("{}: the reply has no text \"{}\"", what, name));
  return v->text;
}

struct Answer {
  std::string height;  // the committed height the answer was read at
  JsonValue document;
};

// The answer of a state query; a refusal is an error with the service's log.
Result<Answer> state_query(std::string_view address, std::string_view path, std::string_view data_hex,
                           const RpcLimits& limits) {
  const std::string params = fmt::format("{{\"data\":\"{}\",\"path\":\"{}\"}}", data_hex, path);
  auto result = PB_TRY(rpc_call(address, "abci_query", params, limits));
  const JsonValue* response = result.is_object() ? result.find("response") : nullptr;
  if (!response || !response->is_object()) return fail("abci_query: the reply has no \"response\"");
  const JsonValue* code = response->find("code");
  if (!code || code->as_u64() != 0) {
    const JsonValue* log = response->find("log");
    return fail(fmt::format("abci_query {}: refused: {}", path, log && log->is_string() ? log->text : "?"));
  }
  const std::string value = PB_TRY(string_member(*response, "value", "abci_query"));
  auto doc = base64_decode(value);
  if (!doc) return fail("abci_query: the value is not base64");
  Answer answer;
  answer.height = PB_TRY(string_member(*response, "height", "abci_query"));
  answer.document = PB_TRY_CTX(read_json(std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size())),
                               "abci_query: the value is not JSON");
  return answer;
}

}  // namespace

Result<Hash32> query_network(std::string_view address, const RpcLimits& limits) {
  auto answer = PB_TRY(state_query(address, "/payment-policy", "", limits));
  const std::string hex = PB_TRY(string_member(answer.document, "network", "/payment-policy"));
  auto key = parse_key_hex(hex);
  if (!key) return fail("/payment-policy: the network is not 64 hex digits");
  return *key;
}

Result<AccountView> query_account(std::string_view address, const Key32& account, const RpcLimits& limits) {
  auto answer = PB_TRY(state_query(address, "/account", to_hex(account), limits));
  const JsonValue& doc = answer.document;
  AccountView view;
  view.height = answer.height;
  view.balance = PB_TRY(string_member(doc, "balance", "/account"));
  view.next = PB_TRY(string_member(doc, "next", "/account"));
  view.nonce = PB_TRY(string_member(doc, "nonce", "/account"));
  return view;
}

Result<Submission> submit_tx(std::string_view address, ByteView tx, const RpcLimits& limits) {
  const std::string params = fmt::format("{{\"tx\":\"{}\"}}", base64_encode(tx));
  auto result = PB_TRY(rpc_call(address, "broadcast_tx_sync", params, limits));
  const JsonValue* code = result.is_object() ? result.find("code") : nullptr;
  if (!code || !code->as_u64()) return fail("broadcast_tx_sync: the reply has no numeric \"code\"");
  Submission s;
  s.code = *code->as_u64();
  s.hash = PB_TRY(string_member(result, "hash", "broadcast_tx_sync"));
  s.log = PB_TRY(string_member(result, "log", "broadcast_tx_sync"));
  return s;
}

Result<std::optional<Placement>> find_tx(std::string_view address, ByteView tx, const RpcLimits& limits) {
  const std::string params = fmt::format("{{\"hash\":\"{}\"}}", tx_lookup_hash(tx));
  auto result = rpc_call(address, "tx", params, limits);
  if (!result) {
    // The service answers an unknown hash with the error "tx not found"; the client shows it as
    // the error object's compact text.
    if (result.error().text().find("\"data\":\"tx not found\"") != std::string::npos) return std::nullopt;
    return fail(std::move(result).error());
  }
  const std::string height = PB_TRY(string_member(*result, "height", "tx"));
  const JsonValue* index = result->find("index");
  auto h = parse_decimal_u64(height);
  if (!h || !index || !index->as_u64()) return fail("tx: the reply has no height and index");
  return Placement{static_cast<int64_t>(*h), *index->as_u64()};
}

Result<TxResult> tx_result(std::string_view address, const Placement& where, const RpcLimits& limits) {
  const std::string params = fmt::format("{{\"height\":\"{}\"}}", where.height);
  auto result = PB_TRY(rpc_call(address, "block_results", params, limits));
  const JsonValue* list = result.is_object() ? result.find("txs_results") : nullptr;
  if (!list || !list->is_array() || where.index >= list->items.size())
    return fail(fmt::format("block_results: no result {} at height {}", where.index, where.height));
  const JsonValue& item = list->items[where.index];
  const JsonValue* code = item.is_object() ? item.find("code") : nullptr;
  const JsonValue* log = item.is_object() ? item.find("log") : nullptr;
  TxResult r;
  r.code = code ? compact_json(*code) : "null";
  r.log = log && log->is_string() ? log->text : (log ? compact_json(*log) : "");
  return r;
}

}  // namespace pb
