#pragma once
// A committee of real voters in one process, for tests and benchmarks: each voter has its own
// files, its own port on 127.0.0.1 (bound before the peers file is written, so no port is
// guessed), its senders, listener and readers, and runs the run loop on a thread of its own with
// the host the caller gives it. Transactions come in over loopback connections, as a relay would
// send them (a hello, then transaction frames).

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "voter/host.hpp"
#include "voter/startup.hpp"

namespace pb::testing {

struct CommitteeOptions {
  uint64_t timeout_ms = 1000;
  uint64_t idle_ms = 50;
  uint64_t gather_ms = 0;
};

class LoopbackCommittee {
 public:
  // One voter per host, with ids in host order; files go under dir. Start-up runs here (its
  // notices go to standard error); the loops start with run().
  LoopbackCommittee(const std::string& dir, std::vector<EngineHost*> hosts, CommitteeOptions options = {});
  // Stops the loops (see stop()).
  ~LoopbackCommittee();

  // Starts one run-loop thread per voter.
  void run();
  // Ends the loops after their current pass and joins them; the voters can be inspected after.
  void stop();

  // Sends transactions to voter v over one loopback connection kept open for later calls.
  void submit(size_t v, const std::vector<Bytes>& txs);

  Voter& voter(size_t v) { return *voters_[v]; }
  size_t size() const { return voters_.size(); }
  const Hash32& chain_id() const { return chain_id_; }

 private:
  Hash32 chain_id_{};
  std::vector<std::unique_ptr<Voter>> voters_;
  std::vector<SocketAddress> addresses_;
  std::vector<TcpStream> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pb::testing
