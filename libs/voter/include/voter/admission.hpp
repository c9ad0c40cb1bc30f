#pragma once
// Admission of inbound connections on one listening port: by address (when the port has a list:
// voter addresses and the extra allowed ones; loopback always passes) and by count (16 open per
// address, 256 per port). Each port has its own state, shared by its listener and connection
// threads for the life of the process.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ip_address.hpp"
#include "platform/net.hpp"

namespace pb {

inline constexpr size_t kMaxConnectionsPerAddress = 16;
inline constexpr size_t kMaxConnectionsPerPort = 256;
inline constexpr size_t kMaxRefusedReported = 1024;

class ConnectionGuard;

struct IpAddressHasher {
  size_t operator()(const IpAddress& ip) const noexcept;
};

class AdmissionState {
 public:
  // No list: every address passes the address test (the JSON-RPC port). A list: only loopback and
  // the listed addresses pass (the voter port).
  explicit AdmissionState(std::optional<std::vector<IpAddress>> allowed);

  // Appends addresses to the list (committee installation); nothing is ever removed. No effect on
  // a state without a list.
  void allow(std::span<const IpAddress> more);

  size_t open_from(const IpAddress& ip) const;
  size_t open_total() const;

 private:
  friend class ConnectionGuard;
  friend std::optional<ConnectionGuard> admit_address(const std::shared_ptr<AdmissionState>&, const IpAddress&,
                                                      std::string_view);
  friend void release_connection(ConnectionGuard&);

  // Three independent locks. The only nesting is allowed_ then refused_, during a refusal.
  mutable std::mutex allowed_mutex_;
  std::optional<std::vector<IpAddress>> allowed_;
  mutable std::mutex open_mutex_;
  std::unordered_map<IpAddress, size_t, IpAddressHasher> open_;
  size_t open_total_ = 0;
  mutable std::mutex refused_mutex_;
  std::unordered_set<IpAddress, IpAddressHasher> refused_;
};

// One admitted connection's slot; given back exactly once, by release_connection or when the
// guard goes away. Move-only.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept : state_(std::move(other.state_)), ip_(other.ip_) {}
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept {
    if (this != &other) {
      release_connection(*this);
      state_ = std::move(other.state_);
      ip_ = other.ip_;
    }
    return *this;
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ~ConnectionGuard() { release_connection(*this); }

  const IpAddress& ip() const { return ip_; }

 private:
  friend std::optional<ConnectionGuard> admit_address(const std::shared_ptr<AdmissionState>&, const IpAddress&,
                                                      std::string_view);
  friend void release_connection(ConnectionGuard&);
  ConnectionGuard(std::shared_ptr<AdmissionState> state, const IpAddress& ip) : state_(std::move(state)), ip_(ip) {}

  std::shared_ptr<AdmissionState> state_;
  IpAddress ip_;
};

// Admits an accepted connection by its remote address (IPv4-mapped taken as IPv4), or refuses it
// (the caller closes it). kind names the port in the one-time refusal line "refused a {kind}
// connection from {ip}: not a voter address or an allowed one" ("voter" or "RPC"). A connection
// whose remote address cannot be read is refused silently.
std::optional<ConnectionGuard> admit_peer(const std::shared_ptr<AdmissionState>& state, const TcpStream& connection,
                                          std::string_view kind);
// The same decision for an address.
std::optional<ConnectionGuard> admit_address(const std::shared_ptr<AdmissionState>& state, const IpAddress& ip,
                                             std::string_view kind);
// Gives the slot back; a second call on the same guard does nothing.
void release_connection(ConnectionGuard& guard);

}  // namespace pb
