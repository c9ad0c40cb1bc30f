/*
 * Checks the two jobs of PrintHost seen here: choosing transactions for a proposal and printing
 * applied blocks. The printing test runs in a child process, because the lines go to standard
 * output and must be captured whole.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "platform/testing/child.hpp"
#include "voterd/print_host.hpp"

namespace pb {
namespace {

// Each transaction holds its index, low byte first, so 1000 becomes E8 03. The values differ up to
// 65536 entries, which lets a comparison by position reveal a reordering.
std::vector<SharedTx> candidates(size_t n) {
  std::vector<SharedTx> out;
  for (size_t i = 0; i < n; ++i) out.push_back(SharedTx(Bytes{uint8_t(i), uint8_t(i >> 8)}));
  return out;
}

TEST(PrintHost, ProposesAtMostTheFirstThousandInTheirOrder) {
  PrintHost host;
  for (size_t n : {0, 1, 999, 1000, 1001, 1500}) {
    auto given = candidates(n);
    auto chosen = host.select_txs(given);
    ASSERT_EQ(chosen.size(), std::min<size_t>(n, 1000)) << n;
    for (size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(chosen[i], given[i]) << n << " at " << i;
  }
}

TEST(PrintHost, PrintsOneWholeLinePerBlock) {
  Block first;
  first.iteration = 3;
  first.proposer = 3;
  first.time = 1'700'000'000'000;
  Block second = first;
  // The largest 64-bit value, which a signed conversion would print as -1.
  second.iteration = 18446744073709551615u;
  second.parent = block_hash(first);
  second.txs = {Bytes{1}, Bytes{}, Bytes(300, 7)};

  auto run = testing::run_in_child([&] {
    PrintHost host;
    host.apply_block(1, first, std::nullopt);
    host.apply_block(2, second, Certificate{});
  });
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The fields are iteration, block hash, parent hash and transaction count. The first line shows
  // iteration 3, not the 1 passed to apply_block, and the empty transaction in the second block
  // counts towards its 3.
  EXPECT_EQ(run.out, "block 3 " + to_hex(block_hash(first)) + " " + std::string(64, '0') + " 0\n" +
                         "block 18446744073709551615 " + to_hex(block_hash(second)) + " " + to_hex(block_hash(first)) +
                         " 3\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace pb
