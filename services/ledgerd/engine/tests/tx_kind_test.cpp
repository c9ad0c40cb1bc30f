/*
 * A table test of tx_kind(), which sorts transactions by their leading bytes, with the retired
 * kind as the answer for whatever matches no tag.
 */
#include "ledgerd/engine/tx_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pb {
namespace {

// A tag has to match in full and in case, so "SOL" and "sol1" are retired. The single byte 0x01 is
// enough for V1 and decides even when "SOL1" follows. Inputs with zero bytes pass an explicit
// length, since a plain literal would end at the first zero.
TEST(TxKind, ToldByTheLeadingBytes) {
  struct Case {
    std::string tx;
    TxKind kind;
  } cases[] = {
      {"SOL1", TxKind::SolanaTransfer},
      {"SOL1 and a Solana transaction", TxKind::SolanaTransfer},
      {"\x01", TxKind::V1},
      {"\x01"
       "SOL1",
       TxKind::V1},
      {std::string("\x01\x00\x00", 3), TxKind::V1},
      {"ZPC1", TxKind::ProgramCall},
      {"ZPC1...", TxKind::ProgramCall},
      {"ZST1", TxKind::StorageRequest},
      {"ZST1{}", TxKind::StorageRequest},
      {"", TxKind::Retired},
      {"SOL", TxKind::Retired},
      {"ZPC", TxKind::Retired},
      {"\x02\x01\x01", TxKind::Retired},
      {"sol1", TxKind::Retired},
      {"ZPC2", TxKind::Retired},
      {std::string("\x00", 1), TxKind::Retired},
      {std::string(200, '\x7f'), TxKind::Retired},
  };
  for (const Case& c : cases) EXPECT_EQ(tx_kind(as_bytes(c.tx)), c.kind) << c.tx;
  EXPECT_EQ(kRetiredTxMessage, "200-byte payments are retired; use transaction format v1");
  EXPECT_EQ(tx_kind_name(TxKind::StorageRequest), "StorageRequest");
}

}  // namespace
}  // namespace pb
