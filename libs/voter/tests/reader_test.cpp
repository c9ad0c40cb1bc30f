/*
 * Drives the voter's inbound side over real loopback sockets. The fixture runs
 * preparing_listener_loop on a detached thread, the tests play the remote peer by writing raw
 * frames, and accepted frames come out as events on the channel held in inbox. A connection has to
 * open with a Hello carrying the listener's chain hash; after that, valid frames become events and
 * an invalid one ends the connection. start() must run first, because it sets the port and chain
 * that hello() needs. The admission state and wrong-chain flag are shared with the listener
 * thread, so tests poll them to follow its progress.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "socket_helpers.hpp"
#include "voter/host.hpp"
#include "voter/peers.hpp"
#include "voter/reader.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;
using testing::closed_by_peer;
using testing::send_frame;

// A voter port on loopback with its listener thread, and the run loop's end of the channel.
class VoterPort : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system choose a free port, which is then read back into at. A
  // failed ASSERT here returns from start() alone, not from the calling test. A small capacity
  // lets a test fill the channel, and an empty preparer means transactions are not prepared.
  void start(const char* bind_ip = "127.0.0.1", size_t capacity = kInboundChannelCapacity, TxPreparer prepare = {}) {
    auto l = TcpListener::bind(SocketAddress(*parse_ip_address(bind_ip), 0));
    ASSERT_TRUE(l) << l.error().text();
    at = *l->local_address();
    chain.fill(0x42);
    auto [tx, rx] = make_channel<InboundEvent>(capacity);
    inbox = std::move(rx);
    // The thread is never joined, so it may outlive the fixture. std::thread copies the shared
    // pointers and the chain, and nothing passed here refers back to a member.
    std::thread(preparing_listener_loop, std::move(*l), std::move(tx), admission, wrong_chain, chain, nullptr,
                std::move(prepare))
        .detach();
  }
  TcpStream connect() { return testing::connect_from("127.0.0.1", at); }
  TcpStream hello() {
    TcpStream s = connect();
    send_frame(s, FrameType::Hello, chain);
    return s;
  }
  std::optional<InboundEvent> next(std::chrono::milliseconds bound = 10s) {
    auto e = inbox.recv_for(bound);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  // The client's local address is what the listener sees as the remote one, so this predicts its
  // exact stderr line. Call it while the stream is still open, since the address is read from the
  // socket.
  std::string refusal_line(const TcpStream& s) {
    return fmt::format("refused a connection from {}: it is not on chain {} (another genesis or an older build)\n",
                       s.local_address()->text(), hex32(chain));
  }

  SocketAddress at;
  Hash32 chain{};
  std::shared_ptr<AdmissionState> admission = std::make_shared<AdmissionState>(std::vector<IpAddress>{});
  WrongChainFlag wrong_chain = std::make_shared<std::atomic<bool>>(false);
  Receiver<InboundEvent> inbox;
};

TEST_F(VoterPort, FramesAfterTheHelloBecomeEventsInOrder) {
  start();
  TcpStream s = hello();
  send_frame(s, FrameType::Transaction, as_bytes("first"));
  send_frame(s, FrameType::Transaction, {});
  // Two big-endian fields: the 2-byte 0,7 reads as 7 and the 8 bytes ending in 9 read as 9, giving
  // SyncRequestEvent{7, 9}.
  Bytes sync = {0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
  send_frame(s, FrameType::SyncRequest, sync);
  // The largest transaction that passes; one byte more is among the invalid frames of the next
  // test.
  send_frame(s, FrameType::Transaction, Bytes(MAX_TX_LEN, 1));
  auto e1 = next(), e2 = next(), e3 = next(), e4 = next();
  ASSERT_TRUE(e1 && e2 && e3 && e4);
  EXPECT_EQ(*std::get<TransactionEvent>(*e1).tx, to_bytes(std::string_view("first")));
  EXPECT_TRUE(std::get<TransactionEvent>(*e2).tx->empty());
  EXPECT_EQ(std::get<SyncRequestEvent>(*e3), (SyncRequestEvent{7, 9}));
  EXPECT_EQ(std::get<TransactionEvent>(*e4).tx->size(), MAX_TX_LEN);
  EXPECT_EQ(admission->open_total(), 1u);
  s.close();
  EXPECT_TRUE(testing::eventually([&] { return admission->open_total() == 0; })) << "the slot is given back";
}

TEST_F(VoterPort, InvalidFramesEndTheConnectionSilently) {
  start();
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"a second hello", *make_hello(chain)},
      {"an empty frame", {}},
      {"a transaction of 81,921 bytes", *make_frame(FrameType::Transaction, Bytes(MAX_TX_LEN + 1, 1))},
      {"an unknown type", {8}},
      {"a short block request", *make_frame(FrameType::BlockRequest, Bytes(33, 0))},
  };
  for (const auto& c : cases) {
    TcpStream s = hello();
    ASSERT_TRUE(write_frame(s, c.frame));
    // A valid frame behind the bad one: if the reader skipped bad frames instead of stopping, this
    // would reach inbox and fail the check at the end.
    send_frame(s, FrameType::Transaction, as_bytes("after"));
    EXPECT_TRUE(closed_by_peer(s)) << c.what;
  }
  // A length above the limit ends it before any body is read.
  TcpStream s = hello();
  // Just the four length bytes are sent. A reader that waited for the body would keep the
  // connection open and fail the next check.
  auto len = be32_bytes(MAX_FRAME_LEN + 1);
  ASSERT_TRUE(s.write_all(ByteView(len)));
  EXPECT_TRUE(closed_by_peer(s));
  EXPECT_FALSE(inbox.try_recv()) << "nothing after an invalid frame is delivered";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(VoterPort, WrongOrMissingHelloIsReportedOncePerListener) {
  start();
  ::testing::internal::CaptureStderr();
  Hash32 other;
  other.fill(0x43);
  TcpStream wrong = connect();
  send_frame(wrong, FrameType::Hello, other);
  // Waiting for the close here makes this the first connection refused, so the single expected
  // line must carry its address and not that of a later one.
  EXPECT_TRUE(closed_by_peer(wrong));
  std::string line = refusal_line(wrong);

  // The right chain hash plus one extra byte: a Hello must match in length too, not just in its
  // first bytes.
  Bytes long_hello(chain.begin(), chain.end());
  long_hello.push_back(0);
  TcpStream too_long = connect();
  send_frame(too_long, FrameType::Hello, long_hello);
  EXPECT_TRUE(closed_by_peer(too_long));
  TcpStream silent = connect();
  silent.shutdown();
  TcpStream tx_first = connect();
  send_frame(tx_first, FrameType::Transaction, as_bytes("x"));
  EXPECT_TRUE(closed_by_peer(tx_first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  EXPECT_FALSE(inbox.try_recv());
}

TEST_F(VoterPort, AClientThatClosesAtOnceCausesTheReport) {
  start();
  ::testing::internal::CaptureStderr();
  std::string line;
  {
    TcpStream s = connect();
    // Taken inside the block, before the stream's destructor closes the socket and its address is
    // gone.
    line = refusal_line(s);
  }
  ASSERT_TRUE(testing::eventually([&] { return wrong_chain->load(); }));
  // The slot comes back when the connection is finished with, so the captured output is read after
  // that and not merely after the flag is set.
  ASSERT_TRUE(testing::eventually([&] { return admission->open_total() == 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}

TEST_F(VoterPort, MappedLoopbackIsAdmittedOnADualStackPort) {
  start("::");
  // The port is bound to the IPv6 wildcard, so at is no address to dial as IPv4; just its port is
  // reused. The listener sees such a client as an IPv4-mapped IPv6 address, yet admission must
  // count it under plain 127.0.0.1.
  TcpStream s = testing::connect_from("127.0.0.1", SocketAddress(*parse_ip_address("127.0.0.1"), at.port()));
  send_frame(s, FrameType::Hello, chain);
  send_frame(s, FrameType::Transaction, as_bytes("v4 over v6"));
  // An event proves the connection was admitted, so the count below cannot be read too early.
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(admission->open_from(*parse_ip_address("127.0.0.1")), 1u);
}

TEST_F(VoterPort, ReadersWaitWhileTheChannelIsFullAndStopWhenItCloses) {
  start("127.0.0.1", 2);
  TcpStream s = hello();
  for (int i = 0; i < 5; ++i) send_frame(s, FrameType::Transaction, Bytes{uint8_t(i)});
  ASSERT_TRUE(testing::eventually([&] { return inbox.size() == 2; }));
  // Gives a reader that ignored the bound time to push a third event.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inbox.size(), 2u) << "a full channel holds the reader back; nothing is dropped";
  for (int i = 0; i < 5; ++i) {
    auto e = next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*std::get<TransactionEvent>(*e).tx, Bytes{uint8_t(i)});
  }
  { auto gone = std::move(inbox); }
  send_frame(s, FrameType::Transaction, as_bytes("nobody listens"));
  EXPECT_TRUE(closed_by_peer(s));
}

// The preparer sees each transaction frame's bytes before its event is queued, and nothing else,
// on a thread of its own: the other frames pass transactions still being prepared, and the
// transactions keep their order. A host that prepares nothing gives no preparer.
TEST_F(VoterPort, TransactionsArePreparedBeforeTheyAreQueuedWhileOtherFramesPass) {
  // Shared between the test and the preparer's thread, with mu guarding the other fields. It is
  // held by shared_ptr because the preparer runs on a detached thread and may still be using it
  // when the test returns.
  struct Seen {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
    std::vector<Bytes> txs;
    std::thread::id thread;
  };
  auto seen = std::make_shared<Seen>();
  start("127.0.0.1", kInboundChannelCapacity, [seen](ByteView tx) {
    std::unique_lock lock(seen->mu);
    seen->txs.emplace_back(tx.begin(), tx.end());
    seen->thread = std::this_thread::get_id();
    // Waiting releases mu, which lets the test inspect the fields while the preparer is held here.
    // Once open is true, later calls pass straight through.
    seen->opened.wait(lock, [&] { return seen->open; });
  });
  TcpStream s = hello();
  send_frame(s, FrameType::Transaction, as_bytes("first"));
  send_frame(s, FrameType::SyncRequest, Bytes{0, 7, 0, 0, 0, 0, 0, 0, 0, 9});
  send_frame(s, FrameType::Transaction, {});
  send_frame(s, FrameType::Transaction, as_bytes("third"));
  auto e1 = next();
  ASSERT_TRUE(e1);
  EXPECT_EQ(std::get<SyncRequestEvent>(*e1), (SyncRequestEvent{7, 9})) << "not held behind the transaction";
  EXPECT_FALSE(next(100ms)) << "a transaction waits for its preparation";
  {
    std::lock_guard lock(seen->mu);
    // The third transaction has not been seen either: preparation takes one at a time, in order.
    EXPECT_EQ(seen->txs, (std::vector<Bytes>{to_bytes(std::string_view("first"))}));
    EXPECT_NE(seen->thread, std::this_thread::get_id());
    // Set under the lock, so the preparer cannot check the old value and then go to sleep past the
    // notification.
    seen->open = true;
  }
  seen->opened.notify_all();
  auto e2 = next(), e3 = next(), e4 = next();
  ASSERT_TRUE(e2 && e3 && e4);
  EXPECT_EQ(*std::get<TransactionEvent>(*e2).tx, to_bytes(std::string_view("first")));
  EXPECT_TRUE(std::get<TransactionEvent>(*e3).tx->empty());
  EXPECT_EQ(*std::get<TransactionEvent>(*e4).tx, to_bytes(std::string_view("third")));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->txs,
            (std::vector<Bytes>{to_bytes(std::string_view("first")), Bytes{}, to_bytes(std::string_view("third"))}));
}

TEST(EngineHostDefaults, AHostPreparesNothingUnlessItSaysSo) {
  struct Printer : StatelessHost {
    std::vector<SharedTx> select_txs(std::span<const SharedTx> c) override { return {c.begin(), c.end()}; }
    void apply_block(uint64_t, const Block&, const std::optional<Certificate>&) override {}
  } host;
  EXPECT_FALSE(host.tx_preparer());
}

}  // namespace
}  // namespace pb
