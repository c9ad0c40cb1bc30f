// The JSON-RPC request path past the transport: any request body goes to dispatch_rpc over a
// ledger with a few recorded blocks (the methods' own test fixture, a ledger file in a temporary
// folder read through the read-only connection, as in the service). Every body gets one reply,
// and the reply is always JSON.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "rpc_fixture.hpp"

namespace {

pb::testing::RpcLedger& ledger() {
  // A static object, so that its temporary folder goes at exit.
  static pb::testing::RpcLedger l;
  static const bool filled = [] {
    l.set_head(3);
    l.add_block(1, {pb::Bytes{1, 2, 3}}, {pb::TxResult{"", 0}}, true);
    l.add_block(2, {}, {}, false);
    l.add_block(3, {pb::Bytes(40, 7), pb::Bytes{9}}, {pb::TxResult{"refused", 1}, pb::TxResult{"", 0}}, true);
    return true;
  }();
  (void)filled;
  return l;
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  auto add = [out](std::string_view method, std::string_view params) {
    std::string body = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) + R"(","params":)" +
                       std::string(params) + "}";
    out->emplace_back(body.begin(), body.end());
  };
  add("status", "{}");
  add("block", R"({"height":1})");
  add("block", R"({"height":"3"})");
  add("block_results", R"({"height":3})");
  add("owned_block", R"({"height":"+3"})");
  add("owned_committee", "{}");
  add("tx", R"({"hash":")" + pb::to_hex(pb::Hash32{}) + R"("})");
  add("abci_query", R"({"path":"/accounts/)" + pb::to_hex(pb::Hash32{}) + R"("})");
  add("broadcast_tx_sync", R"({"tx":"AQID"})");
  std::string batch = R"([{"jsonrpc":"2.0","id":"a","method":"status"},{"id":1.0}])";
  out->emplace_back(batch.begin(), batch.end());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = ledger().call_text(std::string_view(reinterpret_cast<const char*>(data), size));
  // Our own reader: it checks the grammar and keeps numbers as text, as the reply writes an id back
  // as the client spelled it (an exponent past any double is still JSON).
  if (!pb::read_json(reply)) {
    std::fprintf(stderr, "fuzz: a reply that is not JSON: %s\n", reply.c_str());
    std::abort();
  }
  return 0;
}
