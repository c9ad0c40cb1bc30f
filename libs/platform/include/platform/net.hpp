#pragma once
// TCP over IPv4 and IPv6: socket addresses, resolution of "host:port" texts, listeners and
// streams. Every socket is close-on-exec; sends never raise SIGPIPE; listeners set SO_REUSEADDR.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/ip_address.hpp"
#include "common/result.hpp"

namespace pb {

// An IPv4 or IPv6 socket address (or, from accept, possibly another family).
class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* sa, socklen_t len);
  // ip with the port; an IPv6 address gets scope id 0.
  SocketAddress(const IpAddress& ip, uint16_t port);

  bool is_ip() const { return family() == AF_INET || family() == AF_INET6; }
  int family() const { return storage_.ss_family; }
  // The IP address exactly as the socket has it (an IPv4-mapped IPv6 address stays IPv6).
  IpAddress ip() const;
  uint16_t port() const;
  uint32_t scope_id() const;
  // "a.b.c.d:port" or "[v6]:port" with the IPv6 address in RFC 5952 form and "%scope" inside the
  // brackets when the scope id is not zero; "" for another family.
  std::string text() const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const { return len_; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// Resolves "host:port" and "[v6]:port" into socket addresses, in the resolver's order. IP literals
// are parsed without asking the resolver; a name goes through the system resolver (getaddrinfo).
// The port is decimal, 0 to 65535. A bare IPv6 address without brackets is refused as ambiguous.
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text);

// A connected TCP stream. Move-only; closed when it goes away.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects, giving up after the timeout (the kernel's own bound is minutes).
  static Result<TcpStream> connect(const SocketAddress& to, std::chrono::milliseconds timeout);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  Status set_nodelay(bool on);
  // Bounds each later read and write: one that waits longer than the timeout fails. Zero removes
  // the bound. Callers that need a bound on a whole exchange set the time still left before each
  // step.
  Status set_io_timeout(std::chrono::milliseconds timeout);
  Result<SocketAddress> peer_address() const;
  Result<SocketAddress> local_address() const;

  // Reads what is available, waiting for at least one byte; 0 at the end of the stream.
  Result<size_t> read_some(uint8_t* out, size_t len);
  // The most pieces one write_all takes.
  static constexpr size_t kMaxWritePieces = 64;
  // Writes every byte of every piece (at most kMaxWritePieces), in order, with as few system calls
  // as the kernel allows.
  Status write_all(std::span<const ByteView> pieces);
  Status write_all(ByteView bytes) { return write_all(std::span<const ByteView>(&bytes, 1)); }
  // Whether the peer has closed its side or the connection failed, without reading or waiting
  // (bytes it sent before closing may still be unread).
  bool peer_gone() const;
  // Ends both directions; a thread blocked in a read or write on this stream returns.
  void shutdown();
  void close();

 private:
  int fd_ = -1;
};

// Reads a stream through a buffer (8192 bytes unless told otherwise).
class StreamReader {
 public:
  explicit StreamReader(TcpStream& stream, size_t buffer_size = 8192) : stream_(stream), buf_(buffer_size) {}
  // Exactly len bytes; false when the stream ends or fails first.
  bool read_exact(uint8_t* out, size_t len);

 private:
  TcpStream& stream_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds (SO_REUSEADDR) and listens. Port 0 picks a free port; local_address tells which.
  static Result<TcpListener> bind(const SocketAddress& at, int backlog = 1024);
  Result<SocketAddress> local_address() const;
  // The next connection (close-on-exec). On failure errno still holds the cause.
  Result<TcpStream> accept();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace pb
