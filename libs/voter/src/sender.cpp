#include "voter/sender.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "platform/console.hpp"

namespace pb {
namespace {

std::optional<TcpStream> connect_any(const std::string& address, std::chrono::milliseconds timeout) {
  auto resolved = resolve_host_port(address);
  if (!resolved) return std::nullopt;
  for (const auto& to : *resolved) {
    auto stream = TcpStream::connect(to, timeout);
    if (stream) return std::move(*stream);
  }
  return std::nullopt;
}

}  // namespace

void peer_sender(Receiver<Frame> queue, std::string address, Frame hello, bool mirror, SenderOptions options,
                 std::shared_ptr<SenderStats> stats, std::shared_ptr<QueuedBytes> bytes) {
  using Clock = std::chrono::steady_clock;
  std::optional<TcpStream> connection;
  Clock::time_point next_attempt = Clock::now();
  // Whether a connection is open (opening one if the gap allows); without one the batch is dropped.
  auto connected = [&]() -> bool {
    if (connection) return true;
    if (Clock::now() < next_attempt) return false;  // dropped: no attempt within the gap
    ++stats->attempts;
    connection = connect_any(address, options.connect_timeout);
    if (connection) {
      (void)connection->set_nodelay(true);
      if (mirror) print_error_line(fmt::format("mirror: connected to {}", address));
      if (write_frame(*connection, *hello))
        ++stats->connections;
      else
        connection.reset();
    }
    next_attempt = Clock::now() + options.reconnect_gap;
    return connection.has_value();
  };
  // The frames of a batch leave in one write: on a busy link one segment carries many small
  // frames, which spares both ends a system call and the reader a wake-up per frame.
  static_assert(kSenderBatchFrames <= kMaxFramesPerWrite);
  auto write_batch = [&](const std::vector<Frame>& batch) {
    if (!connected()) return;
    if (write_frames(*connection, batch))
      stats->frames_written += batch.size();
    else
      connection.reset();  // the batch is lost; the next one may reconnect
  };
  std::vector<Frame> batch;
  batch.reserve(kSenderBatchFrames);
  while (auto first = queue.recv()) {
    batch.clear();
    size_t batch_bytes = (*first)->size();
    batch.push_back(std::move(*first));
    // A mirror carries only relayed transactions, which wait a moment for company; agreement
    // messages leave with whatever is already queued behind them, never waiting.
    const Clock::time_point gather_until = Clock::now() + (mirror ? options.mirror_gather : Clock::duration(0));
    while (batch.size() < kSenderBatchFrames && batch_bytes < kSenderBatchBytes) {
      auto next = queue.try_recv();
      if (!next && next.error() == RecvError::timeout && mirror && Clock::now() < gather_until)
        next = queue.recv_until(gather_until);
      if (!next) break;
      batch_bytes += (*next)->size();
      batch.push_back(std::move(*next));
    }
    write_batch(batch);
    for (const Frame& frame : batch) {
      if (bytes) bytes->give(frame->size());
      ++stats->frames_handled;
    }
  }
}

std::shared_ptr<SenderStats> spawn_peer_sender(std::string address, Receiver<Frame> queue, bool mirror,
                                               const Hash32& chain_id, SenderOptions options,
                                               std::shared_ptr<QueuedBytes> bytes) {
  auto stats = std::make_shared<SenderStats>();
  try {
    std::thread(peer_sender, std::move(queue), std::move(address), make_hello(chain_id), mirror, options, stats,
                std::move(bytes))
        .detach();
  } catch (const std::system_error& e) {
    voter_fatal(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return stats;
}

std::shared_ptr<FrameQueue> spawn_peer_queue(std::string address, const Hash32& chain_id) {
  auto [sender, receiver] = make_channel<Frame>(kSenderQueueCapacity);
  auto bytes = std::make_shared<QueuedBytes>(kSenderQueueBytes);
  spawn_peer_sender(std::move(address), std::move(receiver), false, chain_id, {}, bytes);
  return std::make_shared<ChannelQueue>(std::move(sender), std::move(bytes));
}

TrySend MirrorQueue::offer(const Frame& frame) const {
  if (bytes && !bytes->take(frame->size())) return frames.connected() ? TrySend::full : TrySend::disconnected;
  const TrySend r = frames.try_send(frame);
  if (r != TrySend::sent && bytes) bytes->give(frame->size());
  return r;
}

std::vector<MirrorQueue> spawn_mirror_senders(const std::vector<std::string>& addresses, const Hash32& chain_id) {
  std::vector<MirrorQueue> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) {
    auto [tx, rx] = make_channel<Frame>(kMirrorQueueCapacity);
    auto bytes = std::make_shared<QueuedBytes>(kMirrorQueueBytes);
    spawn_peer_sender(address, std::move(rx), true, chain_id, {}, bytes);
    out.push_back(MirrorQueue{std::move(tx), std::move(bytes)});
  }
  return out;
}

void broadcast_transaction(const std::vector<MirrorQueue>& mirrors, ByteView tx) {
  if (tx.size() > MAX_TX_LEN) return;
  Frame frame = make_frame(FrameType::Transaction, tx);
  for (const auto& mirror : mirrors) (void)mirror.offer(frame);
}

}  // namespace pb
