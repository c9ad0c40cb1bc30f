#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "socket_helpers.hpp"
#include "voter/sender.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Frame tx_frame(int n) { return make_frame(FrameType::Transaction, as_bytes(fmt::format("tx {}", n))); }

// A loopback port that refuses connections until up() is called. The port stays bound all along:
// a port merely freed could be handed out again as the sender's own ephemeral port, and a
// connection to it would then connect to itself.
struct DownPeer {
  DownPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress any(*parse_ip_address("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd, any.raw(), any.raw_len()), 0);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    at = SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~DownPeer() { ::close(fd); }
  void up() { ASSERT_EQ(::listen(fd, 16), 0); }
  TcpStream accept() { return TcpStream(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
  int fd;
  SocketAddress at;
};

Bytes read_one(TcpStream& s) {
  StreamReader r(s, 1);  // no read-ahead, so the next read_one sees the following frame
  auto f = read_frame(r);
  EXPECT_TRUE(f);
  return f ? *f : Bytes{};
}

class PeerSender : public ::testing::Test {
 protected:
  void spawn(bool mirror, std::chrono::milliseconds gap) {
    chain.fill(0x42);
    auto [tx, rx] = make_channel<Frame>(kSenderQueueCapacity);
    queue = std::move(tx);
    stats = spawn_peer_sender(at.text(), std::move(rx), mirror, chain, SenderOptions{gap, 2s});
  }
  // Queues a frame and waits until the sender has taken it (written or dropped).
  void offer(const Frame& f) {
    uint64_t before = stats->frames_handled;
    ASSERT_EQ(queue.try_send(f), TrySend::sent);
    ASSERT_TRUE(eventually([&] { return stats->frames_handled > before; }));
  }

  DownPeer peer;
  SocketAddress at = peer.at;
  Hash32 chain{};
  Sender<Frame> queue;
  std::shared_ptr<SenderStats> stats;
};

TEST_F(PeerSender, AttemptsAreGatedAndTheTriggeringFrameFollowsTheHello) {
  ::testing::internal::CaptureStderr();
  spawn(false, 500ms);
  offer(tx_frame(1));  // the peer is down: one failed attempt
  EXPECT_EQ(stats->attempts, 1u);

  peer.up();
  auto up = std::chrono::steady_clock::now();
  offer(tx_frame(2));  // within the gap: dropped without an attempt, though the peer is up now
  ASSERT_LT(std::chrono::steady_clock::now() - up, 400ms) << "too slow a machine for this test";
  EXPECT_EQ(stats->attempts, 1u);
  EXPECT_EQ(stats->connections, 0u);

  std::this_thread::sleep_for(520ms);
  offer(tx_frame(3));
  EXPECT_EQ(stats->attempts, 2u);
  EXPECT_EQ(stats->connections, 1u);
  offer(tx_frame(4));
  TcpStream conn = peer.accept();
  EXPECT_EQ(read_one(conn), *make_hello(chain));
  EXPECT_EQ(read_one(conn), *tx_frame(3));
  EXPECT_EQ(read_one(conn), *tx_frame(4));
  EXPECT_EQ(stats->frames_written, 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "ordinary senders write nothing";

  // Dropping the last sending end ends the thread, which closes its connection.
  { auto gone = std::move(queue); }
  EXPECT_TRUE(testing::closed_by_peer(conn));
}

TEST_F(PeerSender, MirrorAnnouncesEveryConnectionAndSaysHelloAgainAfterALoss) {
  peer.up();
  ::testing::internal::CaptureStderr();
  spawn(true, 50ms);
  offer(tx_frame(0));
  ASSERT_EQ(stats->connections, 1u);
  {
    TcpStream first = peer.accept();
    EXPECT_EQ(read_one(first), *make_hello(chain));
    EXPECT_EQ(read_one(first), *tx_frame(0));
  }  // the peer goes away

  // Writes into the closed connection fail after a frame or two; the next frame after the gap
  // reconnects and follows a fresh Hello.
  int trigger = -1;
  for (int i = 1; i < 2000 && trigger < 0; ++i) {
    offer(tx_frame(i));
    if (stats->connections == 2) trigger = i;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(trigger, 0);
  TcpStream second = peer.accept();
  EXPECT_EQ(read_one(second), *make_hello(chain));
  EXPECT_EQ(read_one(second), *tx_frame(trigger));
  std::string line = fmt::format("mirror: connected to {}\n", at.text());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
}

// Frames queued faster than they are written leave in batches: every one arrives, in order, once,
// for an agreement sender (no gathering) and a mirror (which gathers a moment per batch).
TEST_F(PeerSender, FramesQueuedTogetherArriveWholeAndInOrder) {
  peer.up();
  for (bool mirror : {false, true}) {
    ::testing::internal::CaptureStderr();
    spawn(mirror, 50ms);
    constexpr int kFrames = 1000;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(queue.try_send(tx_frame(i)), TrySend::sent);
    TcpStream conn = peer.accept();
    StreamReader r(conn, 65536);
    auto hello = read_frame(r);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, *make_hello(chain));
    for (int i = 0; i < kFrames; ++i) {
      auto f = read_frame(r);
      ASSERT_TRUE(f) << "frame " << i;
      ASSERT_EQ(*f, *tx_frame(i));
    }
    EXPECT_TRUE(eventually([&] { return stats->frames_handled == uint64_t{kFrames}; }));
    EXPECT_EQ(stats->frames_written, uint64_t{kFrames});
    EXPECT_EQ(stats->connections, 1u);
    { auto gone = std::move(queue); }
    EXPECT_TRUE(testing::closed_by_peer(conn));
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(BroadcastTransaction, SizeLimitAndQueuesThatCannotTakeIt) {
  auto [full_tx, full_rx] = make_channel<Frame>(1);
  auto [open_tx, open_rx] = make_channel<Frame>(8);
  auto [closed_tx, closed_rx] = make_channel<Frame>(8);
  { auto gone = std::move(closed_rx); }
  ASSERT_EQ(full_tx.try_send(tx_frame(0)), TrySend::sent);
  std::vector<MirrorQueue> mirrors = {{full_tx, nullptr}, {closed_tx, nullptr}, {open_tx, nullptr}};

  broadcast_transaction(mirrors, Bytes(MAX_TX_LEN + 1, 7));
  EXPECT_EQ(open_rx.size(), 0u) << "81,921 bytes are not sent";

  Bytes tx(MAX_TX_LEN, 7);
  broadcast_transaction(mirrors, tx);
  auto got = open_rx.try_recv();
  ASSERT_TRUE(got);
  Bytes want(1 + tx.size(), 7);
  want[0] = uint8_t(FrameType::Transaction);
  EXPECT_EQ(**got, want) << "the voter after a full and a closed queue still gets it";
  EXPECT_EQ(**full_rx.try_recv(), *tx_frame(0));
  EXPECT_FALSE(full_rx.try_recv());
}

// A mirror queue full in bytes drops the transaction for that voter like a queue full in frames;
// what its thread hands back makes room again.
TEST(BroadcastTransaction, AMirrorQueueFullInBytesDropsIt) {
  auto [a_tx, a_rx] = make_channel<Frame>(8);
  auto [b_tx, b_rx] = make_channel<Frame>(8);
  const size_t frame = 1 + MAX_TX_LEN;
  auto bytes = std::make_shared<QueuedBytes>(2 * frame);
  std::vector<MirrorQueue> mirrors = {{a_tx, bytes}, {b_tx, nullptr}};
  for (uint8_t i = 0; i < 3; ++i) broadcast_transaction(mirrors, Bytes(MAX_TX_LEN, i));
  EXPECT_EQ(a_rx.size(), 2u) << "the third would pass the byte bound";
  EXPECT_EQ(bytes->used(), 2 * frame);
  EXPECT_EQ(b_rx.size(), 3u);
  EXPECT_EQ((**a_rx.try_recv())[1], 0);
  bytes->give(frame);
  broadcast_transaction(mirrors, Bytes(MAX_TX_LEN, 3));
  EXPECT_EQ(a_rx.size(), 2u);
  EXPECT_EQ(bytes->used(), 2 * frame);
}

TEST(BroadcastTransaction, OneFrameIsSharedByEveryQueue) {
  auto [a_tx, a_rx] = make_channel<Frame>(8);
  auto [b_tx, b_rx] = make_channel<Frame>(8);
  broadcast_transaction({{a_tx, nullptr}, {b_tx, nullptr}}, as_bytes("pay"));
  Frame a = *a_rx.try_recv(), b = *b_rx.try_recv();
  EXPECT_EQ(a.get(), b.get());
}

TEST(MirrorSenders, OnePerAddressInOrderAndTheyDeliver) {
  TcpListener l1 = testing::listen_loopback(), l2 = testing::listen_loopback();
  Hash32 chain;
  chain.fill(9);
  ::testing::internal::CaptureStderr();
  auto mirrors = spawn_mirror_senders({l1.local_address()->text(), l2.local_address()->text()}, chain);
  ASSERT_EQ(mirrors.size(), 2u);
  broadcast_transaction(mirrors, as_bytes("relayed"));
  for (TcpListener* l : {&l1, &l2}) {
    auto c = l->accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(read_one(*c), *make_hello(chain));
    EXPECT_EQ(read_one(*c), *make_frame(FrameType::Transaction, as_bytes("relayed")));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& m : mirrors) {
    ASSERT_TRUE(m.bytes);
    EXPECT_EQ(m.bytes->limit(), kMirrorQueueBytes);
    for (int i = 0; i < 200 && m.bytes->used() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m.bytes->used(), 0u) << "the sender thread gives back what it wrote";
  }
  EXPECT_NE(err.find("mirror: connected to " + l1.local_address()->text() + "\n"), std::string::npos);
  EXPECT_NE(err.find("mirror: connected to " + l2.local_address()->text() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace pb
