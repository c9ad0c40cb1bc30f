// The ledger's JSON-RPC transport reads its requests from any client. Each input is sent whole on
// a fresh loopback connection to one server started for the run, and the reply is checked: none,
// or exactly one well-formed reply (405 unless the request line starts with "POST ", 413 for a
// body over the limit, 200 with the dispatcher's answer for the body it was handed, a body that
// must come from the input). A reply cut short is accepted only when the server reset the
// connection (it closes with the bytes past the body unread).

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ledgerd/rpc/transport.hpp"
#include "platform/net.hpp"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fault(const std::string& what, std::string_view reply) {
  std::fprintf(stderr, "fuzz: %s\nreply: %.*s\n", what.c_str(), static_cast<int>(reply.size()), reply.data());
  std::abort();
}

struct Server {
  pb::SocketAddress address;
  std::mutex mutex;
  std::string last_body;
  uint64_t calls = 0;
};

Server& server() {
  static Server* s = [] {
    auto* s = new Server;
    pb::RpcTransportLimits limits;
    limits.receive_timeout = 2s;
    limits.request_deadline = 5s;
    limits.reply_deadline = 5s;
    auto handle = pb::start_rpc_server("127.0.0.1:0", pb::plain_dispatcher([s](pb::ByteView body) {
                                         std::lock_guard lock(s->mutex);
                                         s->last_body.assign(reinterpret_cast<const char*>(body.data()), body.size());
                                         ++s->calls;
                                         return fmt::format(R"({{"bytes":{}}})", body.size());
                                       }),
                                       limits);
    if (!handle) {
      std::fprintf(stderr, "fuzz: %s\n", handle.error().text().c_str());
      std::exit(1);
    }
    s->address = handle->address;
    return s;
  }();
  return *s;
}

// The reply's status and body when `reply` is one whole reply as the transport writes it.
bool parse_reply(std::string_view reply, int& status, std::string_view& body) {
  for (auto [code, reason] : {std::pair{200, "OK"}, std::pair{405, "Error"}, std::pair{413, "Error"}}) {
    const std::string head_start =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: ", code, reason);
    if (!reply.starts_with(head_start)) continue;
    std::string_view rest = reply.substr(head_start.size());
    size_t end = rest.find("\r\nConnection: close\r\n\r\n");
    if (end == std::string_view::npos || end == 0 || end > 20) return false;
    uint64_t length = 0;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return false;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    body = rest.substr(end + 23);
    if (body.size() != length) return false;
    status = code;
    return true;
  }
  return false;
}

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  auto add = [out](std::string_view s) { out->emplace_back(s.begin(), s.end()); };
  add("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
      R"({"jsonrpc":"2.0","id":1,"method":"info"})");
  add("POST /rpc HTTP/1.0\ncontent-length: +2\n\n{}");
  add("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  add("POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
  add("POST / HTTP/1.1\r\nCONTENT-LENGTH:  7 \r\nContent-Length: 3\r\n\r\n[1]extra");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  uint64_t calls_before;
  {
    std::lock_guard lock(s.mutex);
    calls_before = s.calls;
  }
  auto stream = pb::TcpStream::connect(s.address, 5s);
  if (!stream) fault("cannot connect: " + stream.error().text(), "");
  (void)stream->set_io_timeout(10s);
  // The server may close before reading everything; a failed write is then expected.
  (void)stream->write_all(pb::ByteView(data, size));
  ::shutdown(stream->fd(), SHUT_WR);
  std::string reply;
  bool reset = false;
  for (;;) {
    uint8_t buf[4096];
    auto n = stream->read_some(buf, sizeof buf);
    if (!n) {
      reset = true;
      break;
    }
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf), *n);
    if (reply.size() > 65536) fault("a reply longer than any the transport writes", reply.substr(0, 200));
  }
  stream->close();

  if (reply.empty()) return 0;
  int status = 0;
  std::string_view body;
  if (!parse_reply(reply, status, body)) {
    if (reset) return 0;
    fault("not one well-formed reply", reply);
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (status != 405 && !input.starts_with("POST ")) fault("a request that is not a POST was answered", reply);
  if (status == 200) {
    std::lock_guard lock(s.mutex);
    if (s.calls != calls_before + 1) fault("a 200 reply without exactly one dispatch", reply);
    if (body != fmt::format(R"({{"bytes":{}}})", s.last_body.size()))
      fault("a reply that is not the dispatcher's", reply);
    if (input.find(s.last_body) == std::string_view::npos) fault("a body that is not in the request", reply);
  }
  return 0;
}
