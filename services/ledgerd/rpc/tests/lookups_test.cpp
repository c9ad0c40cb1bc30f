#include "ledgerd/rpc/lookups.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "rpc_fixture.hpp"

namespace pb {
namespace {

using testing::RpcLedger;

Bytes tx_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RpcLookups, ALedgerWithoutBlocksFindsNothing) {
  RpcLedger l;
  auto tx = find_tx_location(l.ctx.bank, ByteView(sha256(as_bytes("x"))));
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->has_value());
  auto block = load_owned_block(l.ctx.bank, 1);
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->has_value());
}

TEST(RpcLookups, TransactionsAreFoundByTheirFullHashOnly) {
  RpcLedger l;
  l.add_block(1, {tx_bytes("first")}, {{"", 0}}, true);
  l.add_block(2, {tx_bytes("second"), tx_bytes("third")}, {{"", 0}, {"refused", 1}}, true);
  const Hash32 third = sha256(as_bytes("third"));
  auto at = find_tx_location(l.ctx.bank, ByteView(third));
  ASSERT_TRUE(at && *at);
  EXPECT_EQ(**at, (TxLocation{2, 1}));
  const Bytes longer(33, 1);
  for (ByteView h : {ByteView(third).first(31), ByteView(), ByteView(longer)}) {
    auto none = find_tx_location(l.ctx.bank, h);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << h.size();
  }
}

TEST(RpcLookups, StoredBlockObjectWithItsCertificateHeight) {
  RpcLedger l;
  const Block b1 = l.add_block(1, {}, {}, false);
  l.add_block(2, {tx_bytes("a\x01")}, {{"line \"one\"\n", 1}}, false);
  l.add_block(3, {}, {}, false);
  l.add_block(4, {}, {}, true);
  l.add_block(5, {}, {}, false);

  // Block 1 has no certificate of its own: it is proven by the one stored with block 4.
  auto one = load_owned_block(l.ctx.bank, 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(rpc_json_text(**one), R"({"app_hash":")" + to_hex(Bytes(32, 0xA1)) +
                                      R"(","certificate":null,"certified_at":4,"codes":[],"hash":")" +
                                      to_hex(block_hash(b1)) + R"(","height":1,"iteration":101,"logs":[],"parent":")" +
                                      std::string(64, '0') + R"(","proposer":1,"time":1700000000001,"txs":[]})");

  auto two = load_owned_block(l.ctx.bank, 2);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((**two)["txs"], nlohmann::json::array({"6101"}));
  EXPECT_EQ((**two)["codes"], nlohmann::json::array({1}));
  EXPECT_EQ((**two)["logs"], nlohmann::json::array({"line \"one\"\n"}));

  auto four = load_owned_block(l.ctx.bank, 4);
  ASSERT_TRUE(four && *four);
  EXPECT_EQ((**four)["certified_at"], 4);
  // The stored certificate comes back parsed, its keys sorted, without white space.
  EXPECT_TRUE((**four)["certificate"].is_object());
  EXPECT_EQ(rpc_json_text((**four)["certificate"]).find(' '), std::string::npos);

  auto five = load_owned_block(l.ctx.bank, 5);
  ASSERT_TRUE(five && *five);
  EXPECT_TRUE((**five)["certified_at"].is_null());

  for (int64_t h : {int64_t{0}, int64_t{-1}, int64_t{6}, INT64_MAX}) {
    auto none = load_owned_block(l.ctx.bank, h);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << h;
  }
}

TEST(RpcLookups, StoredTextsThatAreNotJsonBecomeNull) {
  RpcLedger l;
  l.add_block(1, {}, {}, true);
  l.exec("UPDATE agreement_blocks SET certificate='{not json', txs=' [] ', logs='[\"a\"] x' WHERE height=1");
  auto b = load_owned_block(l.ctx.bank, 1);
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE((**b)["certificate"].is_null());
  EXPECT_EQ((**b)["txs"], nlohmann::json::array());
  EXPECT_TRUE((**b)["logs"].is_null());
  EXPECT_EQ((**b)["codes"], nlohmann::json::array());
  EXPECT_EQ((**b)["certified_at"], 1);  // the column is set, whatever it holds
}

TEST(RpcLookups, AStoredValueOfTheWrongTypeIsAnErrorAndTheLockIsFreedAgain) {
  RpcLedger l;
  l.add_block(1, {}, {}, true);
  l.exec("UPDATE agreement_blocks SET hash='text' WHERE height=1");
  auto b = load_owned_block(l.ctx.bank, 1);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("invalid column type TEXT"), std::string::npos) << b.error().text();
  EXPECT_FALSE(l.read_left_in_transaction());
  auto again = read_head(l.ctx.bank);  // the lock was given back
  ASSERT_TRUE(again);
  EXPECT_FALSE(l.reads.failed());
}

TEST(RpcLookups, APoisonedReadPoolFailsEveryLookup) {
  RpcLedger l;
  l.poison_reads();
  auto tx = find_tx_location(l.ctx.bank, {});
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().text(), "bank lock unavailable");
  auto b = load_owned_block(l.ctx.bank, 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "bank lock unavailable");
  auto h = read_head(l.ctx.bank);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "bank lock unavailable");
}

}  // namespace
}  // namespace pb
