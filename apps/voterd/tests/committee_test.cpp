// Stand-alone committees of real voterd processes on free loopback ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voter/frames.hpp"
#include "voter/state_files.hpp"
#include "voterd/keygen.hpp"

namespace pb {
namespace {

using std::chrono::seconds;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_whole_file;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Four (or more) voters with keys, a peers file on free ports and state files in one folder.
class LocalCommittee {
 public:
  explicit LocalCommittee(size_t n = 4) : n_(n), procs_(n) {
    std::vector<TcpListener> holders;  // held together so that the ports differ
    std::string peers = "# test committee\n";
    for (size_t i = 0; i < n; ++i) {
      holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
      Seed32 seed;
      seed.fill(static_cast<uint8_t>(0x10 + i));
      auto key = write_key_file(key_path(i), seed);
      EXPECT_TRUE(key) << key.error().text();
      peers += std::to_string(i) + " 127.0.0.1:" + std::to_string(holders.back().local_address()->port()) + " " +
               to_hex(*key) + "\n";
    }
    peers_text_ = peers;
    testing::write_test_file(peers_path(), peers);
  }

  size_t size() const { return n_; }
  const std::string& peers_text() const { return peers_text_; }
  std::string peers_path() const { return dir_.file("peers"); }
  std::string key_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".key"); }
  std::string state_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".state"); }
  std::string out_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".out"); }
  std::string err_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".err"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Starts voter i (again); its output is appended to the same files across restarts.
  void start(size_t i, const std::vector<std::string>& times = {"1000", "200"}, std::string peers = "") {
    std::vector<std::string> args = {"run", std::to_string(i), peers.empty() ? peers_path() : peers, key_path(i),
                                     state_path(i)};
    args.insert(args.end(), times.begin(), times.end());
    procs_[i] = std::make_unique<BackgroundProcess>(VOTERD_PROGRAM, args, out_path(i), err_path(i));
  }
  void start_all() {
    for (size_t i = 0; i < n_; ++i) start(i);
  }
  BackgroundProcess& process(size_t i) { return *procs_[i]; }
  void kill(size_t i) { procs_[i]->kill(SIGKILL); }
  void kill_all() {
    for (auto& p : procs_)
      if (p) p->kill(SIGKILL);
  }

  // The block lines voter i printed, over all its runs.
  std::vector<std::string> blocks(size_t i) const {
    std::vector<std::string> out;
    for (auto& l : lines_of(read_whole_file(out_path(i))))
      if (l.starts_with("block ")) out.push_back(l);
    return out;
  }

 private:
  size_t n_;
  TempDir dir_;
  std::string peers_text_;
  std::vector<std::unique_ptr<BackgroundProcess>> procs_;
};

uint64_t transactions_in(const std::vector<std::string>& lines) {
  uint64_t total = 0;
  for (const auto& l : lines) total += std::stoull(l.substr(l.rfind(' ') + 1));
  return total;
}

// Whether the lines are the reference's from its first line on, without gaps; each restart may
// print again lines it printed just before (a step back), which is allowed `restarts` times.
::testing::AssertionResult follows_reference(const std::vector<std::string>& lines,
                                             const std::vector<std::string>& reference, int restarts) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < reference.size(); ++i) index[reference[i]] = i;
  size_t expected = 0;
  int steps_back = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    auto it = index.find(lines[k]);
    if (it == index.end()) {
      // Past the end of the reference is fine only for the last lines, printed after it was read.
      if (expected == reference.size()) continue;
      return ::testing::AssertionFailure() << "line " << k << " is not the reference's: " << lines[k];
    }
    if (it->second > expected)
      return ::testing::AssertionFailure()
             << "line " << k << " skips to reference line " << it->second << " where " << expected << " was due";
    if (it->second < expected && ++steps_back > restarts)
      return ::testing::AssertionFailure() << "line " << k << " repeats reference line " << it->second;
    expected = it->second + 1;
  }
  return ::testing::AssertionSuccess();
}

// A voter's own messages in its state log must never conflict: per iteration one proposal hash and
// one vote hash, no vote or final after its own timeout, no timeout after its own final.
void audit_state_log(const std::string& path, uint16_t own) {
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto scan = scan_state_log(path, *bytes);
  ASSERT_TRUE(scan) << scan.error().text();
  struct Seen {
    std::set<Hash32> proposals, votes;
    bool timeout = false, final = false;
  };
  std::map<uint64_t, Seen> seen;
  size_t own_count = 0;
  for (const Message& m : scan->messages) {
    if (message_signer(m) != own) continue;
    ++own_count;
    uint64_t it = message_iteration(m);
    Seen& s = seen[it];
    if (auto* p = std::get_if<Proposal>(&m)) {
      s.proposals.insert(block_hash(p->block));
      EXPECT_EQ(s.proposals.size(), 1u) << path << ": two proposals in iteration " << it;
    } else if (auto* v = std::get_if<Vote>(&m)) {
      s.votes.insert(v->hash);
      EXPECT_EQ(s.votes.size(), 1u) << path << ": two votes in iteration " << it;
      EXPECT_FALSE(s.timeout) << path << ": a vote after its own timeout in iteration " << it;
    } else if (std::holds_alternative<Timeout>(m)) {
      EXPECT_FALSE(s.final) << path << ": a timeout after its own final in iteration " << it;
      s.timeout = true;
    } else {
      EXPECT_FALSE(s.timeout) << path << ": a final after its own timeout in iteration " << it;
      s.final = true;
    }
  }
  EXPECT_GT(own_count, 0u) << path;
}

TEST(Committee, FourVotersPrintTheSameBlocksOfEveryTransactionFed) {
  LocalCommittee c;
  c.start_all();
  auto feed = testing::run_program(TXINJECT_PROGRAM, {"--peers", c.peers_path(), "--rate", "400", "--seconds", "2"});
  ASSERT_EQ(feed.exit_status, 0) << feed.err;
  ASSERT_EQ(feed.out, "released 800 transactions of 200 bytes to 4 voters in 2 s\n");

  // Every transaction reaches a block, at every voter.
  bool all = eventually(seconds(40), [&] {
    for (size_t i = 0; i < c.size(); ++i)
      if (transactions_in(c.blocks(i)) < 800) return false;
    return true;
  });
  std::vector<std::string> reference = c.blocks(0);
  ASSERT_TRUE(all) << "voter 0 printed " << transactions_in(reference) << " transactions";
  c.kill_all();

  reference = c.blocks(0);
  ASSERT_FALSE(reference.empty());
  auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1)
      f.push_back(line.substr(start, sp - start));
    f.push_back(line.substr(start));
    return f;
  };
  auto first = fields(reference[0]);
  ASSERT_EQ(first.size(), 5u) << reference[0];
  EXPECT_EQ(first[3], std::string(64, '0')) << "the first block's parent";
  // Each line's parent is the hash of the line before it.
  for (size_t k = 1; k < reference.size(); ++k) EXPECT_EQ(fields(reference[k])[3], fields(reference[k - 1])[2]);
  for (size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(follows_reference(c.blocks(i), reference, 0)) << "voter " << i;
  // A copy that reaches a voter only after the block carrying it was delivered there is new to its
  // mempool (delivered transactions are forgotten) and may be carried once more: this host accepts
  // every transaction, where the ledger's refuses a replay by its sequence. On a loaded machine
  // that happens to a few of the 800, so each voter counts at least 800 along the one chain.
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_GE(transactions_in(c.blocks(i)), 800u) << "voter " << i;
    EXPECT_TRUE(c.process(i).wait_for(seconds(0)));
  }
}

TEST(Committee, KilledVoterCatchesUpAndNoVoterEverSignsTwice) {
  LocalCommittee c;
  c.start_all();
  ASSERT_TRUE(eventually(seconds(40), [&] { return c.blocks(2).size() >= 5; })) << read_whole_file(c.err_path(2));

  c.kill(2);
  // The other three are a quorum and carry on.
  size_t at_kill = c.blocks(0).size();
  ASSERT_TRUE(eventually(seconds(40), [&] { return c.blocks(0).size() >= at_kill + 5; }));

  c.start(2);
  size_t at_restart = c.blocks(0).size();
  // It catches up past where the others were when it came back.
  ASSERT_TRUE(eventually(seconds(60), [&] {
    auto mine = c.blocks(2);
    auto ref = c.blocks(0);
    if (mine.empty()) return false;
    auto at = std::find(ref.begin(), ref.end(), mine.back());
    return at != ref.end() && static_cast<size_t>(at - ref.begin()) >= at_restart + 2;
  })) << read_whole_file(c.err_path(2));
  for (size_t i : {0, 1, 3}) EXPECT_TRUE(c.process(i).running()) << "voter " << i << " stopped";
  c.kill_all();

  std::vector<std::string> reference = c.blocks(0);
  for (size_t i : {1, 3}) EXPECT_TRUE(follows_reference(c.blocks(i), reference, 0)) << "voter " << i;
  EXPECT_TRUE(follows_reference(c.blocks(2), reference, 1)) << "voter 2";
  for (uint16_t i = 0; i < 4; ++i) audit_state_log(c.state_path(i) + ".log", i);
}

// Resident memory of a process in MiB, from /proc; 0 once it is gone.
uint64_t resident_mib(pid_t pid) {
  const std::string status = read_whole_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) / 1024;
}

// A connection to voter i's port that has said hello.
TcpStream hello_to(const LocalCommittee& c, size_t i, const std::string& peers_text) {
  const std::string line = lines_of(peers_text)[i + 1];
  const std::string address = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  auto to = resolve_host_port(address);
  EXPECT_TRUE(to) << address;
  auto stream = TcpStream::connect(to->at(0), std::chrono::milliseconds(5000));
  EXPECT_TRUE(stream) << address;
  EXPECT_TRUE(write_frame(*stream, *make_hello(sha256(peers_text))));
  return std::move(*stream);
}

// One connection that asks voter 0 thousands of times for the same block of 8 MiB, in the name of
// voter 1 (the requester id is not authenticated), must cost voter 0 one copy of the block per
// 200 ms, not one per request: its memory stays under 400 MiB (it used to pass 1.6 GiB within 2 s)
// and it goes on finalizing blocks.
TEST(Committee, ABlockRequestFloodStaysWithinMemoryAndBlocksGoOn) {
  constexpr uint64_t kBoundMib = 400;
  LocalCommittee c;
  c.start_all();
  ASSERT_TRUE(eventually(seconds(40), [&] { return c.blocks(0).size() >= 2; })) << read_whole_file(c.err_path(0));

  // 128 transactions of 81,920 bytes to voter 2 alone: its next proposal is a block of 8 MiB.
  {
    TcpStream to_v2 = hello_to(c, 2, c.peers_text());
    for (int k = 0; k < 128; ++k) {
      Bytes tx(MAX_TX_LEN, static_cast<uint8_t>(k));
      tx[0] = 0xee;
      ASSERT_TRUE(write_frame(to_v2, *make_frame(FrameType::Transaction, tx)));
    }
    std::string big;
    ASSERT_TRUE(eventually(seconds(60), [&] {
      for (const auto& l : c.blocks(0))
        if (l.size() > 6 && std::stoull(l.substr(l.rfind(' ') + 1)) >= 50) big = l;
      return !big.empty();
    })) << read_whole_file(c.err_path(0));
    const std::string hash_hex = big.substr(big.find(' ', 6) + 1, 64);
    auto hash = from_hex(hash_hex);
    ASSERT_TRUE(hash && hash->size() == 32) << big;

    const uint64_t before = resident_mib(c.process(0).pid());
    const size_t blocks_before = c.blocks(0).size();
    TcpStream to_v0 = hello_to(c, 0, c.peers_text());
    Bytes requests;
    for (int k = 0; k < 5000; ++k) {
      Bytes body{0, 1};
      body.insert(body.end(), hash->begin(), hash->end());
      Frame f = make_frame(FrameType::BlockRequest, body);
      const auto len = be32_bytes(static_cast<uint32_t>(f->size()));
      requests.insert(requests.end(), len.begin(), len.end());
      requests.insert(requests.end(), f->begin(), f->end());
    }
    ASSERT_TRUE(to_v0.write_all(requests));
    uint64_t peak = before;
    const auto end = std::chrono::steady_clock::now() + seconds(4);
    while (std::chrono::steady_clock::now() < end) {
      peak = std::max(peak, resident_mib(c.process(0).pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_LT(peak, kBoundMib) << "voter 0 held " << peak << " MiB at its peak (" << before << " MiB before)";
    std::printf("voter 0 resident memory: %llu MiB before the flood, %llu MiB at its peak\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak));
    ASSERT_TRUE(eventually(seconds(30), [&] { return c.blocks(0).size() >= blocks_before + 3; }))
        << "voter 0 stopped finalizing: " << read_whole_file(c.err_path(0));
  }
  for (size_t i = 0; i < c.size(); ++i)
    EXPECT_TRUE(c.process(i).running()) << "voter " << i << " stopped: " << read_whole_file(c.err_path(i));
  c.kill_all();
  for (size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(follows_reference(c.blocks(i), c.blocks(0), 0)) << "voter " << i;
}

TEST(Committee, VoterWithAPeersFileOneCommentApartIsOnAnotherChain) {
  LocalCommittee c;
  std::string other = c.file("peers-other");
  testing::write_test_file(other, c.peers_text() + "# one more comment\n");
  for (size_t i = 0; i < 3; ++i) c.start(i);
  c.start(3, {"1000", "200"}, other);
  // Three of four are a quorum without it.
  ASSERT_TRUE(eventually(seconds(40), [&] { return c.blocks(0).size() >= 5; }));
  EXPECT_TRUE(c.process(3).running());
  c.kill_all();
  EXPECT_EQ(read_whole_file(c.out_path(3)), "");
  Hash32 own_chain = sha256(c.peers_text() + "# one more comment\n");
  EXPECT_NE(read_whole_file(c.err_path(3)).find("it is not on chain " + to_hex(own_chain)), std::string::npos)
      << read_whole_file(c.err_path(3));
}

TEST(Committee, TimeoutAndIdleWaitAtStart) {
  struct Case {
    std::vector<std::string> times;
    const char* fatal;  // nullptr: the voter runs
  } cases[] = {
      {{"500"}, nullptr},
      {{"500", "499"}, nullptr},
      {{"500", "500"}, "voterd: the idle wait must be shorter than the timeout\n"},
      {{"0"}, "voterd: the idle wait must be shorter than the timeout\n"},
  };
  for (const auto& k : cases) {
    LocalCommittee c;
    c.start(0, k.times);
    auto status = c.process(0).wait_for(std::chrono::milliseconds(k.fatal ? 30'000 : 1500));
    if (k.fatal) {
      EXPECT_EQ(status, std::optional<int>(2)) << ::testing::PrintToString(k.times);
      EXPECT_EQ(read_whole_file(c.err_path(0)), k.fatal);
    } else {
      EXPECT_FALSE(status) << ::testing::PrintToString(k.times) << read_whole_file(c.err_path(0));
      EXPECT_NE(read_whole_file(c.err_path(0)).find("voter 0: restored 0 messages"), std::string::npos)
          << read_whole_file(c.err_path(0));
    }
    c.kill_all();
  }
}

TEST(Committee, MissingPeersFileEndsBeforeAnyStateFile) {
  TempDir dir;
  auto r = testing::run_program(VOTERD_PROGRAM, {"run", "0", dir.file("peers"), dir.file("k"), dir.file("state")});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "voterd: reading " + dir.file("peers") + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(::access(dir.file("state.log").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("state").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pb
