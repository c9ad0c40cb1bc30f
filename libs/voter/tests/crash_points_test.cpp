// A voter process killed at each moment of persisting its first proposal and vote, then restarted
// from its files: the restored engine must know everything that may have left, so that it never
// signs a conflicting message.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/child.hpp"
#include "voter/run_loop.hpp"
#include "voter_rig.hpp"

namespace pb {
namespace {

using testing::RecordingQueue;
using testing::TempDir;
using testing::VoterRig;

constexpr uint16_t kOwn = 1;  // the leader of iteration 1

// Writes each frame to a file as it is queued, so the parent learns what left before the kill.
class SentFile : public FrameQueue {
 public:
  explicit SentFile(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {}
  ~SentFile() override { ::close(fd_); }
  TrySend offer(const Frame& frame) override {
    auto len = be32_bytes(static_cast<uint32_t>(frame->size()));
    Bytes rec(len.begin(), len.end());
    rec.insert(rec.end(), frame->begin(), frame->end());
    EXPECT_EQ(::write(fd_, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    return TrySend::sent;
  }

 private:
  int fd_;
};

std::vector<Message> read_sent(const std::string& path) {
  std::vector<Message> out;
  auto bytes = read_file_if_exists(path);
  if (!*bytes) return out;
  Reader r(**bytes);
  while (auto len = r.be32()) {
    auto frame = r.bytes(*len);
    out.push_back(*decode_message(frame->subspan(1)));
  }
  return out;
}

testing::RigOptions options() {
  testing::RigOptions o;
  o.begin = false;
  return o;
}

TEST(CrashPoints, RestartedVoterNeverSignsAConflictingMessage) {
  struct Case {
    PersistPoint point;
    int occurrence;  // which time the point is reached
    size_t sent;     // own messages that left before the kill
  } cases[] = {
      {PersistPoint::after_log_write, 1, 0},  {PersistPoint::after_log_sync, 1, 0},
      {PersistPoint::after_mark_write, 1, 0}, {PersistPoint::before_send, 1, 0},
      {PersistPoint::before_send, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "point " << static_cast<int>(c.point) << " occurrence " << c.occurrence);
    TempDir dir;
    const std::string state = dir.file("state"), sent_path = dir.file("sent");

    // First life: proposes a block with transaction "a" and votes for it in its first step, and is
    // killed at the chosen moment of persisting them.
    auto child = testing::run_in_child([&] {
      VoterRig rig(kOwn, state, options());
      rig.v().senders.queues[0] = std::make_shared<SentFile>(sent_path);
      rig.v().senders.queues[2] = rig.v().senders.queues[3] = nullptr;
      int seen = 0;
      rig.v().signed_state.on_point = [&](PersistPoint p) {
        if (p == c.point && ++seen == c.occurrence) ::_exit(0);
      };
      rig.engine().proposable = {SharedTx(to_bytes("a"))};
      begin_agreement(rig.v());
      ::_exit(1);  // the point was never reached
    });
    ASSERT_EQ(child.exit_status, 0) << child.err;
    const std::vector<Message> before = read_sent(sent_path);
    ASSERT_EQ(before.size(), c.sent);

    // Second life: the restored state covers the first proposal and vote.
    ::testing::internal::CaptureStderr();
    VoterRig rig(kOwn, state, options());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.engine().signed_through, 1u);
    EXPECT_EQ(read_signed_through(state), 1u);
    EXPECT_EQ(rig.engine().proposed, (std::set<uint64_t>{1}));
    EXPECT_EQ(rig.engine().voted, (std::set<uint64_t>{1}));
    ASSERT_EQ(rig.delivery().block_store.size(), 1u);
    const Proposal& first = rig.delivery().block_store.find(rig.delivery().block_store.hashes().front())->proposal;
    EXPECT_EQ(first.block.txs, std::vector<Bytes>{to_bytes("a")});
    for (const auto& m : before) EXPECT_EQ(m, Message(first)) << "what left is what was logged";

    // Tempt it: other transactions to propose, and a different block of its own for iteration 1
    // (as a copy of an older run's would arrive). It proposes and votes nothing new in iteration 1.
    rig.engine().proposable = {SharedTx(to_bytes("b"))};
    begin_agreement(rig.v());
    Block other = first.block;
    other.txs = {to_bytes("c")};
    rig.push(MessageEvent{sign_proposal(testing::voter_key(kOwn), testing::kTestChain, other)});
    voter_pass(rig.v());
    for (const auto& m : rig.queues[0]->messages()) {
      if (message_signer(m) != kOwn || message_iteration(m) != 1) continue;
      if (const auto* p = std::get_if<Proposal>(&m)) {
        EXPECT_EQ(p->block, first.block) << "a second proposal";
      } else if (const auto* v = std::get_if<Vote>(&m)) {
        EXPECT_EQ(v->hash, block_hash(first.block)) << "a second vote";
      }
    }
    EXPECT_FALSE(rig.engine().proposable.empty()) << "nothing was proposed";
  }
}

}  // namespace
}  // namespace pb
