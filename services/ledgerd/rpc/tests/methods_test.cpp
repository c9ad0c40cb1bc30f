#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/encoding.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "rpc_fixture.hpp"

namespace pb {
namespace {

using testing::error_data;
using testing::RpcLedger;
using Json = nlohmann::json;

Bytes tx_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::string_view kParseError =
    R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
std::string not_found(std::string_view id) {
  return R"({"error":{"code":-32601,"message":"method not found"},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

TEST(RpcEnvelope, BodiesThatAreNotARequest) {
  RpcLedger l;
  struct Case {
    std::string_view body;
    std::string want;
  };
  const Case cases[] = {
      {"", std::string(kParseError)},
      {"{", std::string(kParseError)},
      {"{}x", std::string(kParseError)},
      {"\xff", std::string(kParseError)},
      {"{}  \n\r\n\t", not_found("null")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"status"}])", not_found("null")},
      {"7", not_found("null")},
      {R"({"id":1})", not_found("1")},
      {R"({"id":"a","method":"Status"})", not_found(R"("a")")},
      {R"({"id":2,"method":5})", not_found("2")},
      {R"({"id":3,"method":"status "})", not_found("3")},
  };
  for (const auto& c : cases) EXPECT_EQ(l.call_text(c.body), c.want) << c.body;
}

TEST(RpcEnvelope, TheIdComesBackAsTheClientWroteIt) {
  RpcLedger l;
  struct Case {
    std::string_view id;  // as sent; absent when empty
    std::string_view echoed;
  };
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {"7", "7"},
      {"-0", "-0"},
      {"1.0", "1.0"},
      {"1E+2", "1E+2"},
      {"0.1", "0.1"},
      {"12345678901234567890123", "12345678901234567890123"},
      {R"("abc")", R"("abc")"},
      {R"("t\u00e9\/\n")", "\"t\xc3\xa9/\\n\""},
      {R"({"b":1,"a":[true,null,{"y":2,"x":1.50}],"b":3})", R"({"a":[true,null,{"x":1.50,"y":2}],"b":3})"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"jsonrpc":"1.0","method":"status")";
    if (!c.id.empty()) body += R"(,"id":)" + std::string(c.id);
    body += "}";
    EXPECT_EQ(l.call_text(body), R"({"id":)" + std::string(c.echoed) +
                                     R"(,"jsonrpc":"2.0","result":{"node_info":{"network":"test-chain"},)"
                                     R"("sync_info":{"catching_up":false,"latest_block_height":"0"}}})")
        << c.id;
  }
}

TEST(RpcEnvelope, AFailingMethodIsAnInternalErrorWithItsText) {
  RpcLedger l;
  EXPECT_EQ(l.call_text(R"({"id":"q","method":"block","params":{"height":"x"}})"),
            R"({"error":{"code":-32603,"data":"height is required","message":"internal error"},)"
            R"("id":"q","jsonrpc":"2.0"})");
}

// Blocks 1 to 8 stored, the head at 8.
struct Chain : RpcLedger {
  Chain() {
    for (uint64_t h = 1; h <= 8; ++h) {
      blocks.push_back(
          add_block(h, {tx_bytes("tx" + std::to_string(h)), Bytes{0x01, 0x02}}, {{"ok", 0}, {"no", 1}}, h % 3 == 0));
    }
    set_head(8);
  }
  std::vector<Block> blocks;
};

TEST(RpcMethods, BlockHeightsAsTheyMayBeWritten) {
  Chain l;
  struct Case {
    std::string_view params;
    std::string_view want;  // the block's height text, or the error's data
  };
  const Case cases[] = {
      {R"({"height":7})", "7"},
      {R"({"height":"7"})", "7"},
      {R"({"height":"+7"})", "7"},
      {R"({"height":"007"})", "7"},
      {R"({"height":7.5})", "height is required"},
      {R"({"height":7.0})", "height is required"},
      {R"({"height":"7.0"})", "height is required"},
      {R"({"height":" 7"})", "height is required"},
      {R"({"height":""})", "height is required"},
      {R"({"height":true})", "height is required"},
      {R"({"height":null})", "height is required"},
      {R"({"height":["7"]})", "height is required"},
      {R"({"height":9223372036854775808})", "height is required"},
      {R"({})", "height is required"},
      {R"([7])", "height is required"},
      {R"({"height":"-1"})", "no block at height -1"},
      {R"({"height":-1})", "no block at height -1"},
      {R"({"height":"9"})", "no block at height 9"},
      {R"({"height":"0"})", "no block at height 0"},
  };
  for (const auto& c : cases) {
    Json r = l.call("block", c.params);
    if (r.contains("result")) {
      EXPECT_EQ(r["result"]["block"]["header"]["height"], c.want) << c.params;
    } else {
      EXPECT_EQ(error_data(r), c.want) << c.params;
    }
  }
  // Without params at all.
  EXPECT_EQ(error_data(l.call(R"({"id":1,"method":"block"})")), "height is required");
}

TEST(RpcMethods, BlockCarriesThePreviousApplicationHashInUpperCase) {
  Chain l;
  Json one = l.call("block", R"({"height":1})")["result"];
  EXPECT_EQ(one["block"]["header"]["app_hash"], "");
  EXPECT_EQ(one["block_id"]["hash"], to_hex(block_hash(l.blocks[0])));
  EXPECT_EQ(one["block"]["data"]["txs"], Json::array({base64_encode(as_bytes("tx1")), "AQI="}));

  std::string two = l.call_text(R"({"id":1,"method":"block","params":{"height":2}})");
  EXPECT_EQ(two, R"({"id":1,"jsonrpc":"2.0","result":{"block":{"data":{"txs":[")" + base64_encode(as_bytes("tx2")) +
                     R"(","AQI="]},"header":{"app_hash":")" + to_hex_upper(Bytes(32, 0xA1)) +
                     R"(","height":"2"}},"block_id":{"hash":")" + to_hex(block_hash(l.blocks[1])) + R"("}}})");

  // Members that are not hex texts become empty texts.
  l.exec(R"(UPDATE agreement_blocks SET txs='["zz",5,"0102"]' WHERE height=3)");
  EXPECT_EQ(l.call("block", R"({"height":3})")["result"]["block"]["data"]["txs"], Json::array({"", "", "AQI="}));
  // Without the block before it, the header's application hash is empty.
  l.exec("DELETE FROM agreement_blocks WHERE height=3");
  EXPECT_EQ(l.call("block", R"({"height":4})")["result"]["block"]["header"]["app_hash"], "");
}

TEST(RpcMethods, OwnedBlockAndBlockResults) {
  Chain l;
  EXPECT_TRUE(l.call("owned_block", R"({"height":9})")["result"].is_null());
  EXPECT_EQ(error_data(l.call("block_results", R"({"height":9})")), "no block at height 9");
  EXPECT_EQ(error_data(l.call("owned_block", R"({"height":"x"})")), "height is required");

  Json b = l.call("owned_block", R"({"height":"+3"})")["result"];
  EXPECT_EQ(b["height"], 3);
  EXPECT_EQ(b["certified_at"], 3);
  EXPECT_EQ(l.call("owned_block", R"({"height":4})")["result"]["certified_at"], 6);

  EXPECT_EQ(l.call_text(R"({"id":1,"method":"block_results","params":{"height":5}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"height":"5",)"
            R"("txs_results":[{"code":0,"log":"ok"},{"code":1,"log":"no"}]}})");
  // A logs array shorter than the codes gives as many results as there are logs.
  l.exec(R"(UPDATE agreement_blocks SET logs='["only"]' WHERE height=5)");
  EXPECT_EQ(l.call("block_results", R"({"height":5})")["result"]["txs_results"],
            Json::parse(R"([{"code":0,"log":"only"}])"));
  l.exec(R"(UPDATE agreement_blocks SET codes='{}' WHERE height=5)");
  EXPECT_EQ(l.call("block_results", R"({"height":5})")["result"]["txs_results"], Json::array());
}

TEST(RpcMethods, TxFindsWhereATransactionWasFinalized) {
  Chain l;
  const std::string hash = base64_encode(sha256(as_bytes("tx4")));
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"tx","params":{"hash":")" + hash + R"("}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"height":"4","index":0}})");
  // The repeated transaction 01 02 points at its first block.
  EXPECT_EQ(l.call("tx", R"({"hash":")" + base64_encode(sha256(Bytes{1, 2})) + R"("})")["result"],
            Json::parse(R"({"height":"1","index":1})"));
  for (std::string_view params :
       {R"({"hash":"!!"})", R"({"hash":"AA"})", R"({"hash":5})", R"({})", R"({"hash":"AAAA"})"}) {
    EXPECT_EQ(error_data(l.call("tx", params)), "tx not found") << params;
  }
}

TEST(RpcMethods, StatusReadsTheHead) {
  RpcLedger l;
  const std::string before = R"({"id":1,"jsonrpc":"2.0","result":{"node_info":{"network":"test-chain"},)"
                             R"("sync_info":{"catching_up":false,"latest_block_height":"0"}}})";
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"status"})"), before);  // no head row yet
  l.set_head(0);
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"status"})"), before);
  l.set_head(12);
  EXPECT_EQ(l.call("status", "null")["result"]["sync_info"]["latest_block_height"], "12");
}

TEST(RpcMethods, OwnedCommitteeNeedsNoDatabase) {
  RpcLedger l;
  l.ctx.committee.voters = {{0, std::string(64, 'a')}, {1, std::string(64, 'b')}};
  l.ctx.committee.chain.fill(0xC7);
  l.poison_reads();
  EXPECT_EQ(error_data(l.call("status", "{}")), "bank lock unavailable");
  const std::string digest =
      R"(BLAKE3 derive_key(\"ZOLT agreement message v2\") over [chain 32 bytes][kind u8][iteration u64 BE][32 bytes], )"
      R"(chain being SHA-256 of the genesis file: kind 1 (vote) over the block hash, )"
      R"(kind 3 (finalize) over 32 zero bytes)";
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"owned_committee"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"chain":")" + to_hex(Bytes(32, 0xC7)) +
                R"(","quorum":"more than two thirds of the committee's stake; equal stakes on this network",)"
                R"("vote_digest":")" +
                digest + R"(","voters":[{"ed25519":")" + std::string(64, 'a') + R"(","id":0},{"ed25519":")" +
                std::string(64, 'b') + R"(","id":1}]}})");
  EXPECT_EQ(l.call("owned_committee", "{}")["result"]["vote_digest"].get<std::string>().size(), 219u);
}

TEST(RpcMethods, CommitteeListingOfAPeersFile) {
  std::vector<PeerEntry> peers(4);
  for (size_t i = 0; i < peers.size(); ++i) peers[i].public_key.fill(static_cast<uint8_t>(0x10 * (i + 1)));
  const CommitteeListing listing = committee_listing(peers, as_bytes(R"({"chain_id":"t"})"));
  EXPECT_EQ(to_hex(listing.chain), "0427d74b20eeb5b4e5a3a2c32bec700527f3e6c31326d10e2b408d83b04b86e4");
  ASSERT_EQ(listing.voters.size(), 4u);
  EXPECT_EQ(listing.voters[3].id, 3);
  EXPECT_EQ(listing.voters[3].ed25519, to_hex(Bytes(32, 0x40)));
}

TEST(RpcMethods, ManyConnectionThreadsReadWhileBlocksAreCommitted) {
  Chain l;
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      const std::string_view bodies[] = {
          R"({"id":1,"method":"status"})",
          R"({"id":2,"method":"block","params":{"height":"5"}})",
          R"({"id":3,"method":"abci_query","params":{"path":"/supply"}})",
          R"({"id":4,"method":"owned_block","params":{"height":9}})",
      };
      for (int i = 0; !stop.load() || i < 40; ++i) {
        Json r = Json::parse(dispatch_rpc(as_bytes(bodies[(i + t) % 4]), l.ctx), nullptr, false);
        if (r.is_discarded() || !r.contains("result")) ++bad;
        if (i > 100000) break;
      }
    });
  }
  for (uint64_t h = 9; h <= 20; ++h) {
    auto tx = db::Transaction::begin(l.write, db::Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    l.add_block(h, {tx_bytes("late" + std::to_string(h))}, {{"", 0}}, true);
    l.set_head(h);
    ASSERT_TRUE(tx->commit());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(l.call("status", "{}")["result"]["sync_info"]["latest_block_height"], "20");
  EXPECT_FALSE(l.read_left_in_transaction());
}

// An admission stand-in with the engine's retired rule, accepting everything else unless told.
struct Admission {
  std::vector<Bytes> seen;
  std::optional<std::string> reject;
  std::optional<std::string> failure;
  TxAdmission fn() {
    return [this](ByteView tx) -> TxVerdict {
      seen.emplace_back(tx.begin(), tx.end());
      if (failure) return fail(*failure);
      if (tx_kind(tx) == TxKind::Retired) return std::string(kRetiredTxMessage);
      return reject;
    };
  }
};

TEST(RpcMethods, BroadcastTxSyncChecksThenRelays) {
  RpcLedger l;
  auto [sender, receiver] = make_channel<Frame>(8);
  l.ctx.mirrors = {MirrorQueue{sender, nullptr}};
  Admission admission;
  EXPECT_EQ(error_data(l.call("broadcast_tx_sync", "{}")), "transaction admission is not available");
  l.ctx.check_transaction = admission.fn();

  // The retired format: the empty transaction, from absent params.
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"broadcast_tx_sync"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"code":1,"codespace":"","data":"",)"
            R"("hash":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",)"
            R"("log":"200-byte payments are retired; use transaction format v1"}})");
  EXPECT_EQ(error_data(l.call("broadcast_tx_sync", R"({"tx":"!!"})")),
            "tx must be base64: Invalid symbol 33, offset 0.");
  EXPECT_EQ(error_data(l.call("broadcast_tx_sync", R"({"tx":"AQ"})")), "tx must be base64: Invalid padding");
  EXPECT_EQ(receiver.size(), 0u);

  const Bytes tx{0x01, 0xAA, 0xBB};
  const std::string body = R"({"tx":")" + base64_encode(tx) + R"("})";
  Json accepted = l.call("broadcast_tx_sync", body)["result"];
  EXPECT_EQ(accepted, Json::parse(R"({"code":0,"codespace":"","data":"","log":"","hash":")" + to_hex_upper(sha256(tx)) +
                                  R"("})"));
  auto frame = receiver.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(**frame, *make_frame(FrameType::Transaction, tx));
  EXPECT_EQ(admission.seen.back(), tx);

  // Rejected: the same hash, the reason as log, nothing relayed.
  admission.reject = "sequence already used";
  Json rejected = l.call("broadcast_tx_sync", body)["result"];
  EXPECT_EQ(rejected["code"], 1);
  EXPECT_EQ(rejected["log"], "sequence already used");
  EXPECT_EQ(rejected["hash"], accepted["hash"]);
  EXPECT_FALSE(receiver.try_recv());

  admission.failure = "bank lock unavailable";
  EXPECT_EQ(error_data(l.call("broadcast_tx_sync", body)), "bank lock unavailable");
  EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace pb
