#include "voter/admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/console.hpp"

namespace pb {

size_t IpAddressHasher::operator()(const IpAddress& ip) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, ip.bytes.data(), 8);
  std::memcpy(&b, ip.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b ^ (ip.v6 ? 1 : 0));
}

AdmissionState::AdmissionState(std::optional<std::vector<IpAddress>> allowed) : allowed_(std::move(allowed)) {}

void AdmissionState::allow(std::span<const IpAddress> more) {
  std::lock_guard lock(allowed_mutex_);
  if (!allowed_) return;
  for (const auto& ip : more) allowed_->push_back(ip.unmapped());
}

size_t AdmissionState::open_from(const IpAddress& ip) const {
  std::lock_guard lock(open_mutex_);
  auto it = open_.find(ip.unmapped());
  return it == open_.end() ? 0 : it->second;
}

size_t AdmissionState::open_total() const {
  std::lock_guard lock(open_mutex_);
  return open_total_;
}

std::optional<ConnectionGuard> admit_address(const std::shared_ptr<AdmissionState>& state, const IpAddress& address,
                                             std::string_view kind) {
  IpAddress ip = address.unmapped();
  {
    std::lock_guard allowed_lock(state->allowed_mutex_);
    const auto& list = state->allowed_;
    if (list && !ip.is_loopback() && std::find(list->begin(), list->end(), ip) == list->end()) {
      std::lock_guard refused_lock(state->refused_mutex_);
      // Remembered addresses are bounded, so a scan of many sources cannot grow memory or flood
      // the log; past the bound refusals are silent.
      if (state->refused_.size() < kMaxRefusedReported && state->refused_.insert(ip).second)
        print_error_line(
            fmt::format("refused a {} connection from {}: not a voter address or an allowed one", kind, format_ip(ip)));
      return std::nullopt;
    }
  }
  std::lock_guard open_lock(state->open_mutex_);
  auto it = state->open_.find(ip);
  size_t from_ip = it == state->open_.end() ? 0 : it->second;
  if (state->open_total_ >= kMaxConnectionsPerPort || from_ip >= kMaxConnectionsPerAddress) return std::nullopt;
  ++state->open_[ip];
  ++state->open_total_;
  return ConnectionGuard(state, ip);
}

std::optional<ConnectionGuard> admit_peer(const std::shared_ptr<AdmissionState>& state, const TcpStream& connection,
                                          std::string_view kind) {
  auto peer = connection.peer_address();
  if (!peer || !peer->is_ip()) return std::nullopt;
  return admit_address(state, peer->ip(), kind);
}

void release_connection(ConnectionGuard& guard) {
  if (!guard.state_) return;
  auto& s = *guard.state_;
  {
    std::lock_guard lock(s.open_mutex_);
    auto it = s.open_.find(guard.ip_);
    if (it != s.open_.end()) {
      --s.open_total_;
      if (--it->second == 0) s.open_.erase(it);
    }
  }
  guard.state_.reset();
}

}  // namespace pb
