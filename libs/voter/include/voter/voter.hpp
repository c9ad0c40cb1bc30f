#pragma once
// The state of a running voter, owned by the thread that runs it: the engine, what it signed, its
// senders, the inbound channel, the mempool, the delivery state and the host. Built by start_voter
// (or by a test), then driven pass by pass by the run loop. No lock: other threads reach it only
// through the inbound channel and the senders' queues.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "agreement/engine.hpp"
#include "platform/channel.hpp"
#include "voter/admission.hpp"
#include "voter/config.hpp"
#include "voter/delivery_state.hpp"
#include "voter/events.hpp"
#include "voter/host.hpp"
#include "voter/mempool.hpp"
#include "voter/persist.hpp"
#include "voter/reader.hpp"
#include "voter/sender_list.hpp"

namespace pb {

// The voter's two clocks. now_ms counts whole milliseconds since the voter started (monotonic);
// wall_ms is Unix time in milliseconds (0 before 1970).
class VoterClock {
 public:
  VoterClock() : start_(std::chrono::steady_clock::now()) {}
  virtual ~VoterClock() = default;
  virtual uint64_t now_ms() const;
  virtual uint64_t wall_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

struct Voter {
  Voter(VoterConfig config, EngineHost& host, Engine engine)
      : config(std::move(config)), host(host), engine(std::move(engine)) {}

  VoterConfig config;
  EngineHost& host;
  std::shared_ptr<VoterClock> clock = std::make_shared<VoterClock>();
  Engine engine;

  SignedState signed_state;
  SenderList senders;
  std::shared_ptr<AdmissionState> admission;
  Receiver<InboundEvent> inbound;
  std::shared_ptr<InboundBytes> inbound_bytes;  // the channel's byte count, given back as events are taken

  Mempool mempool;
  DeliveryState delivery;

  // The run loop's own state.
  std::deque<SharedTx> tx_inbox;  // received, not yet screened; kTxInboxLimit and kTxInboxBytes
  size_t tx_inbox_bytes = 0;      // held_tx_bytes of the inbox
  bool mempool_dirty = true;      // the mempool or the claims changed since the last gather
  uint64_t last_gather_ms = 0;
  // How long a pass waits for an event when no transaction is waiting; tests of many passes with
  // a clock of their own set 0.
  std::chrono::milliseconds receive_wait{10};
};

// Hands the outbox to persist_and_send with the voter's pieces.
void persist_and_send(Voter& voter, Outbox& outbox);

}  // namespace pb
