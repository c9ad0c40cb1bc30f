// This build's transaction screen, as run_bank hands it to the bank's host.
#include "ledgerd/main/run_bank.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pb {
namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(LedgerRunScreen, TransactionsWaitOnlyWhenTheLedgerExecutesTheirKind) {
  const TxScreenSlots screen = ledger_tx_screen(3);
  const struct {
    Bytes tx;
    bool waits;
  } cases[] = {
      {Bytes{0x01}, true},                      // v1, however short
      {text_bytes("SOL1..."), true},
      {text_bytes("ZPC1"), true},
      {text_bytes("ZST1xx"), true},
      {Bytes{}, false},                         // retired kinds
      {text_bytes("SOL"), false},
      {text_bytes("ZPC0abc"), false},
      {Bytes{0x02, 0x01}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(screen.check_tx(c.tx), c.waits) << c.tx.size();
}

TEST(LedgerRunScreen, BlocksStayWithinTheCap) {
  const TxScreenSlots screen = ledger_tx_screen(3);
  std::vector<SharedTx> candidates;
  for (uint8_t i = 0; i < 5; ++i) candidates.emplace_back(Bytes{0x01, i});
  const auto chosen = screen.select_txs(candidates);
  ASSERT_EQ(chosen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(chosen[i], candidates[i]);  // oldest first
  EXPECT_TRUE(screen.select_txs({}).empty());

  // A proposal that apply_block would refuse (and so end every voter) is dropped on receipt.
  EXPECT_TRUE(screen.check_block_txs(std::vector<Bytes>(3, Bytes{0x01})));
  EXPECT_FALSE(screen.check_block_txs(std::vector<Bytes>(4, Bytes{0x01})));
}

}  // namespace
}  // namespace pb
