#include "voter/reader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/console.hpp"
#include "voter/frames.hpp"
#include "voter/peers.hpp"

namespace pb {

void connection_reader(Sender<InboundEvent> events, std::shared_ptr<AdmissionState> admission, TcpStream connection,
                       WrongChainFlag wrong_chain_reported, Hash32 chain_id, std::shared_ptr<InboundBytes> bytes,
                       TxPreparer prepare) {
  auto guard = admit_peer(admission, connection, "voter");
  if (!guard) return;  // the connection closes as it goes out of scope
  (void)connection.set_nodelay(true);
  auto peer = connection.peer_address();
  std::string peer_text = peer ? peer->text() : "";

  StreamReader reader(connection, 32 * 1024);  // a batch of small frames in one read
  auto first = read_frame(reader);
  Frame hello = make_hello(chain_id);
  if (!first || *first != *hello) {
    if (!wrong_chain_reported->exchange(true))
      print_error_line(
          fmt::format("refused a connection from {}: it is not on chain {} (another genesis or an older build)",
                      peer_text, hex32(chain_id)));
    return;
  }
  // Relayed transactions are prepared on a thread of their own, in the order they came, so the
  // agreement's messages behind a burst of them reach the run loop without waiting for its work.
  // The run loop takes them in any order relative to the messages, as the network could deliver
  // them; the transactions keep their own order.
  std::optional<Sender<PreparedEvent>> to_prepare;
  std::thread preparer;
  if (prepare) {
    auto [tx_sender, tx_receiver] = make_channel<PreparedEvent>(kPreparingTxs);
    to_prepare = std::move(tx_sender);
    preparer = std::thread([events, bytes, prepare, rx = std::move(tx_receiver)]() mutable {
      bool open = true;
      while (auto item = rx.recv()) {
        if (open) {
          const auto& tx = std::get<TransactionEvent>(item->event).tx;
          prepare(ByteView(*tx));
          if (events.send(std::move(item->event))) continue;
          open = false;  // the run loop is gone: what is queued here is only given back
        }
        if (bytes) bytes->release(item->bytes);
      }
    });
  }
  for (;;) {
    auto frame = read_frame(reader);
    if (!frame) break;
    auto event = decode_frame(*frame);  // empty frames, unknown types, a second Hello: invalid
    if (!event) break;
    const size_t size = bytes ? inbound_event_bytes(*event) : 0;
    if (bytes) bytes->acquire(size);
    const auto* t = std::get_if<TransactionEvent>(&*event);
    if (to_prepare && t && t->tx) {
      if (to_prepare->send(PreparedEvent{std::move(*event), size})) continue;
    } else if (events.send(std::move(*event))) {
      continue;
    }
    if (bytes) bytes->release(size);
    break;
  }
  to_prepare.reset();
  if (preparer.joinable()) preparer.join();
}

void listener_loop(TcpListener listener, Sender<InboundEvent> events, std::shared_ptr<AdmissionState> admission,
                   WrongChainFlag wrong_chain_reported, Hash32 chain_id, std::shared_ptr<InboundBytes> bytes) {
  preparing_listener_loop(std::move(listener), std::move(events), std::move(admission), std::move(wrong_chain_reported),
                          chain_id, std::move(bytes), {});
}

void preparing_listener_loop(TcpListener listener, Sender<InboundEvent> events,
                             std::shared_ptr<AdmissionState> admission, WrongChainFlag wrong_chain_reported,
                             Hash32 chain_id, std::shared_ptr<InboundBytes> bytes, TxPreparer prepare) {
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      int err = errno;
      // Out of descriptors or memory: accepting again at once would only spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto peer = accepted->peer_address();
    if (!peer || !peer->is_ip()) continue;
    try {
      std::thread([=, connection = std::move(*accepted)]() mutable {
        connection_reader(events, admission, std::move(connection), wrong_chain_reported, chain_id, bytes, prepare);
      }).detach();
    } catch (const std::system_error& e) {
      print_error_line(fmt::format("listener: failed to spawn thread: {}", e.what()));
      return;
    }
  }
}

}  // namespace pb
