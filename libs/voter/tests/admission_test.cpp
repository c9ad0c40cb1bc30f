#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "socket_helpers.hpp"
#include "voter/admission.hpp"
#include "voter/reader.hpp"

namespace pb {
namespace {

IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(Admission, AddressListRefusalsAreReportedOncePerAddress) {
  auto state = std::make_shared<AdmissionState>(std::vector<IpAddress>{ip("10.0.0.5"), ip("fd00::7")});
  ::testing::internal::CaptureStderr();
  std::vector<ConnectionGuard> held;
  for (const char* ok : {"10.0.0.5", "::ffff:10.0.0.5", "fd00::7", "127.0.0.9", "::1", "::ffff:127.0.0.1"}) {
    auto g = admit_address(state, ip(ok), "voter");
    ASSERT_TRUE(g) << ok;
    held.push_back(std::move(*g));
  }
  EXPECT_EQ(state->open_from(ip("10.0.0.5")), 2u) << "a mapped address counts as its IPv4 form";
  for (const char* refused :
       {"10.0.0.6", "10.0.0.6", "::ffff:10.0.0.6", "2001:0db8:0:0:0:0:0:1", "::127.0.0.1", "2001:db8::1"})
    EXPECT_FALSE(admit_address(state, ip(refused), "voter")) << refused;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "refused a voter connection from 10.0.0.6: not a voter address or an allowed one\n"
            "refused a voter connection from 2001:db8::1: not a voter address or an allowed one\n"
            "refused a voter connection from ::7f00:1: not a voter address or an allowed one\n");
  // Installing a committee appends addresses.
  std::vector<IpAddress> more = {ip("::ffff:10.0.0.6")};
  state->allow(more);
  EXPECT_TRUE(admit_address(state, ip("10.0.0.6"), "voter"));
}

TEST(Admission, RefusalReportsStopAfter1024Addresses) {
  auto state = std::make_shared<AdmissionState>(std::vector<IpAddress>{});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1025; ++i)
    EXPECT_FALSE(admit_address(state, IpAddress::v4(10, 1, uint8_t(i >> 8), uint8_t(i)), "voter"));
  EXPECT_FALSE(admit_address(state, IpAddress::v4(10, 1, 0, 0), "voter"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1024);
  EXPECT_NE(err.find("from 10.1.3.255:"), std::string::npos);
  EXPECT_EQ(err.find("from 10.1.4.0:"), std::string::npos) << "the 1025th address gets no line";
}

TEST(Admission, CountsPerAddressAndPerPort) {
  auto state = std::make_shared<AdmissionState>(std::nullopt);  // an RPC port: any address
  ::testing::internal::CaptureStderr();
  std::vector<ConnectionGuard> held;
  for (int i = 0; i < 16; ++i) held.push_back(*admit_address(state, ip("192.0.2.1"), "RPC"));
  EXPECT_FALSE(admit_address(state, ip("192.0.2.1"), "RPC"));
  EXPECT_FALSE(admit_address(state, ip("::ffff:192.0.2.1"), "RPC"));
  release_connection(held.back());
  release_connection(held.back());  // a second release gives nothing back twice
  EXPECT_EQ(state->open_from(ip("192.0.2.1")), 15u);
  held.pop_back();
  EXPECT_EQ(state->open_from(ip("192.0.2.1")), 15u);
  held.push_back(*admit_address(state, ip("192.0.2.1"), "RPC"));

  for (uint8_t a = 2; state->open_total() < 256; ++a)
    for (int i = 0; i < 16 && state->open_total() < 256; ++i)
      held.push_back(*admit_address(state, IpAddress::v4(192, 0, 2, a), "RPC"));
  EXPECT_FALSE(admit_address(state, ip("127.0.0.1"), "RPC")) << "the port limit holds even for loopback";
  held.erase(held.begin());
  EXPECT_TRUE(admit_address(state, ip("127.0.0.1"), "RPC"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "count refusals are silent";
}

// The same limits over real connections through the listener: a refused connection is closed at
// once, an admitted one stays open (and delivers its frames).
TEST(Admission, LimitsOverRealConnections) {
  TcpListener listener = testing::listen_loopback();
  SocketAddress at = *listener.local_address();
  auto state = std::make_shared<AdmissionState>(std::vector<IpAddress>{});
  Hash32 chain;
  chain.fill(0x42);
  auto [events, inbox] = make_channel<InboundEvent>(kInboundChannelCapacity);
  std::thread(listener_loop, std::move(listener), events, state, std::make_shared<std::atomic<bool>>(false), chain,
              nullptr)
      .detach();

  auto admitted = [&](TcpStream& s) {
    testing::send_frame(s, FrameType::Hello, chain);
    testing::send_frame(s, FrameType::Transaction, as_bytes("t"));
    auto e = inbox.recv_for(std::chrono::seconds(10));
    return e.has_value() && std::holds_alternative<TransactionEvent>(*e);
  };

  std::vector<TcpStream> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(testing::connect_from("127.0.0.2", at));
    ASSERT_TRUE(admitted(conns.back())) << i;
  }
  TcpStream seventeenth = testing::connect_from("127.0.0.2", at);
  EXPECT_TRUE(testing::closed_by_peer(seventeenth));
  conns.front().close();
  ASSERT_TRUE(testing::eventually([&] { return state->open_from(ip("127.0.0.2")) == 15; }));
  conns.front() = testing::connect_from("127.0.0.2", at);
  EXPECT_TRUE(admitted(conns.front())) << "admitted once one of the sixteen has closed";

  for (int a = 3; a <= 17; ++a)
    for (int i = 0; i < 16; ++i) {
      conns.push_back(testing::connect_from(fmt::format("127.0.0.{}", a).c_str(), at));
      ASSERT_TRUE(admitted(conns.back()));
    }
  ASSERT_EQ(state->open_total(), 256u);
  TcpStream over = testing::connect_from("127.0.0.18", at);
  EXPECT_TRUE(testing::closed_by_peer(over)) << "the 257th connection on the port";
}

}  // namespace
}  // namespace pb
