#include "platform/net.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/system_error.hpp"

namespace pb {
namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Error invalid_address(std::string_view text) { return Error(fmt::format("invalid socket address {}", text)); }

Result<std::vector<SocketAddress>> lookup(const std::string& host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(last_system_error());
    return fail(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a(ai->ai_addr, ai->ai_addrlen);
    if (!a.is_ip()) continue;
    if (a.family() == AF_INET)
      reinterpret_cast<sockaddr_in*>(const_cast<sockaddr*>(a.raw()))->sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6*>(const_cast<sockaddr*>(a.raw()))->sin6_port = htons(port);
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

SocketAddress::SocketAddress(const sockaddr* sa, socklen_t len) {
  if (len > sizeof storage_) len = sizeof storage_;
  std::memcpy(&storage_, sa, len);
  len_ = len;
}

SocketAddress::SocketAddress(const IpAddress& ip, uint16_t port) {
  if (ip.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&storage_);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
    len_ = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&storage_);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
    len_ = sizeof(sockaddr_in);
  }
}

IpAddress SocketAddress::ip() const {
  if (family() == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    return IpAddress::v4(b[0], b[1], b[2], b[3]);
  }
  if (family() == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&storage_);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return IpAddress::v6_from(b);
  }
  return IpAddress{};
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

uint32_t SocketAddress::scope_id() const {
  if (family() == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id;
  return 0;
}

std::string SocketAddress::text() const {
  if (family() == AF_INET) return fmt::format("{}:{}", format_ip(ip()), port());
  if (family() == AF_INET6) {
    if (scope_id() != 0) return fmt::format("[{}%{}]:{}", format_ip(ip()), scope_id(), port());
    return fmt::format("[{}]:{}", format_ip(ip()), port());
  }
  return "";
}

Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(invalid_address(text));
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return fail(invalid_address(text));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (auto ip = parse_ipv6(inner)) return std::vector<SocketAddress>{SocketAddress(*ip, *port)};
    // A zone ("fe80::1%eth0") needs the resolver to turn the interface name into a scope id.
    if (inner.find('%') != std::string_view::npos) return lookup(std::string(inner), *port, AI_NUMERICHOST);
    return fail(invalid_address(text));
  }
  if (host.empty() || host.find_first_of(":[]") != std::string_view::npos) return fail(invalid_address(text));
  if (auto ip = parse_ipv4(host)) return std::vector<SocketAddress>{SocketAddress(*ip, *port)};
  return lookup(std::string(host), *port, 0);
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<TcpStream> TcpStream::connect(const SocketAddress& to, std::chrono::milliseconds timeout) {
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(last_system_error());
  TcpStream stream(fd);
  if (::connect(fd, to.raw(), to.raw_len()) != 0) {
    if (errno != EINPROGRESS) return fail(last_system_error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(system_error(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return fail(last_system_error());
      }
      if (rc == 0) return fail(system_error(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(last_system_error());
    if (err != 0) return fail(system_error(err));
  }
  // Back to blocking: reads and writes wait as long as the peer needs.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_system_error());
  return stream;
}

Status TcpStream::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return fail(last_system_error());
  return {};
}

Status TcpStream::set_io_timeout(std::chrono::milliseconds timeout) {
  auto ms = std::max<int64_t>(timeout.count(), 0);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(last_system_error());
  return {};
}

bool TcpStream::peer_gone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  const int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Result<SocketAddress> TcpStream::peer_address() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_system_error());
  return SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<SocketAddress> TcpStream::local_address() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_system_error());
  return SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<size_t> TcpStream::read_some(uint8_t* out, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(last_system_error());
  }
}

Status TcpStream::write_all(std::span<const ByteView> pieces) {
  constexpr size_t kMaxPieces = kMaxWritePieces;
  PB_CHECK(pieces.size() <= kMaxPieces, "too many pieces for one write");
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (ByteView p : pieces)
    if (!p.empty()) iov[count++] = iovec{const_cast<uint8_t*>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    size_t sent = static_cast<size_t>(n);
    while (first < count && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return {};
}

bool StreamReader::read_exact(uint8_t* out, size_t len) {
  while (len > 0) {
    if (begin_ == end_) {
      // A large read goes straight to its destination instead of through the buffer.
      if (len >= buf_.size()) {
        auto n = stream_.read_some(out, len);
        if (!n || *n == 0) return false;
        out += *n;
        len -= *n;
        continue;
      }
      auto n = stream_.read_some(buf_.data(), buf_.size());
      if (!n || *n == 0) return false;
      begin_ = 0;
      end_ = *n;
    }
    size_t take = std::min(len, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, take);
    begin_ += take;
    out += take;
    len -= take;
  }
  return true;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TcpListener> TcpListener::bind(const SocketAddress& at, int backlog) {
  int fd = ::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(last_system_error());
  TcpListener l;
  l.fd_ = fd;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(last_system_error());
  if (::bind(fd, at.raw(), at.raw_len()) != 0) return fail(last_system_error());
  if (::listen(fd, backlog) != 0) return fail(last_system_error());
  return l;
}

Result<SocketAddress> TcpListener::local_address() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_system_error());
  return SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    int err = errno;
    if (err != EINTR) {
      Error e = system_error(err);
      errno = err;  // kept for callers that treat exhaustion differently
      return fail(std::move(e));
    }
  }
}

}  // namespace pb
