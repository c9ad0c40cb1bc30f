// Four voters in this process agree over real TCP connections on 127.0.0.1: transactions relayed
// to them over loopback connections are delivered by every voter, in the same blocks at the same
// heights, each block exactly once and in order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/hash.hpp"
#include "platform/testing/temp_dir.hpp"
#include "voter/testing/fake_host.hpp"
#include "voter/testing/loopback_committee.hpp"

namespace pb {
namespace {

// Counts what it applied where the test thread can read it while the voter runs.
class CountingHost : public testing::FakeHost {
 public:
  void apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) override {
    FakeHost::apply_block(height, block, certificate);
    txs_delivered += block.txs.size();
  }
  std::atomic<size_t> txs_delivered{0};
};

TEST(Loopback, FourVotersDeliverTheSameBlocksOnceInOrder) {
  testing::TempDir dir;
  std::vector<CountingHost> hosts(4);
  std::vector<EngineHost*> ptrs;
  for (auto& h : hosts) ptrs.push_back(&h);
  ::testing::internal::CaptureStderr();
  testing::LoopbackCommittee committee(dir.path(), ptrs);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "voter 0: restored 0 messages, signed through 0, delivered height 0\n"
            "voter 1: restored 0 messages, signed through 0, delivered height 0\n"
            "voter 2: restored 0 messages, signed through 0, delivered height 0\n"
            "voter 3: restored 0 messages, signed through 0, delivered height 0\n");
  committee.run();

  // Every transaction goes to every voter, as the ledger's relay sends it, in four rounds.
  constexpr size_t kTxs = 400;
  std::vector<Bytes> all;
  for (size_t i = 0; i < kTxs; ++i) all.push_back(to_bytes(fmt::format("transaction {:04}", i)));
  for (size_t round = 0; round < 4; ++round) {
    std::vector<Bytes> part(all.begin() + round * kTxs / 4, all.begin() + (round + 1) * kTxs / 4);
    for (size_t v = 0; v < 4; ++v) committee.submit(v, part);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  auto done = [&] {
    for (const auto& h : hosts)
      if (h.txs_delivered < kTxs) return false;
    return true;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  committee.stop();
  ASSERT_TRUE(done()) << "delivered " << hosts[0].txs_delivered << ", " << hosts[1].txs_delivered << ", "
                      << hosts[2].txs_delivered << ", " << hosts[3].txs_delivered << " of " << kTxs;

  // The same chain everywhere up to the shortest one, each height handed over once.
  size_t common = hosts[0].chain.size();
  for (const auto& h : hosts) common = std::min(common, h.chain.size());
  for (size_t v = 0; v < 4; ++v) {
    const auto& h = hosts[v];
    ASSERT_EQ(h.apply_args.size(), h.chain.size()) << "voter " << v << ": a height handed over twice";
    for (size_t i = 0; i < h.apply_args.size(); ++i) ASSERT_EQ(h.apply_args[i].height, i + 1);
    for (size_t i = 0; i < common; ++i) ASSERT_EQ(h.chain[i].block, hosts[0].chain[i].block) << "voter " << v;
    Hash32 parent{};
    for (const auto& b : h.chain) {
      ASSERT_EQ(b.block.parent, parent);
      parent = block_hash(b.block);
    }
  }
  // Every transaction exactly once in the chain.
  std::map<Bytes, int> seen;
  for (const auto& b : hosts[0].chain)
    for (const auto& tx : b.block.txs) ++seen[tx];
  EXPECT_EQ(seen.size(), kTxs);
  for (const auto& [tx, count] : seen) EXPECT_EQ(count, 1) << std::string(as_chars(tx));
  // The delivered marks name the last block each voter delivered.
  for (size_t v = 0; v < 4; ++v) {
    auto mark = read_delivered_mark(dir.file(fmt::format("state{}.delivered", v)));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->height, hosts[v].chain.size());
    EXPECT_EQ(mark->hash, block_hash(hosts[v].chain.back().block));
  }
}

}  // namespace
}  // namespace pb
