// Four real ledgerd processes flooded with signed transfers of the largest accepted size, far more
// than they can finalize, over the voter ports and over JSON-RPC: every ledger's resident memory
// stays under a bound, blocks keep coming, and a ledger restarted far behind catches up through
// sync while the others keep finalizing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "committee_files.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voter/frames.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_whole_file;
using testing::TempDir;

constexpr size_t kLedgers = 4;
constexpr size_t kPayers = 24;  // sequence windows of 1,024 each: room for far more than the flood
// The ledgers' resident memory bound, and the longest time ledger 0 may go without a block. A
// sanitized build adds its shadow memory and its quarantine of freed blocks (256 MiB by default),
// and checks, applies and records a block of the largest size several times slower (each such
// block is 8 MiB of transactions written twice and forced to disk).
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kRssBoundMiB = 2048;
constexpr double kLongestGapS = 45;
#else
constexpr uint64_t kRssBoundMiB = 1536;
constexpr double kLongestGapS = 10;
#endif

// The highest height in a ledger's block lines, 0 before the first.
uint64_t last_height(const std::string& out) {
  const size_t at = out.rfind("\"height\":");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 9));
}

// VmRSS of a process in MiB, 0 when it is gone.
uint64_t rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) / 1024;
  return 0;
}

class FloodCommittee {
 public:
  FloodCommittee() : procs_(kLedgers) {
    std::vector<TcpListener> holders;
    write_committee_files(dir_, kLedgers, 0x30, "ledgerd-flood-test", kPayers, holders);
    for (size_t i = 0; i < kLedgers; ++i) {
      holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
      rpc_.push_back("127.0.0.1:" + std::to_string(holders.back().local_address()->port()));
    }
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string out_path(size_t i) const { return file("l" + std::to_string(i) + ".out"); }
  const std::string& rpc(size_t i) const { return rpc_.at(i); }

  void start(size_t i) {
    const std::string n = std::to_string(i);
    procs_[i] = std::make_unique<BackgroundProcess>(
        LEDGERD_PROGRAM,
        std::vector<std::string>{"--home", file("home" + n), "--genesis", file("genesis.json"), "--owned-voter", n,
                                 "--owned-peers", file("peers"), "--owned-key", file("v" + n + ".key"),
                                 "--owned-timeout-ms", "2000", "--owned-idle-ms", "200", "--owned-gather-ms", "20",
                                 "--owned-rpc", rpc_[i]},
        out_path(i), file("l" + n + ".err"));
  }
  void kill(size_t i) { procs_[i]->kill(SIGKILL); }
  bool running(size_t i) const { return procs_[i] && procs_[i]->running(); }
  pid_t pid(size_t i) const { return procs_[i]->pid(); }
  uint64_t height(size_t i) const { return last_height(read_whole_file(out_path(i))); }

  // txinject with payers [first, first + count) of the largest size, in the background.
  std::unique_ptr<BackgroundProcess> flood(const std::string& name, const std::vector<std::string>& target,
                                           size_t first, size_t count, unsigned rate, unsigned secs) const {
    std::vector<std::string> args = {"--genesis", file("genesis.json"), "--size",    std::to_string(MAX_TX_LEN),
                                     "--rate",    std::to_string(rate), "--seconds", std::to_string(secs)};
    args.insert(args.end(), target.begin(), target.end());
    for (size_t j = first; j < first + count; ++j)
      args.insert(args.end(), {"--payer-key", file("account" + std::to_string(j) + ".key")});
    return std::make_unique<BackgroundProcess>(TXINJECT_PROGRAM, args, file(name + ".out"), file(name + ".err"));
  }

  std::string diagnostics() const {
    std::string text;
    for (size_t i = 0; i < kLedgers; ++i)
      text += "ledger " + std::to_string(i) + " stderr:\n" + read_whole_file(file("l" + std::to_string(i) + ".err"));
    for (const char* f : {"ports", "rpc", "catchup"})
      text += std::string(f) + " flood:\n" + read_whole_file(file(std::string(f) + ".out")) +
              read_whole_file(file(std::string(f) + ".err"));
    return text;
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<BackgroundProcess>> procs_;
  std::vector<std::string> rpc_;
};

// What a watch saw: each running ledger's peak resident memory, and the longest time ledger 0 (the
// reference) went without a new block.
struct Watch {
  std::array<uint64_t, kLedgers> peak_mib{};
  double longest_gap_s = 0;
};

// Samples every 100 ms until `done` holds or the limit passes; true when `done` held.
template <class Done>
bool watch(const FloodCommittee& c, Watch& w, seconds limit, Done done) {
  const auto end = Clock::now() + limit;
  uint64_t height = c.height(0);
  auto since = Clock::now();
  for (;;) {
    for (size_t i = 0; i < kLedgers; ++i)
      if (c.running(i)) w.peak_mib[i] = std::max(w.peak_mib[i], rss_mib(c.pid(i)));
    const uint64_t h = c.height(0);
    const auto now = Clock::now();
    if (h != height) {
      height = h;
      since = now;
    }
    w.longest_gap_s = std::max(w.longest_gap_s, std::chrono::duration<double>(now - since).count());
    if (done()) return true;
    if (now >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(LedgerdFlood, MemoryStaysBoundedAndAFarBehindLedgerCatchesUp) {
  FloodCommittee c;
  for (size_t i = 0; i < kLedgers; ++i) c.start(i);
  ASSERT_TRUE(eventually(seconds(90), [&] {
    for (size_t i = 0; i < kLedgers; ++i)
      if (c.height(i) < 2) return false;
    return true;
  })) << c.diagnostics();

  // Ledger 3 goes down; the other three are flooded through their voter ports and JSON-RPC servers,
  // several times what they finalize (a sanitized build makes about one block of the largest size
  // a second, 100 such transactions).
  c.kill(3);
  const uint64_t left_at = c.height(3);
  auto ports =
      c.flood("ports", {"--peers", c.file("peers"), "--voter", "0", "--voter", "1", "--voter", "2"}, 0, 16, 300, 10);
  auto rpc = c.flood("rpc", {"--peers", c.file("peers"), "--rpc", c.rpc(0), "--rpc", c.rpc(1), "--rpc", c.rpc(2)}, 16,
                     4, 50, 10);
  Watch flooded;
  ASSERT_TRUE(watch(c, flooded, seconds(60), [&] { return !ports->running() && !rpc->running(); })) << c.diagnostics();
  EXPECT_EQ(ports->wait_for(std::chrono::milliseconds(0)), 0) << c.diagnostics();
  EXPECT_EQ(rpc->wait_for(std::chrono::milliseconds(0)), 0) << c.diagnostics();
  // The pools are full of what the flood left: blocks go on coming from them.
  (void)watch(c, flooded, seconds(10), [] { return false; });
  const uint64_t behind = c.height(0);
  EXPECT_GT(behind, left_at + 3) << "blocks kept coming under the flood\n" << c.diagnostics();
  EXPECT_LT(flooded.longest_gap_s, kLongestGapS) << c.diagnostics();

  // Restarted far behind, with a flood of the others still going on, ledger 3 catches up.
  c.start(3);
  auto more =
      c.flood("catchup", {"--peers", c.file("peers"), "--voter", "0", "--voter", "1", "--voter", "2"}, 20, 4, 60, 8);
  Watch catching_up;
  const bool caught_up = watch(c, catching_up, seconds(120), [&] { return c.height(3) >= behind; });
  EXPECT_TRUE(caught_up) << "ledger 3 at " << c.height(3) << " of " << behind << "\n" << c.diagnostics();
  EXPECT_LT(catching_up.longest_gap_s, kLongestGapS) << "the others kept finalizing\n" << c.diagnostics();
  (void)more->wait_for(std::chrono::seconds(30));

  for (size_t i = 0; i < kLedgers; ++i) {
    EXPECT_TRUE(c.running(i)) << "ledger " << i << "\n" << c.diagnostics();
    EXPECT_LT(flooded.peak_mib[i], kRssBoundMiB) << "ledger " << i << " under the flood";
    EXPECT_LT(catching_up.peak_mib[i], kRssBoundMiB) << "ledger " << i << " while ledger 3 caught up";
  }
  std::printf("flood: blocks %llu -> %llu, longest gap %.1f s, peak MiB %llu %llu %llu (ledger 3 down)\n",
              static_cast<unsigned long long>(left_at), static_cast<unsigned long long>(behind), flooded.longest_gap_s,
              static_cast<unsigned long long>(flooded.peak_mib[0]),
              static_cast<unsigned long long>(flooded.peak_mib[1]),
              static_cast<unsigned long long>(flooded.peak_mib[2]));
  std::printf("catch-up: longest gap %.1f s, peak MiB %llu %llu %llu %llu\n", catching_up.longest_gap_s,
              static_cast<unsigned long long>(catching_up.peak_mib[0]),
              static_cast<unsigned long long>(catching_up.peak_mib[1]),
              static_cast<unsigned long long>(catching_up.peak_mib[2]),
              static_cast<unsigned long long>(catching_up.peak_mib[3]));
}

}  // namespace
}  // namespace pb
