#pragma once
// A stand-in for a ledger service's JSON-RPC port: accepts connections on a free loopback port,
// reads one HTTP request each (headers, then Content-Length bytes of body), answers with what the
// handler returns and closes the connection, as the real service does.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace pb::testing {

class FakeRpcServer {
 public:
  // Given the request body, the raw reply bytes (status line, headers, body), or none to leave the
  // connection open and silent until the server stops.
  using Handler = std::function<std::optional<std::string>(const std::string& body)>;

  explicit FakeRpcServer(Handler handler);
  ~FakeRpcServer();
  FakeRpcServer(const FakeRpcServer&) = delete;
  FakeRpcServer& operator=(const FakeRpcServer&) = delete;

  // "127.0.0.1:{port}"
  const std::string& address() const { return address_; }
  // Every request body received, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();

  Handler handler_;
  TcpListener listener_;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<TcpStream> held_;
  std::thread thread_;
};

// An HTTP reply carrying the JSON text as its body.
std::string http_json_reply(const std::string& json);

}  // namespace pb::testing
