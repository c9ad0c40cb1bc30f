#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "platform/net.hpp"
#include "platform/system_error.hpp"

namespace pb {
namespace {

using namespace std::chrono_literals;

TEST(Resolve, LiteralsAndTheirTexts) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"10.0.0.7:7001", "10.0.0.7:7001"},   {"[fd00::7]:7001", "[fd00::7]:7001"},
      {"[FD00:0:0:0::7]:0", "[fd00::7]:0"}, {"[::ffff:192.0.2.5]:65535", "[::ffff:192.0.2.5]:65535"},
      {"127.0.0.1:080", "127.0.0.1:80"},
  };
  for (const auto& c : cases) {
    auto r = resolve_host_port(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    ASSERT_EQ(r->size(), 1u) << c.in;
    EXPECT_EQ((*r)[0].text(), c.text);
  }
  auto mapped = (*resolve_host_port("[::ffff:192.0.2.5]:1"))[0].ip();
  EXPECT_TRUE(mapped.v6) << "the socket address keeps the mapped form; callers unmap";
  EXPECT_EQ(format_ip(mapped.unmapped()), "192.0.2.5");
}

TEST(Resolve, Refusals) {
  for (const char* bad : {"10.0.0.7", "10.0.0.7:", ":7001", "10.0.0.7:65536", "10.0.0.7:-1", "10.0.0.7:+1", "::1:7001",
                          "[::1]", "[::1:7001", "[10.0.0.7]:1", "[zz::1]:1", "a]:1"}) {
    auto r = resolve_host_port(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("invalid socket address ") + bad);
  }
}

TEST(Resolve, NamesGoThroughTheSystemResolver) {
  auto r = resolve_host_port("localhost:7001");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) {
    EXPECT_TRUE(a.ip().unmapped().is_loopback()) << a.text();
    EXPECT_EQ(a.port(), 7001);
  }
  EXPECT_FALSE(resolve_host_port("name.that.does.not.resolve.invalid:1"));
  // A zone names an interface; the resolver turns it into a scope id.
  auto scoped = resolve_host_port("[fe80::1%lo]:9");
  ASSERT_TRUE(scoped) << scoped.error().text();
  EXPECT_EQ((*scoped)[0].text(), "[fe80::1%1]:9");
}

TEST(Tcp, ConnectWriteAndReadThroughTheBuffer) {
  auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener) << listener.error().text();
  SocketAddress at = *listener->local_address();
  ASSERT_NE(at.port(), 0);

  auto client = TcpStream::connect(at, 2s);
  ASSERT_TRUE(client) << client.error().text();
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->peer_address()->ip(), *parse_ip_address("127.0.0.1"));
  EXPECT_TRUE(client->set_nodelay(true));

  Bytes big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    ByteView pieces[] = {as_bytes("head"), ByteView(big), as_bytes("tail")};
    EXPECT_TRUE(client->write_all(pieces));
    client->close();
  });
  StreamReader reader(*server);
  uint8_t head[4];
  ASSERT_TRUE(reader.read_exact(head, 4));
  EXPECT_EQ(as_chars(ByteView(head, 4)), "head");
  Bytes got(big.size());
  ASSERT_TRUE(reader.read_exact(got.data(), got.size()));
  EXPECT_EQ(got, big);
  uint8_t tail[5];
  EXPECT_FALSE(reader.read_exact(tail, 5)) << "only four bytes remain before the end";
  writer.join();
}

TEST(Tcp, WritesToAClosedPeerFailWithoutASignal) {
  auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener);
  auto client = TcpStream::connect(*listener->local_address(), 2s);
  ASSERT_TRUE(client);
  { auto server = listener->accept(); }
  Bytes chunk(65536);
  Status last;
  for (int i = 0; i < 100 && last; ++i) last = client->write_all(chunk);
  ASSERT_FALSE(last) << "the process would have died of SIGPIPE without MSG_NOSIGNAL";
}

TEST(Tcp, ConnectRefusedAndListenerAddressReuse) {
  // A port bound but not listening refuses; keeping it bound also keeps the connecting socket from
  // being handed the same port and connecting to itself.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SocketAddress any(*parse_ip_address("127.0.0.1"), 0);
  ASSERT_EQ(::bind(fd, any.raw(), any.raw_len()), 0);
  TcpStream holder(fd);
  auto r = TcpStream::connect(*holder.local_address(), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), system_message(ECONNREFUSED));

  // A listener whose connection was just closed leaves the port in TIME_WAIT; it can be bound
  // again at once.
  SocketAddress at;
  {
    auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
    ASSERT_TRUE(listener);
    at = *listener->local_address();
    auto client = TcpStream::connect(at, 2s);
    auto server = listener->accept();
    ASSERT_TRUE(client && server);
    server->close();  // the server side closes first and keeps TIME_WAIT
  }
  auto again = TcpListener::bind(at);
  EXPECT_TRUE(again) << again.error().text();
}

TEST(Tcp, ConnectGivesUpAtItsTimeBound) {
  // A listener whose accept queue is full drops further handshakes, so a connect waits.
  auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0), 0);
  ASSERT_TRUE(listener);
  SocketAddress at = *listener->local_address();
  std::vector<TcpStream> queued;
  for (int i = 0; i < 8; ++i) {
    auto c = TcpStream::connect(at, 100ms);
    if (!c) {
      EXPECT_EQ(c.error().text(), system_message(ETIMEDOUT));
      return;
    }
    queued.push_back(std::move(*c));
  }
  GTEST_SKIP() << "this kernel accepted every handshake; the time bound was not reached";
}

}  // namespace
}  // namespace pb
