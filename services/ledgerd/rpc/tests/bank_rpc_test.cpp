// The methods over a real bank: a signed v1 transfer applied in a block by the bank's own host is
// found by `tx`, its result read by `block_results`, and the balances it moved seen by `/account`,
// all through the bank's read-only connection as the service's connection threads see them.

#include "ledgerd/rpc/bank_rpc.hpp"

#include <gtest/gtest.h>

#include "chain_helpers.hpp"
#include "common/encoding.hpp"
#include "ledgerd/engine/certificate_json.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using namespace pb::testing;
using Json = nlohmann::json;

Json call(const RpcContext& ctx, std::string_view method, const std::string& params) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":)" + params + "}";
  return Json::parse(dispatch_rpc(as_bytes(body), ctx));
}

// The answer document of an abci_query, or the whole reply when it was not answered.
Json state(const RpcContext& ctx, std::string_view path, const std::string& data_hex) {
  Json r = call(ctx, "abci_query", R"({"path":")" + std::string(path) + R"(","data":")" + data_hex + R"("})");
  const Json& resp = r["result"]["response"];
  if (resp["code"] != 0) return r;
  auto doc = base64_decode(resp["value"].get<std::string>());
  return doc ? Json::parse(as_chars(*doc)) : Json("value not base64");
}

TEST(BankRpc, ATransferAppliedByTheBankIsFoundReadAndSeenInTheBalances) {
  TempDir dir;
  auto bank = open_bank(dir.file("state.sqlite3"));
  Chain chain(bank);
  std::vector<PeerEntry> peers(4);
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].public_key = signer_of(static_cast<uint8_t>(0x30 + i)).public_key();
  }
  const RpcContext ctx = bank_rpc_context(bank, committee_listing(peers, as_bytes("genesis bytes")), {},
                                          [](ByteView) -> TxVerdict { return std::nullopt; });
  std::weak_ptr<Bank> watch = bank;
  bank.reset();
  chain.bank.reset();
  ASSERT_FALSE(watch.expired());  // the context (and the host) keep it

  EXPECT_EQ(call(ctx, "status", "{}")["result"]["sync_info"]["latest_block_height"], "0");
  EXPECT_EQ(call(ctx, "status", "{}")["result"]["node_info"]["network"], "bank-test");

  const Key32 sender = signer_of(1).public_key();
  const Key32 receiver = seed_key(0x77);
  const Bytes transfer = v1_transfer(1, receiver, 1234, 0);
  chain.apply({transfer});
  const Block second = chain.next();
  Certificate cert;
  cert.iteration = second.iteration;
  chain.host.host.apply_block(2, second, cert);

  EXPECT_EQ(call(ctx, "status", "{}")["result"]["sync_info"]["latest_block_height"], "2");
  EXPECT_EQ(call(ctx, "tx", R"({"hash":")" + base64_encode(sha256(transfer)) + R"("})")["result"],
            Json::parse(R"({"height":"1","index":0})"));
  const Json results = call(ctx, "block_results", R"({"height":"1"})")["result"];
  ASSERT_EQ(results["txs_results"].size(), 1u);
  EXPECT_EQ(results["txs_results"][0]["code"], 0) << results.dump();

  Json to = state(ctx, "/account", to_hex(receiver));
  EXPECT_EQ(to, Json::parse(R"({"balance":"1234","next":"0","nonce":"0"})"));
  Json from = state(ctx, "/account", to_hex(sender));
  EXPECT_EQ(from["next"], "1");
  const uint64_t sender_balance = std::stoull(from["balance"].get<std::string>());
  EXPECT_LT(sender_balance, 5'000'000u - 1234u);  // the fee went too

  // Block 1 was delivered without a certificate; block 2 carries the one that proves both.
  Json b1 = call(ctx, "owned_block", R"({"height":1})")["result"];
  EXPECT_TRUE(b1["certificate"].is_null());
  EXPECT_EQ(b1["certified_at"], 2);
  EXPECT_EQ(b1["txs"], Json::array({to_hex(transfer)}));
  EXPECT_EQ(b1["hash"], to_hex(chain.hashes[1]));
  Json b2 = call(ctx, "owned_block", R"({"height":2})")["result"];
  EXPECT_EQ(b2["certificate"], Json::parse(certificate_json(cert)));
  EXPECT_EQ(call(ctx, "block", R"({"height":2})")["result"]["block"]["header"]["app_hash"],
            to_hex_upper(*from_hex(b1["app_hash"].get<std::string>())));

  Json policy = state(ctx, "/payment-policy", "");
  EXPECT_EQ(policy["network"], to_hex(kBankNetwork));
  EXPECT_EQ(policy["fee"], "500");
  const std::string peer_filter = R"({"path":"/p2p/filter/id/)" + std::string(40, 'a') + R"("})";
  EXPECT_EQ(call(ctx, "abci_query", peer_filter)["result"]["response"]["code"], 0);
  EXPECT_EQ(call(ctx, "owned_committee", "{}")["result"]["voters"][3]["ed25519"], to_hex(signer_of(0x33).public_key()));
}

}  // namespace
}  // namespace pb
