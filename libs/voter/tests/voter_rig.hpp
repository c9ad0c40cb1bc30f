#pragma once
// A voter without sockets for tests: the real Voter record and run-loop steps, a scripted host, a
// clock the test moves, queues that record the frames offered to each peer, and the inbound
// channel's sending end held by the test. Also deterministic keys and a builder of signed,
// certified chains of blocks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agreement/certificate.hpp"
#include "agreement/engine.hpp"
#include "agreement/testing/test_keys.hpp"
#include "common/hash.hpp"
#include "platform/testing/temp_dir.hpp"
#include "voter/frames.hpp"
#include "voter/startup.hpp"
#include "voter/testing/fake_host.hpp"
#include "voter/voter.hpp"

namespace pb::testing {

inline KeyTable voter_keys(uint16_t n) { return Voters(n).keys; }

inline const Hash32 kTestChain = filled(0xc7);

// State-log records of the messages, as the voter writes them.
inline Bytes log_bytes(const std::vector<Message>& messages) {
  Bytes out;
  for (const auto& m : messages) {
    Bytes body = encode_message(m);
    auto len = be32_bytes(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

inline SharedTx shared_tx(std::string_view text) { return SharedTx(to_bytes(text)); }

class ManualClock : public VoterClock {
 public:
  uint64_t now = 0;
  uint64_t wall = 1'700'000'000'000;
  uint64_t now_ms() const override { return now; }
  uint64_t wall_ms() const override { return wall; }
  void advance(uint64_t ms) {
    now += ms;
    wall += ms;
  }
};

// Records every frame offered; can play a full queue or a stopped sender thread.
class RecordingQueue : public FrameQueue {
 public:
  std::vector<Frame> frames;
  bool full = false;
  bool stopped = false;
  size_t waiting_bytes = 0;  // what queued_bytes reports
  size_t queued_bytes() const override { return waiting_bytes; }
  TrySend offer(const Frame& frame) override {
    if (stopped) return TrySend::disconnected;
    if (full) return TrySend::full;
    frames.push_back(frame);
    return TrySend::sent;
  }
  // The decoded events of the frames of one type.
  std::vector<Bytes> bodies(FrameType type) const {
    std::vector<Bytes> out;
    for (const auto& f : frames)
      if (!f->empty() && (*f)[0] == static_cast<uint8_t>(type)) out.emplace_back(f->begin() + 1, f->end());
    return out;
  }
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& b : bodies(FrameType::Message)) out.push_back(*decode_message(b));
    return out;
  }
};

struct RigOptions {
  uint16_t n = 4;
  uint64_t timeout_ms = 1000;
  uint64_t idle_ms = 0;
  uint64_t gather_ms = 0;
  std::optional<RotationParams> rotation;
  bool begin = true;                    // run the first engine step (and install stored committees)
  std::shared_ptr<ManualClock> clock;   // shared by several voters; a new one when empty
  std::vector<StoredBlock> host_chain;  // what the host holds before the voter starts
  bool host_stores_blocks = false;      // the host's answer to stores_delivered_blocks
};

// One voter on the state path `state` (files persist across rigs, so a new rig is a restart).
struct VoterRig {
  VoterRig(uint16_t own_id, std::string state, RigOptions options = {}) : options(options) {
    config.state_path = std::move(state);
    config.timeout_ms = options.timeout_ms;
    config.idle_ms = options.idle_ms;
    config.gather_ms = options.gather_ms;
    config.chain_id = kTestChain;
    config.own_id = own_id;
    host.rotation = options.rotation;
    host.chain = options.host_chain;
    host.stores_blocks = options.host_stores_blocks;
    clock = options.clock ? options.clock : std::make_shared<ManualClock>();
    auto schedule = initial_schedule(options.n, config, options.rotation);
    voter = new_voter(config, host, voter_keys(options.n), voter_key(own_id), std::move(*schedule), options.rotation,
                      read_signed_through(config.state_path));
    voter->clock = clock;
    voter->receive_wait = std::chrono::milliseconds(0);
    for (uint16_t i = 0; i < options.n; ++i) {
      queues.push_back(i == own_id ? nullptr : std::make_shared<RecordingQueue>());
      voter->senders.queues.push_back(queues.back());
    }
    voter->admission = std::make_shared<AdmissionState>(std::vector<IpAddress>{});
    auto [tx, rx] = make_channel<InboundEvent>(65536);
    events = std::move(tx);
    voter->inbound = std::move(rx);
    restore_state(*voter);
    if (options.begin) begin_agreement(*voter);
  }

  Voter& v() { return *voter; }
  Engine& engine() { return voter->engine; }
  DeliveryState& delivery() { return voter->delivery; }
  void push(InboundEvent ev) { ASSERT_EQ(events.try_send(std::move(ev)), TrySend::sent); }
  void clear_frames() {
    for (auto& q : queues)
      if (q) q->frames.clear();
  }

  RigOptions options;
  VoterConfig config;
  FakeHost host;
  std::shared_ptr<ManualClock> clock;
  std::vector<std::shared_ptr<RecordingQueue>> queues;
  Sender<InboundEvent> events;
  std::unique_ptr<Voter> voter;
};

// A chain of blocks finalized by a committee of n equal voters: each block proposed by its
// iteration's leader, with votes and finals of voters 0 .. quorum-1.
class ChainBuilder {
 public:
  explicit ChainBuilder(uint16_t n = 4) : n_(n), schedule_(single_committee_schedule(n, 1000)) {
    schedule_.chain_id = kTestChain;
    for (uint16_t i = 0; i < n; ++i) keys_.push_back(voter_key(i));
  }

  struct Link {
    Proposal proposal;
    Hash32 hash{};
    Certificate certificate;
  };

  // The next block on top of `parent` (the zero hash for the first) at the iteration.
  Link make(const Hash32& parent, uint64_t iteration, std::vector<Bytes> txs = {}, uint64_t time = 0) {
    Block b;
    b.iteration = iteration;
    b.parent = parent;
    b.proposer = leader_of(schedule_, iteration);
    b.time = time ? time : 1'600'000'000'000 + iteration;
    b.txs = std::move(txs);
    Link link;
    link.proposal = sign_proposal(keys_[b.proposer], kTestChain, b);
    link.hash = block_hash(b);
    link.certificate.iteration = iteration;
    for (uint16_t i = 0; i < quorum(); ++i) {
      link.certificate.votes.push_back({i, sign_vote(keys_[i], kTestChain, i, iteration, link.hash).signature});
      link.certificate.finals.push_back({i, sign_final(keys_[i], kTestChain, i, iteration).signature});
    }
    return link;
  }

  // Blocks at iterations first, first+1, ... on top of parent.
  std::vector<Link> chain(const Hash32& parent, uint64_t first, size_t count) {
    std::vector<Link> out;
    Hash32 p = parent;
    for (size_t i = 0; i < count; ++i) {
      out.push_back(make(p, first + i));
      p = out.back().hash;
    }
    return out;
  }

  uint16_t quorum() const { return static_cast<uint16_t>(n_ * 2 / 3 + 1); }
  const SigningKey& key(uint16_t i) const { return keys_[i]; }

 private:
  uint16_t n_;
  CommitteeSchedule schedule_;
  std::vector<SigningKey> keys_;
};

}  // namespace pb::testing
