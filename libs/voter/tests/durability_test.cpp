// A committee of four real voters (run loop, persisting, delivery) on a simulated network and
// clock, driven from a seed: frames are delayed, dropped, duplicated and reordered, the committee
// is split for a while, and voters crash, between passes and inside persist_and_send, and restart
// from their state files. Every own message that leaves a voter passes the durability oracle, and
// across all restarts no voter signs two conflicting messages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <queue>
#include <random>

#include "agreement/sim/checker.hpp"
#include "oracle.hpp"
#include "voter/run_loop.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::DurabilityOracle;
using testing::ManualClock;
using testing::OracleQueue;
using testing::TempDir;
using testing::VoterRig;

constexpr uint16_t kVoters = 4;
constexpr uint64_t kTickMs = 5;

// Thrown from a persist hook to stop a voter mid-call, as a crash would.
struct Crash {};

// What each voter signed, across all its lives, for the committee checker of the agreement
// simulator (at most one proposal and one vote hash per iteration, no vote or final after an own
// timeout, no timeout after an own final; finalized blocks proven and on one chain).
class SignedRecord {
 public:
  SignedRecord() : checker_(schedule(), testing::voter_keys(kVoters)) {}

  static CommitteeSchedule schedule() {
    CommitteeSchedule s = single_committee_schedule(kVoters, 400);
    s.chain_id = testing::kTestChain;
    return s;
  }

  void on_sent(uint16_t voter, const Message& m, uint64_t now) {
    if (const auto* p = std::get_if<Proposal>(&m)) checker_.register_block(p->block, block_hash(p->block));
    checker_.on_signed(voter, m, now);
    highest_[voter] = std::max(highest_[voter], message_iteration(m));
  }
  uint64_t highest(uint16_t voter) const {
    auto it = highest_.find(voter);
    return it == highest_.end() ? 0 : it->second;
  }
  sim::Checker& checker() { return checker_; }

 private:
  sim::Checker checker_;
  std::map<uint16_t, uint64_t> highest_;
};

class Network;

// The queue of one voter towards another: reports own messages to the checker and hands frames to
// the network.
class NetQueue : public FrameQueue {
 public:
  NetQueue(Network& net, uint16_t from, uint16_t to) : net_(net), from_(from), to_(to) {}
  TrySend offer(const Frame& frame) override;

 private:
  Network& net_;
  uint16_t from_, to_;
};

class Network {
 public:
  Network(uint64_t seed, SignedRecord& checker) : rng_(seed), checker_(checker) {}

  void send(uint16_t from, uint16_t to, const Frame& frame) {
    if (frame != last_reported_) {
      last_reported_ = frame;
      if ((*frame)[0] == static_cast<uint8_t>(FrameType::Message)) {
        auto m = decode_message(ByteView(*frame).subspan(1));
        if (m && message_signer(*m) == from) checker_.on_sent(from, *m, now);
      }
    }
    if (split_ && (from < 2) != (to < 2)) return;
    if (chance(0.08)) return;
    const int copies = chance(0.05) ? 2 : 1;
    for (int i = 0; i < copies; ++i) queue_.push({now + uniform(1, 40), seq_++, to, frame});
  }

  // Frames due by now, in delivery order.
  std::vector<std::pair<uint16_t, Frame>> due() {
    std::vector<std::pair<uint16_t, Frame>> out;
    while (!queue_.empty() && queue_.top().at <= now) {
      out.emplace_back(queue_.top().to, queue_.top().frame);
      queue_.pop();
    }
    return out;
  }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  uint64_t uniform(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }

  uint64_t now = 0;
  bool split_ = false;

 private:
  struct InFlight {
    uint64_t at, seq;
    uint16_t to;
    Frame frame;
    bool operator>(const InFlight& o) const { return std::tie(at, seq) > std::tie(o.at, o.seq); }
  };
  std::mt19937_64 rng_;
  SignedRecord& checker_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
  uint64_t seq_ = 0;
  // Held, not just its address: a later frame allocated at a freed frame's address would
  // otherwise pass for a copy and go unreported.
  Frame last_reported_;
};

TrySend NetQueue::offer(const Frame& frame) {
  net_.send(from_, to_, frame);
  return TrySend::sent;
}

struct SimOutcome {
  std::vector<std::string> violations;
  std::vector<std::vector<StoredBlock>> chains;
  size_t restarts = 0, mid_call_crashes = 0, own_checked = 0, compactions = 0;
};

// A fresh directory in memory when the machine has one: the oracle checks what the files hold, and
// thousands of forced writes to a real disk would only make the run slow.
class SimDir {
 public:
  SimDir() {
    std::string tmpl = "/dev/shm/pb-sim-XXXXXX";
    if (::mkdtemp(tmpl.data()))
      path_ = tmpl;
    else
      path_ = fallback_.path();
  }
  ~SimDir() {
    std::error_code ec;
    if (path_ != fallback_.path()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir fallback_;
  std::string path_;
};

SimOutcome simulate(uint64_t seed, uint64_t duration_ms) {
  SimDir dir;
  SignedRecord checker;
  Network net(seed, checker);
  auto clock = std::make_shared<ManualClock>();
  SimOutcome out;

  struct Slot {
    std::unique_ptr<VoterRig> rig;
    std::shared_ptr<DurabilityOracle> oracle;
    std::vector<StoredBlock> host_chain;  // the host's blocks survive its voter's crash
    uint64_t down_until = 0;
    uint64_t last_compaction = 0;
  };
  std::vector<Slot> slots(kVoters);
  double crash_in_call = 0;  // chance per persist point of crashing there

  auto start = [&](uint16_t id) {
    Slot& s = slots[id];
    // What a voter logged but never sent before it stopped was signed all the same, before
    // anything of its next life: the checker learns it in log order.
    for (const auto& m : read_state_log(dir.file(fmt::format("state{}.log", id))))
      if (message_signer(m) == id) checker.on_sent(id, m, net.now);
    testing::RigOptions options;
    options.idle_ms = 0;
    options.timeout_ms = 400;
    options.begin = false;
    options.clock = clock;
    s.rig = std::make_unique<VoterRig>(id, dir.file(fmt::format("state{}", id)), options);
    VoterRig& rig = *s.rig;
    rig.host.chain = s.host_chain;
    EXPECT_GE(rig.v().signed_state.signed_through, checker.highest(id))
        << "voter " << id << " restarted below an iteration it sent in";
    s.oracle = std::make_shared<DurabilityOracle>(rig.v().signed_state);
    s.oracle->install(rig.v().signed_state);
    auto inner = std::move(rig.v().signed_state.on_point);
    rig.v().signed_state.on_point = [inner, &net, &crash_in_call](PersistPoint p) {
      inner(p);
      if (p != PersistPoint::enter && net.chance(crash_in_call)) throw Crash{};
    };
    for (uint16_t to = 0; to < kVoters; ++to) {
      rig.v().senders.queues[to] =
          to == id ? nullptr : std::make_shared<OracleQueue>(s.oracle, std::make_shared<NetQueue>(net, id, to));
    }
    begin_agreement(rig.v());
  };
  auto stop = [&](uint16_t id, uint64_t down_ms) {
    Slot& s = slots[id];
    s.host_chain = s.rig->host.chain;
    out.own_checked += s.oracle->checked();
    s.rig.reset();
    s.down_until = net.now + down_ms;
    ++out.restarts;
  };

  ::testing::internal::CaptureStderr();  // the restart notices
  for (uint16_t id = 0; id < kVoters; ++id) start(id);
  int tx_number = 0;
  for (net.now = 0; net.now < duration_ms; net.now += kTickMs) {
    clock->now = net.now;
    clock->wall = 1'700'000'000'000 + net.now;
    // The committee is split in two from 3 s to 5 s; after 7 s voters may crash mid-call too.
    net.split_ = net.now >= 3000 && net.now < 5000;
    crash_in_call = net.now >= 7000 ? 0.002 : 0;

    for (auto& [to, frame] : net.due()) {
      if (!slots[to].rig) continue;
      if (auto ev = decode_frame(*frame)) slots[to].rig->push(std::move(*ev));
    }
    if (net.chance(0.2)) {
      uint16_t to = static_cast<uint16_t>(net.uniform(0, kVoters - 1));
      if (slots[to].rig) slots[to].rig->push(TransactionEvent{testing::shared_tx(fmt::format("tx {}", tx_number++))});
    }
    // At most one voter is down at a time (a committee of four tolerates one fault).
    bool someone_down = false;
    for (auto& s : slots) someone_down |= !s.rig;
    if (!someone_down && net.now > 1000 && net.chance(0.004))
      stop(static_cast<uint16_t>(net.uniform(0, kVoters - 1)), net.uniform(0, 1500));

    for (uint16_t id = 0; id < kVoters; ++id) {
      Slot& s = slots[id];
      if (!s.rig) {
        if (net.now >= s.down_until) start(id);
        continue;
      }
      try {
        voter_pass(s.rig->v());
        if (s.rig->v().signed_state.log.last_compaction != s.last_compaction) {
          s.last_compaction = s.rig->v().signed_state.log.last_compaction;
          ++out.compactions;
        }
      } catch (const Crash&) {
        ++out.mid_call_crashes;
        stop(id, net.uniform(0, 500));
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
  for (auto& s : slots) {
    if (s.rig) {
      s.host_chain = s.rig->host.chain;
      out.own_checked += s.oracle->checked();
    }
    out.chains.push_back(s.host_chain);
  }
  // Every delivered block with its certificate is a finalization the checker judges.
  sim::Checker& judge = checker.checker();
  for (uint16_t v = 0; v < kVoters; ++v) {
    for (const auto& b : out.chains[v]) judge.register_block(b.block, block_hash(b.block));
    for (const auto& b : out.chains[v])
      if (b.certificate) judge.on_finalized(v, Finalized{*b.certificate, block_hash(b.block)}, net.now);
  }
  judge.finish();
  out.violations = judge.violations();
  return out;
}

class Durability : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Durability, NoConflictingSignaturesAcrossCrashesAndRestarts) {
  SimOutcome out = simulate(GetParam(), 20'000);
  for (const auto& v : out.violations) ADD_FAILURE() << v;
  EXPECT_GT(out.restarts, 0u);
  EXPECT_GT(out.own_checked, 100u);
  // The honest chains agree: each is a prefix of the longest, and every voter made progress.
  const auto& longest = *std::max_element(out.chains.begin(), out.chains.end(),
                                          [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (size_t v = 0; v < out.chains.size(); ++v) {
    EXPECT_GE(out.chains[v].size(), 20u) << "voter " << v;
    for (size_t h = 0; h < out.chains[v].size(); ++h)
      ASSERT_EQ(out.chains[v][h].block, longest[h].block) << "voter " << v << " height " << h + 1;
  }
  EXPECT_GT(out.compactions, 0u);
  std::cout << fmt::format(
      "seed {}: {} blocks, {} restarts ({} inside persist_and_send), {} compactions, {} own "
      "messages checked\n",
      GetParam(), longest.size(), out.restarts, out.mid_call_crashes, out.compactions, out.own_checked);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Durability, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace pb
