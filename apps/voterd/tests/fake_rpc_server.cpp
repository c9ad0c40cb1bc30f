/*
 * Serves HTTP on the loopback interface from one thread, taking a single connection at a time
 * through accept, read, record and reply. The handler runs on that thread, so state it shares with
 * a test needs its own synchronization. A body is recorded before the handler sees it, so a
 * request left unanswered still shows in requests().
 */
#include "fake_rpc_server.hpp"

#include <cstdlib>

namespace pb::testing {
namespace {

// The request's body, or none when the connection ends first.
std::optional<std::string> read_request(TcpStream& stream) {
  std::string data;
  uint8_t buf[4096];
  size_t header_end = std::string::npos;
  size_t body_length = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        header_end += 4;
        size_t at = data.find("Content-Length: ");
        // A match beyond the headers is body text and does not count as the length.
        if (at == std::string::npos || at > header_end) return std::nullopt;
        body_length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
      }
    }
    // Bytes past the declared length are cut off, and a length of 0 yields an empty body, which
    // still counts as a request.
    if (header_end != std::string::npos && data.size() >= header_end + body_length)
      return data.substr(header_end, body_length);
    auto n = stream.read_some(buf, sizeof buf);
    if (!n || *n == 0) return std::nullopt;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

std::string http_json_reply(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\n\r\n" + json;
}

FakeRpcServer::FakeRpcServer(Handler handler) : handler_(std::move(handler)) {
  auto listener = TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0));
  if (!listener) std::abort();
  listener_ = std::move(*listener);
  port_ = listener_.local_address()->port();
  address_ = "127.0.0.1:" + std::to_string(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeRpcServer::~FakeRpcServer() {
  // Set before the wake-up connection; otherwise serve() could treat that connection as a request
  // and return to a blocking accept, and the join would hang.
  stopping_ = true;
  // A connection of our own wakes the accept.
  (void)TcpStream::connect(SocketAddress(IpAddress::v4(127, 0, 0, 1), port_), std::chrono::seconds(5));
  thread_.join();
}

std::vector<std::string> FakeRpcServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeRpcServer::serve() {
  while (!stopping_) {
    auto accepted = listener_.accept();
    if (!accepted || stopping_) break;
    TcpStream stream = std::move(*accepted);
    auto body = read_request(stream);
    if (!body) continue;
    {
      // The lock ends before the handler runs, so a handler may call requests() without deadlock.
      std::lock_guard lock(mutex_);
      requests_.push_back(*body);
    }
    std::optional<std::string> reply = handler_(*body);
    if (!reply) {
      // Moving the stream out keeps it open past this pass of the loop. Only the serving thread
      // touches held_, so it needs no lock.
      held_.push_back(std::move(stream));
      continue;
    }
    (void)stream.write_all(as_bytes(*reply));
  }
}

}  // namespace pb::testing
