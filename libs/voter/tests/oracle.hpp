#pragma once
// The durability oracle: a send queue that checks, for every own message it is offered, that what
// the voter promised is already on disk: the message is in the state log (the file re-read, not
// the voter's memory of it) and the signed-through mark file holds at least its iteration. An own
// message below a compaction made in the same call is exempt, since that compaction dropped it on
// purpose. Every re-read also checks that the log holds nothing of other voters but the votes and
// finals of certificates.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/hash.hpp"
#include "platform/files.hpp"
#include "voter/persist.hpp"
#include "voter/sender_list.hpp"
#include "voter/state_files.hpp"

namespace pb::testing {

// Shared by the queues of one voter; install() hooks it into the voter's SignedState.
class DurabilityOracle {
 public:
  explicit DurabilityOracle(const SignedState& state) : state_(&state) {}

  // Makes the oracle see where each persist_and_send call begins.
  void install(SignedState& state) {
    state_ = &state;
    auto previous = std::move(state.on_point);
    state.on_point = [this, previous](PersistPoint p) {
      if (p == PersistPoint::enter) begin_call();
      if (previous) previous(p);
    };
  }

  void begin_call() {
    call_inode_ = log_inode();
    call_compaction_ = state_->log.last_compaction;
    last_checked_ = nullptr;
  }

  // Checks one offered frame (once per frame, however many queues it is offered to).
  void check(const Frame& frame) {
    if (frame.get() == last_checked_) return;
    last_checked_ = frame.get();
    if (frame->empty() || (*frame)[0] != static_cast<uint8_t>(FrameType::Message)) return;
    auto m = decode_message(ByteView(*frame).subspan(1));
    ASSERT_TRUE(m);
    if (message_signer(*m) != state_->own_id) return;
    ++checked_;
    const uint64_t it = message_iteration(*m);
    EXPECT_GE(read_signed_through(state_->mark_path), it) << "mark below an own message being sent";
    const bool compacted_now = log_inode() != call_inode_ || state_->log.last_compaction != call_compaction_;
    if (compacted_now && it < state_->log.last_compaction) {
      ++exempt_;
      return;
    }
    EXPECT_TRUE(log_on_disk().contains(blake3(ByteView(*frame).subspan(1))))
        << "own message of iteration " << it << " sent before it was logged";
  }

  size_t checked() const { return checked_; }
  size_t exempt() const { return exempt_; }

 private:
  ino_t log_inode() const {
    struct stat st {};
    return ::stat(state_->log.path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The digests of the log file as it is now. The file is read again each time; only the bytes
  // past what an earlier read of the same file parsed are decoded again.
  const DigestSet& log_on_disk() {
    auto bytes = read_file_if_exists(state_->log.path);
    EXPECT_TRUE(bytes);
    // A compaction may put a new file of any length at the path: parsed bytes count only while the
    // file still begins with them.
    if (!bytes || !*bytes || (*bytes)->size() < seen_bytes_ ||
        blake3(ByteView(**bytes).first(seen_bytes_)) != seen_prefix_) {
      seen_.clear();
      seen_bytes_ = 0;
    }
    if (bytes && *bytes) {
      auto scan = scan_state_log(state_->log.path, ByteView(**bytes).subspan(seen_bytes_));
      EXPECT_TRUE(scan);
      if (scan) {
        for (const auto& m : scan->messages) {
          if (message_signer(m) != state_->own_id) {
            EXPECT_TRUE(std::holds_alternative<Vote>(m) || std::holds_alternative<Final>(m))
                << "the log holds another voter's proposal or timeout";
          }
          seen_.insert(blake3(encode_message(m)));
        }
        seen_bytes_ += scan->whole_bytes;
        seen_prefix_ = blake3(ByteView(**bytes).first(seen_bytes_));
      }
    }
    return seen_;
  }

  const SignedState* state_;
  ino_t call_inode_ = 0;
  uint64_t call_compaction_ = 0;
  const Bytes* last_checked_ = nullptr;
  size_t checked_ = 0;
  size_t exempt_ = 0;
  size_t seen_bytes_ = 0;
  Hash32 seen_prefix_ = blake3(ByteView());
  DigestSet seen_;
};

// A queue that lets the oracle check each frame, then hands it on.
class OracleQueue : public FrameQueue {
 public:
  OracleQueue(std::shared_ptr<DurabilityOracle> oracle, std::shared_ptr<FrameQueue> next)
      : oracle_(std::move(oracle)), next_(std::move(next)) {}
  TrySend offer(const Frame& frame) override {
    oracle_->check(frame);
    return next_->offer(frame);
  }

 private:
  std::shared_ptr<DurabilityOracle> oracle_;
  std::shared_ptr<FrameQueue> next_;
};

}  // namespace pb::testing
