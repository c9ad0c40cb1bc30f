#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/commitment/result_tree.hpp"
#include "ledgerd/rpc/text_decoders.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/storage/leases.hpp"
#include "rpc_fixture.hpp"

namespace pb {
namespace {

using testing::error_data;
using testing::RpcLedger;
using Json = nlohmann::json;

const std::string kNodeA = std::string(40, 'a');
const std::string kNodeB = std::string(40, 'b');
constexpr std::string_view kRefusal = "unsupported query, proof or height";

std::string hex_of(std::string_view s) { return to_hex(as_bytes(s)); }

// A ledger at height 8 with two genesis peers.
struct Ledger : RpcLedger {
  Ledger() {
    ctx.peers = {{kNodeA, *parse_ip_address("10.0.0.1")}, {kNodeB, *parse_ip_address("fd00::1")}};
    set_head(8, "340282366920938463463374607431768211455", "12");
  }
  // The "response" of a query; `extra` holds further params members, each with a leading comma.
  Json query(std::string_view path, std::string_view data, std::string_view extra = "") {
    Json r = call("abci_query", R"({"path":")" + std::string(path) + R"(","data":")" + std::string(data) + "\"" +
                                    std::string(extra) + "}");
    return r.contains("result") ? r["result"]["response"] : r;
  }
  // The answer document of a query that must be answered.
  std::string answer(std::string_view path, std::string_view data, std::string_view extra = "") {
    Json r = query(path, data, extra);
    if (r.value("code", -1) != 0) return "(not answered: " + r.dump() + ")";
    EXPECT_EQ(r["height"], "8");
    EXPECT_EQ(r["log"], "");
    auto doc = decode_base64_param(r["value"].get<std::string>());
    return doc ? std::string(as_chars(*doc)) : "(value not base64)";
  }
  bool refused(std::string_view path, std::string_view data, std::string_view extra = "") {
    Json r = query(path, data, extra);
    return r == Json{{"code", 1}, {"height", "8"}, {"log", kRefusal}, {"value", ""}};
  }
};

TEST(AbciQuery, NothingIsAnsweredBeforeTheFirstBlock) {
  Ledger l;
  l.set_head(0);
  EXPECT_EQ(l.call_text(R"({"id":1,"method":"abci_query","params":{"path":"/supply"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"response":{"code":1,"height":"0",)"
            R"("log":"unsupported query, proof or height","value":""}}})");
  EXPECT_EQ(l.query("/account", std::string(64, '0'))["code"], 1);
}

TEST(AbciQuery, OnlyTheCurrentStateWithoutProofIsAnswered) {
  Ledger l;
  const std::string supply = R"({"burned":"12","supply":"340282366920938463463374607431768211455"})";
  for (std::string_view extra : {"", R"(,"height":"0")", R"(,"height":"8")", R"(,"height":"+8")", R"(,"height":99)",
                                 R"(,"height":null)", R"(,"prove":false)", R"(,"prove":"true")", R"(,"prove":1)"}) {
    EXPECT_EQ(l.answer("/supply", "", extra), supply) << extra;
  }
  for (std::string_view extra : {R"(,"height":"7")", R"(,"height":"9")", R"(,"height":"-8")", R"(,"prove":true)"}) {
    EXPECT_TRUE(l.refused("/supply", "", extra)) << extra;
  }
  EXPECT_EQ(error_data(l.query("/supply", "", R"(,"height":"x")")), "height: invalid digit found in string");
  EXPECT_EQ(error_data(l.query("/supply", "", R"(,"height":"")")), "height: cannot parse integer from empty string");
  EXPECT_EQ(error_data(l.query("/supply", "", R"(,"height":"99999999999999999999")")),
            "height: number too large to fit in target type");
  EXPECT_EQ(error_data(l.query("/supply", "0")), "data must be hex: Odd number of digits");
  EXPECT_EQ(error_data(l.query("/supply", "0x")), "data must be hex: Invalid character 'x' at position 1");
  EXPECT_FALSE(l.read_left_in_transaction());
}

TEST(AbciQuery, PathsAndTheirDataLengths) {
  Ledger l;
  const std::string id(64, '1');
  EXPECT_EQ(l.answer("/account", id), R"({"balance":"0","next":"0","nonce":"0"})");
  ASSERT_TRUE(store_account(l.write, *hex32_any_case(id), 123456789, 4));
  l.exec("INSERT INTO lanes(account,lane,next) VALUES(X'" + id + "',0,'17'),(X'" + id + "',1,'99')");
  EXPECT_EQ(l.answer("/account", id), R"({"balance":"123456789","next":"17","nonce":"4"})");
  // Hex digits of either case.
  ASSERT_TRUE(store_account(l.write, *hex32_any_case(std::string(64, 'c')), 9, 0));
  EXPECT_EQ(l.answer("/account", std::string(64, 'C')), R"({"balance":"9","next":"0","nonce":"0"})");

  EXPECT_TRUE(l.refused("/account", std::string(62, '1')));
  EXPECT_TRUE(l.refused("/account", ""));
  EXPECT_TRUE(l.refused("/Account", id));
  EXPECT_TRUE(l.refused("/supply", "00"));
  EXPECT_TRUE(l.refused("/nothing", ""));
  EXPECT_TRUE(l.refused("", ""));

  const std::string address(40, '2');
  EXPECT_TRUE(l.refused("/bond", address));
  l.exec("INSERT INTO bonds(address,public,bond) VALUES(X'" + address + "',X'" + std::string(64, 'e') + "','5000')");
  EXPECT_EQ(l.answer("/bond", address), R"({"bond":"5000","public":")" + std::string(64, 'e') + R"("})");
  EXPECT_TRUE(l.refused("/bond", std::string(64, '2')));

  EXPECT_EQ(l.answer("/payment-policy", ""),
            R"({"fee":"500","network":"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a)"
            R"(","transactionFormat":"v1","unitsPerZOLT":"1000000000","walletQueueDepth":1024})");
  l.exec("INSERT INTO chain_params(name,value) VALUES('fee_per_signature','750')");
  EXPECT_EQ(Json::parse(l.answer("/payment-policy", ""))["fee"], "750");
}

TEST(AbciQuery, HandlesAndIdentities) {
  Ledger l;
  const std::string owner(64, '3');
  EXPECT_EQ(l.answer("/handle", hex_of("alice")), R"({"account":null})");
  l.exec("INSERT INTO handles(handle,account) VALUES(X'" + hex_of("alice") + "',X'" + owner + "')");
  EXPECT_EQ(l.answer("/handle", hex_of("alice")), R"({"account":")" + owner + R"("})");
  for (std::string_view bad : {"al", "Alice", "_alice", "al ice"}) {
    EXPECT_TRUE(l.refused("/handle", hex_of(bad))) << bad;
  }

  EXPECT_EQ(l.answer("/identity", std::string(64, '4')),
            R"({"handle":null,"keys":[],"lanes":[],"ownKeyRemoved":false,"pendingRecovery":null,"recovery":null})");
  EXPECT_EQ(Json::parse(l.answer("/identity", owner))["handle"], "alice");
  EXPECT_TRUE(l.refused("/identity", std::string(66, '4')));
}

TEST(AbciQuery, ResultProofsOfCommittedBlocks) {
  Ledger l;
  ASSERT_TRUE(enable_state_commitment(l.write));
  const Bytes a{1}, b{2, 2}, c{3, 3, 3};
  const ByteView txs[] = {a, b, c};
  const uint32_t codes[] = {0, 1, 0};
  auto roots = commit_state(l.write, 5, txs, codes);
  ASSERT_TRUE(roots && *roots) << (roots ? "off" : roots.error().text());

  auto proof = result_proof(l.write, 5, 2);
  ASSERT_TRUE(proof && *proof);
  const std::string doc = l.answer("/proof/result",
                                   "0000000000000005"
                                   "00000002");
  EXPECT_EQ(doc, R"({"height":5,"leaf":")" + to_hex((*proof)->leaf) + R"(","proof":")" +
                     to_hex(encode_result_proof(2, 3, (*proof)->siblings)) + R"(","resultRoot":")" +
                     to_hex((*roots)->result_root) + R"("})");
  // position 2 of 3, then the sibling count: the last leaf pairs with the root of the first two.
  EXPECT_EQ(Json::parse(doc)["proof"].get<std::string>().substr(0, 18), "000000020000000301");

  EXPECT_TRUE(l.refused("/proof/result",
                        "0000000000000005"
                        "00000003"));  // index = count
  EXPECT_TRUE(l.refused("/proof/result",
                        "0000000000000004"
                        "00000000"));  // no commitments
  EXPECT_TRUE(l.refused("/proof/result",
                        "0000000000000005"
                        "000002"));
}

TEST(AbciQuery, LeasesAndTheLedgerClock) {
  Ledger l;
  const std::string id(64, '6');
  Json none = l.query("/storage", std::string(64, '7'));
  EXPECT_EQ(none["code"], 0);
  EXPECT_EQ(none["value"], "bnVsbA==");  // the text null

  Live lease;
  lease.owner.fill(0x11);
  lease.provider.fill(0x22);
  lease.bytes = 100;
  lease.rounds = 3;
  lease.rent = 60;
  lease.held = 180;
  lease.seed = Hash32{};
  auto st = l.write.prepare("INSERT INTO storage_leases(id,due,observe,data) VALUES(?1,0,0,?2)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_blob(1, *from_hex(id)) && st->bind_text(2, lease_text(lease)) && st->run());
  const std::string doc = l.answer("/storage", id);
  EXPECT_EQ(doc, rpc_json_text(lease_json(lease)));
  const Json parsed = Json::parse(doc);
  EXPECT_EQ(parsed.size(), 22u);
  EXPECT_EQ(parsed["held"], 180);
  EXPECT_TRUE(parsed["successor"].is_null());
  EXPECT_TRUE(l.refused("/storage", std::string(60, '6')));

  EXPECT_EQ(l.answer("/storage-clock", ""), R"({"seconds":0})");
  l.exec("UPDATE storage_clock SET seconds=1700000123 WHERE id=1");
  EXPECT_EQ(l.answer("/storage-clock", ""), R"({"seconds":1700000123})");
  EXPECT_TRUE(l.refused("/storage-clock", "00"));

  // A damaged lease is an error of the query, and the read transaction still ends.
  l.exec("UPDATE storage_leases SET data='{}'");
  EXPECT_EQ(error_data(l.query("/storage", id)).substr(0, 14), "stored lease: ");
  EXPECT_FALSE(l.read_left_in_transaction());
}

TEST(AbciQuery, PeerFiltersReadOnlyTheGenesis) {
  Ledger l;
  l.poison_reads();  // no lock is needed, even a poisoned one
  EXPECT_EQ(error_data(l.query("/supply", "")), "bank lock unavailable");
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {
      {"/p2p/filter/id/" + kNodeA, 0},
      {"/p2p/filter/id/" + kNodeB, 0},
      {"/p2p/filter/id/" + kNodeA + "a", 1},
      {"/p2p/filter/id/", 1},
      {"/p2p/filter/addr/10.0.0.1:26656", 0},
      {"/p2p/filter/addr/10.0.0.1:0", 0},
      {"/p2p/filter/addr/10.0.0.1", 1},
      {"/p2p/filter/addr/10.0.0.1:65536", 1},
      {"/p2p/filter/addr/10.0.0.2:26656", 1},
      {"/p2p/filter/addr/[::ffff:10.0.0.1]:26656", 1},
      {"/p2p/filter/addr/[fd00::1]:80", 0},
      {"/p2p/filter/addr/[FD00:0::1]:80", 0},
      {"/p2p/filter/addr/fd00::1:80", 1},
      {"/p2p/filter/addr/", 1},
      {"/p2p/filter/", 1},
      {"/p2p/filter/other", 1},
  };
  for (const auto& c : cases) {
    for (std::string_view extra : {"", R"(,"prove":true,"height":"5")"}) {
      EXPECT_EQ(l.query(c.path, "", extra), (Json{{"code", c.code}, {"height", "0"}, {"log", ""}, {"value", ""}}))
          << c.path << extra;
    }
  }
  // The data is decoded first, whatever the path.
  EXPECT_EQ(error_data(l.query("/p2p/filter/id/" + kNodeA, "abc")), "data must be hex: Odd number of digits");
  // With no peers nothing passes.
  l.ctx.peers.clear();
  EXPECT_EQ(l.query("/p2p/filter/id/" + kNodeA, "")["code"], 1);
}

}  // namespace
}  // namespace pb
