#pragma once
// Real loopback connections for tests of the voter's sockets. Any address in 127/8 is this
// machine, so a client can be bound to 127.0.0.x to look like a different peer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/net.hpp"
#include "voter/frames.hpp"

namespace pb::testing {

inline TcpListener listen_loopback() {
  auto l = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
  EXPECT_TRUE(l) << l.error().text();
  return std::move(*l);
}

// A connection to `to` from the source address `from` (port chosen by the system).
inline TcpStream connect_from(const char* from, const SocketAddress& to) {
  SocketAddress src(*parse_ip_address(from), 0);
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  TcpStream s(fd);
  EXPECT_EQ(::bind(fd, src.raw(), src.raw_len()), 0) << from;
  EXPECT_EQ(::connect(fd, to.raw(), to.raw_len()), 0) << from;
  return s;
}

// Writes a frame of the given type and body, as a sender would.
inline void send_frame(TcpStream& s, FrameType type, ByteView body) {
  ASSERT_TRUE(write_frame(s, *make_frame(type, body)));
}

// True once the other side has closed the connection (end of stream or reset) within the bound.
inline bool closed_by_peer(TcpStream& s, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  uint8_t b;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(s.fd(), &b, 1, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

// Polls cond every millisecond until it holds or the bound passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pb::testing
