#include "voter/testing/loopback_committee.hpp"

#include <fmt/format.h>

#include <fstream>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "platform/console.hpp"
#include "voter/frames.hpp"
#include "voter/run_loop.hpp"

namespace pb::testing {
namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) voter_fatal("cannot write " + path);
}

}  // namespace

LoopbackCommittee::LoopbackCommittee(const std::string& dir, std::vector<EngineHost*> hosts, CommitteeOptions options) {
  const size_t n = hosts.size();
  std::vector<TcpListener> listeners;
  std::string peers;
  for (size_t i = 0; i < n; ++i) {
    auto listener = TcpListener::bind(SocketAddress(*parse_ip_address("127.0.0.1"), 0));
    if (!listener) voter_fatal("binding a loopback port: " + listener.error().text());
    addresses_.push_back(*listener->local_address());
    listeners.push_back(std::move(*listener));
    Seed32 seed = blake3(as_bytes(fmt::format("loopback voter {}", i)));
    write_text(fmt::format("{}/key{}", dir, i), to_hex(seed));
    peers += fmt::format("{} {} {}\n", i, addresses_.back().text(), to_hex(SigningKey::from_seed(seed).public_key()));
    secure_wipe(seed.data(), seed.size());
  }
  write_text(dir + "/peers", peers);
  chain_id_ = sha256(peers);
  clients_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    VoterConfig config;
    config.peers_path = dir + "/peers";
    config.key_path = fmt::format("{}/key{}", dir, i);
    config.state_path = fmt::format("{}/state{}", dir, i);
    config.timeout_ms = options.timeout_ms;
    config.idle_ms = options.idle_ms;
    config.gather_ms = options.gather_ms;
    config.chain_id = chain_id_;
    config.own_id = static_cast<uint16_t>(i);
    StartOptions start;
    start.listener = std::move(listeners[i]);
    voters_.push_back(start_voter(config, *hosts[i], std::move(start)));
  }
}

LoopbackCommittee::~LoopbackCommittee() { stop(); }

void LoopbackCommittee::run() {
  for (auto& v : voters_) {
    threads_.emplace_back([this, voter = v.get()] {
      while (!stopping_.load(std::memory_order_relaxed)) voter_pass(*voter);
    });
  }
}

void LoopbackCommittee::stop() {
  stopping_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void LoopbackCommittee::submit(size_t v, const std::vector<Bytes>& txs) {
  TcpStream& client = clients_[v];
  if (!client.is_open()) {
    auto stream = TcpStream::connect(addresses_[v], std::chrono::seconds(5));
    if (!stream) voter_fatal("connecting to a test voter: " + stream.error().text());
    client = std::move(*stream);
    (void)client.set_nodelay(true);
    if (!write_frame(client, *make_hello(chain_id_))) voter_fatal("writing a hello to a test voter");
  }
  for (const auto& tx : txs)
    if (!write_frame(client, *make_frame(FrameType::Transaction, tx)))
      voter_fatal("writing a transaction to a test voter");
}

}  // namespace pb::testing
