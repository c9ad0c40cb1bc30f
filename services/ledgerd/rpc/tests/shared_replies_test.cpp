// The replies that read stored blocks are made from texts encoded once and shared: they must be
// byte for byte what building each reply from the stored block would give, stay right when a
// later block certifies an earlier one, and keep within the request memory budget.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rpc_fixture.hpp"

namespace pb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string wrap(const std::string& result) { return R"({"id":7,"jsonrpc":"2.0","result":)" + result + "}"; }

std::string request(std::string_view method, int64_t height) {
  return R"({"id":7,"method":")" + std::string(method) + R"(","params":{"height":)" + std::to_string(height) + "}}";
}

// What each reply was when it was built from the stored block for every request.
std::string built_reply(RpcLedger& l, std::string_view method, int64_t height) {
  auto err = [](const Error& e) {
    return R"({"error":{"code":-32603,"data":)" + rpc_json_text(e.text()) +
           R"(,"message":"internal error"},"id":7,"jsonrpc":"2.0"})";
  };
  if (method == "owned_block") {
    auto b = load_owned_block(l.ctx.bank, height);
    if (!b) return err(b.error());
    return wrap(*b ? rpc_json_text(**b) : "null");
  }
  auto v = method == "block" ? block_view(l.ctx.bank, height) : block_results_view(l.ctx.bank, height);
  return v ? wrap(rpc_json_text(*v)) : err(v.error());
}

TEST(SharedReplies, ByteForByteWhatEachReplyWouldBuild) {
  RpcLedger l;
  l.set_head(6);
  l.add_block(1, {Bytes{1, 2, 3}}, {TxResult{"", 0}}, true);
  l.add_block(2, {Bytes(5000, 0xAB), Bytes{}}, {TxResult{"refused: \xE2\x82\xAC", 1}, TxResult{"", 0}}, false);
  l.add_block(3, {}, {}, true);
  l.add_block(4, {Bytes{9}}, {TxResult{"x", 0}}, false);
  l.add_block(5, {Bytes{7}}, {TxResult{"y", 2}}, true);
  // Damaged rows: texts that are not JSON, a raw byte that is not UTF-8 inside a stored text, a
  // transaction that is not hex.
  l.exec(R"(UPDATE agreement_blocks SET logs='[not json' , certificate='{' WHERE height=3)");
  l.exec("UPDATE agreement_blocks SET logs=CAST(X'5B22FF225D' AS TEXT) WHERE height=4");
  l.exec(R"(UPDATE agreement_blocks SET txs='["zz",5,"0a"]', codes='{}' WHERE height=5)");
  // Transaction lists that are valid JSON but not as the recorder writes them: the reply must still
  // be what writing their parsed form gives.
  const char* near_written[] = {R"(["0A"])", R"([ "0a"])", R"(["0a" ])", R"(["0a",])",    R"(["0a"])",
                                R"([""])",   R"(["",""])", R"([])",      R"(["0a""0b"])", R"(["0a"],)"};
  int64_t height = 6;
  for (const char* txs : near_written) {
    l.add_block(++height, {Bytes{1}}, {TxResult{"", 0}}, false);
    l.exec("UPDATE agreement_blocks SET txs='" + std::string(txs) + "' WHERE height=" + std::to_string(height));
  }
  l.set_head(static_cast<uint64_t>(height));
  for (int round = 0; round < 2; ++round) {  // built, then shared
    for (std::string_view method : {"owned_block", "block", "block_results"}) {
      for (int64_t h = -1; h <= height + 1; ++h) {
        SCOPED_TRACE(std::string(method) + " " + std::to_string(h));
        EXPECT_EQ(l.call_text(request(method, h)), built_reply(l, method, h));
      }
    }
  }
  EXPECT_EQ(l.ctx.block_texts->entries(), 45u);  // three kinds of fifteen blocks; none for absent ones
}

TEST(SharedReplies, CertifiedAtIsReadForEveryRequest) {
  RpcLedger l;
  l.add_block(1, {Bytes{1}}, {TxResult{"", 0}}, false);
  auto certified_at = [&] { return l.call("owned_block", R"({"height":1})")["result"]["certified_at"]; };
  EXPECT_TRUE(certified_at().is_null());
  l.add_block(2, {}, {}, false);
  l.add_block(3, {}, {}, true);  // certifies 1 and 2 as its ancestors
  EXPECT_EQ(certified_at(), 3);
  EXPECT_EQ(l.ctx.block_texts->entries(), 1u) << "the kept text was used again";
}

TEST(SharedReplies, RequestsStayWithinTheMemoryBudget) {
  RpcLedger l;
  l.add_block(1, {Bytes(20000, 0x11)}, {TxResult{"", 0}}, true);
  auto budget = std::make_shared<RpcMemoryBudget>(4u << 20, 16u << 10);
  l.ctx.budget = budget;
  l.ctx.block_texts = std::make_shared<BlockTexts>(budget, 2, 1u << 20);

  // A body that parses into far more than itself, and a block text: both counted while they live.
  std::string numbers = "[0";
  while (numbers.size() < 100'000) numbers += ",0";
  numbers += "]";
  EXPECT_GE(rpc_parse_bytes(numbers), 50'000 * sizeof(JsonValue));
  EXPECT_LE(rpc_parse_bytes(numbers), rpc_request_bytes(numbers.size()));
  EXPECT_EQ(l.call_text(numbers),
            R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(l.call("owned_block", R"({"height":1})")["result"]["height"], 1);
  EXPECT_LE(budget->peak(), budget->capacity() + (16u << 10));
  // What stays held is the kept block text alone (its hex transaction and the rest).
  EXPECT_GT(budget->in_use(), 40'000u);
  EXPECT_LT(budget->in_use(), 1u << 20);

  // With the budget taken, a request that needs room gets none before its deadline and is not
  // answered; a small one is answered all the same.
  auto hog = budget->take_now(budget->capacity() - budget->in_use());
  RpcCall big{as_bytes(numbers), nullptr, Clock::now() + 50ms};
  EXPECT_FALSE(dispatch_request(big, l.ctx).has_value());
  const std::string status = R"({"id":1,"method":"status"})";
  RpcCall small{as_bytes(status), nullptr, Clock::now() + 50ms};
  auto answered = dispatch_request(small, l.ctx);
  ASSERT_TRUE(answered.has_value());
  EXPECT_NE(answered->text().find("latest_block_height"), std::string::npos);
  hog.reset();
  EXPECT_LE(budget->in_use(), 1u << 20);

  // The cache keeps at most two texts.
  l.add_block(2, {}, {}, true);
  l.add_block(3, {}, {}, true);
  for (int h : {1, 2, 3}) l.call("block_results", "{\"height\":" + std::to_string(h) + "}");
  EXPECT_EQ(l.ctx.block_texts->entries(), 2u);
}

}  // namespace
}  // namespace pb::testing
