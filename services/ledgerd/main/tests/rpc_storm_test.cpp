// A lookup storm on four real ledgerd processes: one large block is made once (rpcattack fills it
// with transactions of the largest accepted size, 3 to 7 MiB in all here), then two of the four services are
// hammered with `block_results` and `owned_block` of that block, every reply read, while honest
// signed transfers go through the other two. JSON-RPC reads must never stall the committee, keep
// `status` from being answered, or grow a ledger's memory without bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "committee_files.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"

namespace pb {
namespace {

using std::chrono::seconds;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_whole_file;
using testing::run_program;
using testing::TempDir;

constexpr size_t kSize = 4;
constexpr size_t kAccounts = 8;

// Bounds for this build, which runs under AddressSanitizer on a machine shared with other tests:
// the release targets are 3 s without a block, `status` within 1 s and 1 GiB resident; here the
// sanitizer's own heap (its quarantine keeps up to 256 MiB of freed blocks) and CPU cost get room.
// Measured here: at most 2.9 s without a block, `status` within 0.92 s, 690 MiB, with every
// ledger at 450-700 MiB before the storm; block texts built per request instead of shared would
// take 16 x 50 MB on each attacked service.
constexpr uint64_t kMaxBlockGapMs = 5'000;
constexpr uint64_t kMaxStatusMs = 3'000;
constexpr uint64_t kMaxResidentMiB = 1'536;

// "key=value" pairs of rpcattack's line "result phase=X ...".
std::map<std::string, std::string> result_line(const std::string& out, const std::string& phase) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("result phase=" + phase + " ", 0) != 0 && line != "result phase=" + phase) continue;
    std::istringstream words(line.substr(7));
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

uint64_t number(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  EXPECT_NE(it, fields.end()) << key;
  return it == fields.end() ? 0 : std::stoull(it->second);
}

// The application hash a ledger printed at each height.
std::map<uint64_t, std::string> app_hashes(const std::string& out) {
  std::map<uint64_t, std::string> hashes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t h = line.find("\"height\":");
    const size_t a = line.find("\"app_hash\":\"");
    if (h == std::string::npos || a == std::string::npos) continue;
    hashes[std::stoull(line.substr(h + 9))] = line.substr(a + 12, 64);
  }
  return hashes;
}

TEST(LedgerdRpcStorm, LookupsOfALargeBlockOnTwoServicesStallNeitherTheChainNorStatus) {
  TempDir dir;
  std::vector<std::string> rpc;
  {
    std::vector<TcpListener> holders;  // held together so that the ports differ
    for (size_t i = 0; i < kSize; ++i) {
      holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
      rpc.push_back("127.0.0.1:" + std::to_string(holders.back().local_address()->port()));
    }
    write_committee_files(dir, kSize, 0x70, "ledgerd-rpc-storm-test", kAccounts, holders);
  }
  auto out_path = [&](size_t i) { return dir.file("l" + std::to_string(i) + ".out"); };
  auto err_path = [&](size_t i) { return dir.file("l" + std::to_string(i) + ".err"); };
  std::vector<std::unique_ptr<BackgroundProcess>> ledgers;
  for (size_t i = 0; i < kSize; ++i) {
    const std::vector<std::string> args = {"--home",
                                           dir.file("home" + std::to_string(i)),
                                           "--genesis",
                                           dir.file("genesis.json"),
                                           "--owned-voter",
                                           std::to_string(i),
                                           "--owned-peers",
                                           dir.file("peers"),
                                           "--owned-key",
                                           dir.file("v" + std::to_string(i) + ".key"),
                                           "--owned-timeout-ms",
                                           "1000",
                                           "--owned-idle-ms",
                                           "200",
                                           "--owned-gather-ms",
                                           "1000",
                                           "--owned-rpc",
                                           rpc[i]};
    ledgers.push_back(std::make_unique<BackgroundProcess>(LEDGERD_PROGRAM, args, out_path(i), err_path(i)));
  }
  auto diagnostics = [&] {
    std::string t;
    for (size_t i = 0; i < kSize; ++i)
      t += "\nledger " + std::to_string(i) + " stderr:\n" + read_whole_file(err_path(i));
    return t;
  };
  ASSERT_TRUE(eventually(seconds(60), [&] {
    for (size_t i = 0; i < kSize; ++i)
      if (app_hashes(read_whole_file(out_path(i))).size() < 2) return false;
    return true;
  })) << diagnostics();

  // The large block (a submitted transaction waits 1 s for others, so that one block gathers most
  // of them even though this build admits them slowly): 40 to 90 transactions of 80 KiB, no more,
  // as this build takes seconds to encode the block's texts the first time (5 to 10 s for 7 MiB
  // here, about 0.2 s for 8 MiB in the release build). rpcattack asks each attacked service for them once before the
  // storm. Then 8 s of lookups of it from 16 connections on each of services 0 and 3, every reply
  // read as fast as the machine allows (several GB/s of replies here), while honest transfers go
  // through services 1 and 2.
  std::vector<std::string> args = {
      "--phases",      "fill,C", "--fill-txs", "90",  "--fill-min", "40",
      "--targets",     "0,3",    "--honest",   "1,2", "--lookups",  "block_results,owned_block",
      "--connections", "16",     "--seconds",  "8",   "--settle",   "0"};
  for (size_t j = 0; j < kAccounts; ++j)
    args.insert(args.end(), {"--payer-key", dir.file("account" + std::to_string(j) + ".key")});
  for (size_t i = 0; i < kSize; ++i)
    args.insert(args.end(), {"--rpc", rpc[i], "--pid", std::to_string(ledgers[i]->pid()), "--block-log", out_path(i)});
  const auto started = std::chrono::steady_clock::now();
  auto attack = run_program(RPCATTACK_PROGRAM, args, 180);
  // The figures go to the test's log, for comparing runs.
  std::printf("%s(rpcattack took %.1f s)\n", attack.out.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ASSERT_EQ(attack.exit_status, 0) << attack.out << attack.err << diagnostics();
  const auto fill = result_line(attack.out, "fill");
  ASSERT_GT(number(fill, "height"), 0u) << attack.out;
  const auto storm = result_line(attack.out, "C");
  ASSERT_FALSE(storm.empty()) << attack.out << attack.err;

  // The storm was real: lookups of the block were answered, hundreds of MiB of them.
  EXPECT_GE(number(storm, "attack_read_mib"), 100u) << attack.out;
  // The committee kept making blocks, and every honest transfer was final.
  EXPECT_LE(number(storm, "max_gap_ms"), kMaxBlockGapMs) << attack.out;
  EXPECT_GT(number(storm, "honest_found"), 0u) << attack.out;
  EXPECT_EQ(number(storm, "honest_unfound"), 0u) << attack.out;
  // `status` on an attacked service answered every time, and soon.
  EXPECT_GT(number(storm, "status_asked"), 0u) << attack.out;
  EXPECT_EQ(number(storm, "status_failed"), 0u) << attack.out;
  EXPECT_LE(number(storm, "status_worst_ms"), kMaxStatusMs) << attack.out;
  // No ledger's memory grew past the bound.
  std::istringstream peaks(storm.at("peak_mib"));
  size_t ledger = 0;
  for (std::string mib; std::getline(peaks, mib, ','); ++ledger)
    EXPECT_LE(std::stoull(mib), kMaxResidentMiB) << "ledger " << ledger << "\n" << attack.out;
  EXPECT_EQ(ledger, kSize) << attack.out;

  // Every ledger still runs and agrees with ledger 0 at every height both printed.
  const auto reference = app_hashes(read_whole_file(out_path(0)));
  for (size_t i = 0; i < kSize; ++i) {
    EXPECT_TRUE(ledgers[i]->running()) << "ledger " << i << diagnostics();
    for (const auto& [height, hash] : app_hashes(read_whole_file(out_path(i)))) {
      auto it = reference.find(height);
      if (it != reference.end()) {
        EXPECT_EQ(hash, it->second) << "ledger " << i << " height " << height;
      }
    }
  }
}

}  // namespace
}  // namespace pb
