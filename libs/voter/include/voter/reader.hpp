#pragma once
// The inbound side of a voter port: the listener, which starts one reader thread per accepted
// connection, and the reader, which admits the connection, requires this chain's Hello as the
// first frame and then turns every valid frame into an event for the run loop. Nothing is ever
// written on an inbound connection.
//
// A reader has no idle timeout, by design: honest connections (mirror senders, idle senders) stay
// silent for long stretches, and closing them would lose the next relayed transaction. A silent
// connection holds its admission slot until the peer or the network closes it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/channel.hpp"
#include "platform/net.hpp"
#include "voter/admission.hpp"
#include "voter/events.hpp"
#include "voter/host.hpp"

namespace pb {

// Room in the run loop's inbound channel; readers wait while it is full, so a slow run loop slows
// the senders through TCP instead of losing events.
inline constexpr size_t kInboundChannelCapacity = 65536;
// The bytes of the events in the inbound channel (inbound_event_bytes), besides their count: 8
// frames of the largest size. Readers wait while it is reached, like for a full channel; without
// it 65,536 proposals of 8 MiB could queue while the run loop is busy. A pass takes every event
// out at once, so while it runs the readers may fill the channel again: events in hand and in the
// channel together stay under twice this bound (transactions the inbox drops are let go at once).
inline constexpr size_t kInboundChannelBytes = 64ull << 20;

// The byte count of an inbound channel, shared by its readers (which wait for room before they
// send) and the run loop (which gives the room back as it takes events out). An event larger than
// the whole bound passes when the channel holds nothing else.
class InboundBytes {
 public:
  explicit InboundBytes(size_t limit = kInboundChannelBytes) : limit_(limit) {}
  void acquire(size_t n) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return used_ == 0 || (used_ <= limit_ && n <= limit_ - used_); });
    used_ += n;
  }
  void release(size_t n) {
    {
      std::lock_guard lock(mutex_);
      used_ -= n;
    }
    room_.notify_all();
  }
  size_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t used_ = 0;
};

// Relayed transactions a reader holds for its preparing thread before it waits to read more: about
// half a second of a busy peer's relays. They are counted in the inbound bytes already.
inline constexpr size_t kPreparingTxs = 4096;
struct PreparedEvent {
  InboundEvent event;  // a TransactionEvent
  size_t bytes = 0;    // what it took of the inbound bytes
};

// Set by the first reader of a listener that refuses a connection for its first frame, so that
// "refused a connection from {peer}: it is not on chain {chain} ..." is written once per process.
using WrongChainFlag = std::shared_ptr<std::atomic<bool>>;

// The body of one reader thread; returns when the connection ends (closed, failed, an invalid
// frame, or the run loop gone), after closing it and giving back its admission slot.
// When `bytes` is given (not null), each event waits for its room there before it is sent. When
// `prepare` is given (not empty), each transaction frame's transaction is handed to it before the
// event is sent, on a second thread of the reader, so other frames (which never reach it) may pass
// the transactions still being prepared; the transactions keep their order.
void connection_reader(Sender<InboundEvent> events, std::shared_ptr<AdmissionState> admission, TcpStream connection,
                       WrongChainFlag wrong_chain_reported, Hash32 chain_id, std::shared_ptr<InboundBytes> bytes,
                       TxPreparer prepare = {});

// The accept loop of a voter port: one detached connection_reader per accepted IPv4 or IPv6
// connection. Accept failures are retried (after a short pause when the process is out of
// descriptors or memory, so it does not spin). Returns only when a reader thread cannot be
// started, after writing "listener: failed to spawn thread: {reason}" on standard error; the run
// loop then sees the inbound channel close once the last reader has ended.
void listener_loop(TcpListener listener, Sender<InboundEvent> events, std::shared_ptr<AdmissionState> admission,
                   WrongChainFlag wrong_chain_reported, Hash32 chain_id, std::shared_ptr<InboundBytes> bytes);
// The same, with every reader handing relayed transactions to `prepare` (when not empty).
void preparing_listener_loop(TcpListener listener, Sender<InboundEvent> events,
                             std::shared_ptr<AdmissionState> admission, WrongChainFlag wrong_chain_reported,
                             Hash32 chain_id, std::shared_ptr<InboundBytes> bytes, TxPreparer prepare);

}  // namespace pb
