#include "ledgerd/rpc/transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the injected dispatcher saw, and its answer: {"bytes":N}.
struct Dispatched {
  std::mutex mutex;
  std::vector<std::string> bodies;

  // Shared with the server's threads, which may outlive the test.
  static RpcDispatcher dispatcher(std::shared_ptr<Dispatched> self) {
    return plain_dispatcher([self](ByteView body) {
      std::lock_guard lock(self->mutex);
      self->bodies.emplace_back(as_chars(body));
      return fmt::format(R"({{"bytes":{}}})", body.size());
    });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
  std::string last() {
    std::lock_guard lock(mutex);
    return bodies.empty() ? std::string() : bodies.back();
  }
};

// A client socket written by hand, so that tests control every byte and the source address.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;

  // False when the server has already closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  void end_stream() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Everything the server writes until it closes the connection; `closed` stays false when the
  // limit passes first.
  std::string read_until_closed(std::chrono::milliseconds limit = 30s) {
    std::string out;
    auto deadline = Clock::now() + limit;
    closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
  }
  // Whether the server closed the connection within the wait (no bytes expected).
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  bool closed = false;

 private:
  int fd_ = -1;
};

std::string http_reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      reason, body.size(), body);
}

const std::string kReply405 = http_reply(405, "Error", R"({"error":"use POST with a JSON-RPC 2.0 body"})");
const std::string kReply413 = http_reply(413, "Error", R"({"error":"request too large"})");
std::string reply200(size_t bytes) { return http_reply(200, "OK", fmt::format(R"({{"bytes":{}}})", bytes)); }

class RpcTransport : public ::testing::Test {
 protected:
  void start(RpcTransportLimits limits = {}) {
    auto server = start_rpc_server("127.0.0.1:0", Dispatched::dispatcher(dispatched_), limits);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }
  uint16_t port() const { return server_.address.port(); }

  // Waits (bounded) until the server counts this many admitted connections.
  void wait_for_open(size_t total) {
    auto deadline = Clock::now() + 30s;
    while (server_.registry->open_total() != total && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_.registry->open_total(), total);
  }

  std::shared_ptr<Dispatched> dispatched_ = std::make_shared<Dispatched>();
  RpcServerHandle server_;
};

struct ExchangeCase {
  std::string name;
  std::string request;
  bool end_stream;                        // the client ends its side after the request
  std::string reply;                      // "" when the connection must close without one
  std::optional<std::string> dispatched;  // the body the dispatcher must get, if it is called
};

TEST_F(RpcTransport, OneRequestPerConnectionAsTheWireRulesSay) {
  RpcTransportLimits limits;
  limits.receive_timeout = 3s;
  start(limits);
  const std::string long_header = "X-Long: " + std::string(8192 - 10, 'a') + "\r\n";  // 8192 bytes with its break
  std::string many_headers, too_many_headers;
  for (int i = 0; i < 100; ++i) many_headers += fmt::format("X-{}: {}\r\n", i, i);
  too_many_headers = many_headers + "X-100: 100\r\n";
  const std::vector<ExchangeCase> cases = {
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, kReply405, std::nullopt},
      {"lower-case post", "post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, kReply405, std::nullopt},
      {"short request line", "POS", true, kReply405, std::nullopt},
      {"nothing before the end", "", true, kReply405, std::nullopt},
      {"any target and version", "POST whatever HTTP/1.0\r\n\r\n", false, reply200(0), ""},
      {"upper-case name", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nabc", false, reply200(3), "abc"},
      {"no blank after the colon", "POST / HTTP/1.1\r\ncontent-length:3\r\n\r\nabc", false, reply200(3), "abc"},
      {"blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", false, reply200(0), ""},
      {"the last length counts", "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 3\r\n\r\nabc", false,
       reply200(3), "abc"},
      {"plus sign", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", false, reply200(3), "abc"},
      {"white space stripped", "POST / HTTP/1.1\r\nContent-Length:\t 3 \xc2\xa0\r\n\r\nabc", false, reply200(3), "abc"},
      {"bare line feeds", "POST / HTTP/1.1\nContent-Length: 3\n\nabc", false, reply200(3), "abc"},
      {"no length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, reply200(0),
       ""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, kReply413, std::nullopt},
      {"letters", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, kReply413, std::nullopt},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, kReply413, std::nullopt},
      {"overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, kReply413, std::nullopt},
      // Answered at once: the body is never waited for.
      {"one byte over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false, kReply413, std::nullopt},
      {"the stream ends in the headers", "POST / HTTP/1.1\r\nHost: x", true, reply200(0), ""},
      {"the stream ends in the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true, "", std::nullopt},
      {"invalid UTF-8 in a header", "POST / HTTP/1.1\r\nX-Name: \xff\r\nContent-Length: 0\r\n\r\n", false, "",
       std::nullopt},
      {"invalid UTF-8 in the request line", "POST /\xc0 HTTP/1.1\r\n\r\n", false, "", std::nullopt},
      {"longest header line", "POST / HTTP/1.1\r\n" + long_header + "\r\n", false, reply200(0), ""},
      {"header line too long", "POST / HTTP/1.1\r\nX" + long_header + "\r\n", false, "", std::nullopt},
      {"request line too long", "POST /" + std::string(8192, 'a') + " HTTP/1.1\r\n\r\n", false, "", std::nullopt},
      {"most header lines", "POST / HTTP/1.1\r\n" + many_headers + "\r\n", false, reply200(0), ""},
      {"too many header lines", "POST / HTTP/1.1\r\n" + too_many_headers + "\r\n", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = dispatched_->count();
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    if (c.end_stream) client.end_stream();
    auto start = Clock::now();
    EXPECT_EQ(client.read_until_closed(), c.reply);
    EXPECT_TRUE(client.closed);
    // Every case is decided by what was sent, never by the receive timeout.
    EXPECT_LT(Clock::now() - start, limits.receive_timeout);
    EXPECT_EQ(dispatched_->count(), before + (c.dispatched ? 1 : 0));
    if (c.dispatched) {
      EXPECT_EQ(dispatched_->last(), *c.dispatched);
    }
  }
  wait_for_open(0);
}

TEST_F(RpcTransport, TheLargestBodyIsDispatchedWhole) {
  start();
  std::string body(kMaxRpcBodyBytes, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  RawClient client(port());
  ASSERT_TRUE(client.send(fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()) + body));
  EXPECT_EQ(client.read_until_closed(), reply200(kMaxRpcBodyBytes));
  ASSERT_EQ(dispatched_->count(), 1u);
  EXPECT_TRUE(dispatched_->last() == body);
}

TEST_F(RpcTransport, ASecondRequestOnTheConnectionIsNeverAnswered) {
  start();
  RawClient client(port());
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
                  "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(client.read_until_closed(), reply200(2));
  EXPECT_TRUE(client.closed);
  EXPECT_EQ(dispatched_->count(), 1u);
  EXPECT_EQ(dispatched_->last(), "{}");
}

TEST_F(RpcTransport, ASilentClientIsClosedWithoutAReplyAfterTheReceiveTimeout) {
  RpcTransportLimits limits;
  limits.receive_timeout = 1s;
  start(limits);
  RawClient half(port());
  ASSERT_TRUE(half.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x')));
  auto start = Clock::now();
  EXPECT_EQ(half.read_until_closed(), "");
  EXPECT_TRUE(half.closed);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(dispatched_->count(), 0u);
  wait_for_open(0);
}

TEST_F(RpcTransport, TheDefaultReceiveTimeoutIsTenSeconds) {
  start();
  RawClient silent(port());
  auto start = Clock::now();
  EXPECT_EQ(silent.read_until_closed(60s), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_GE(Clock::now() - start, 9500ms);
}

TEST_F(RpcTransport, ATricklingClientIsClosedAtTheRequestDeadline) {
  RpcTransportLimits limits;
  limits.receive_timeout = 1s;
  limits.request_deadline = 2s;
  start(limits);
  RawClient slow(port());
  ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nX-Slow: "));
  // One byte every 200 ms keeps every single wait short; only the deadline can end this.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = slow.closed_within(200ms);
    if (!closed) slow.send("a");
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(dispatched_->count(), 0u);
  wait_for_open(0);
}

TEST_F(RpcTransport, AClientThatHangsUpBeforeTheReplyDoesNotEndTheProcess) {
  // The dispatcher holds its large reply until the client is gone: the first write of the reply
  // draws a reset, and the next one meets a broken connection, which must not raise SIGPIPE.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, gone = false;
  };
  auto gate = std::make_shared<Gate>();
  auto server = start_rpc_server("127.0.0.1:0", plain_dispatcher([gate](ByteView) {
                                   std::unique_lock lock(gate->m);
                                   gate->entered = true;
                                   gate->cv.notify_all();
                                   gate->cv.wait_for(lock, 30s, [&] { return gate->gone; });
                                   return std::string(8 << 20, ' ');
                                 }));
  ASSERT_TRUE(server);
  RawClient client(server->address.port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\n\r\n"));
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->entered; }));
  }
  client.close();
  {
    std::lock_guard lock(gate->m);
    gate->gone = true;
  }
  gate->cv.notify_all();
  auto deadline = Clock::now() + 30s;
  while (server->registry->open_total() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->registry->open_total(), 0u);
}

TEST_F(RpcTransport, SixteenConnectionsPerAddressAreAdmitted) {
  RpcTransportLimits limits;
  limits.receive_timeout = 60s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) open.push_back(std::make_unique<RawClient>(port()));
  wait_for_open(16);

  RawClient seventeenth(port());
  EXPECT_EQ(seventeenth.read_until_closed(), "");  // closed at once, long before the receive timeout
  EXPECT_TRUE(seventeenth.closed);
  // Another address is counted apart.
  RawClient other(port(), "127.0.0.2");
  wait_for_open(17);

  open.front()->close();
  open.erase(open.begin());
  wait_for_open(16);
  RawClient again(port());
  ASSERT_TRUE(again.send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(again.read_until_closed(), reply200(2));
}

TEST_F(RpcTransport, TwoHundredFiftySixConnectionsAreAdmittedInAll) {
  RpcTransportLimits limits;
  limits.receive_timeout = 60s;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int a = 2; a < 18; ++a) {
    std::string from = fmt::format("127.0.0.{}", a);
    for (int i = 0; i < 16; ++i) open.push_back(std::make_unique<RawClient>(port(), from.c_str()));
  }
  wait_for_open(256);

  RawClient extra(port(), "127.0.0.18");
  EXPECT_EQ(extra.read_until_closed(), "");
  EXPECT_TRUE(extra.closed);
  EXPECT_EQ(server_.registry->open_total(), 256u);

  open.back()->close();
  open.pop_back();
  wait_for_open(255);
  RawClient again(port(), "127.0.0.18");
  ASSERT_TRUE(again.send("POST / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(again.read_until_closed(), reply200(0));
}

TEST(RpcTransportStart, BindFailuresNameTheAddress) {
  auto taken = start_rpc_server("127.0.0.1:0", plain_dispatcher([](ByteView) { return std::string("{}"); }));
  ASSERT_TRUE(taken);
  std::string address = fmt::format("127.0.0.1:{}", taken->address.port());
  auto again = start_rpc_server(address, plain_dispatcher([](ByteView) { return std::string("{}"); }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("binding RPC on {}: Address already in use", address));

  for (std::string bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:port", ""}) {
    auto r = start_rpc_server(bad, plain_dispatcher([](ByteView) { return std::string("{}"); }));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("binding RPC on " + bad + ": ")) << r.error().text();
  }

  auto named = start_rpc_server("localhost:0", plain_dispatcher([](ByteView) { return std::string("{}"); }));
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_TRUE(named->address.ip().is_loopback());
}

TEST(RpcTransportHeaders, ContentLengthLines) {
  constexpr uint64_t kBad = UINT64_MAX;
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"Content-Length: 12\r\n", 12},
      {"cOnTeNt-LeNgTh:0\n", 0},
      {"Content-Length: 007\r\n", 7},
      {"Content-Length: +5", 5},
      {"Content-Length: 18446744073709551615\r\n", kBad},
      {"Content-Length: 18446744073709551614\r\n", 18446744073709551614ull},
      {"Content-Length: 1 2\r\n", kBad},
      {"Content-Length: ++1\r\n", kBad},
      {"Content-Length: +\r\n", kBad},
      {"Content-Length: 0x10\r\n", kBad},
      {"Content-Length: \xe2\x80\x83"
       "9\xe3\x80\x80\r\n",
       9},  // em space and ideographic space
      {"Content-Length: \xff", kBad},
      {"Content-Length : 3\r\n", std::nullopt},
      {" Content-Length: 3\r\n", std::nullopt},
      {"Content-Lengths: 3\r\n", std::nullopt},
      {"X-Content-Length: 3\r\n", std::nullopt},
      {"Content-Length\r\n", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(content_length_of(line), expected) << line;
}

}  // namespace
}  // namespace pb
