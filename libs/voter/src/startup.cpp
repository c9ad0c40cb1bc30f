#include "voter/startup.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "platform/console.hpp"
#include "voter/delivery.hpp"
#include "voter/peers.hpp"
#include "voter/reader.hpp"
#include "voter/sender.hpp"
#include "voter/state_files.hpp"

namespace pb {
namespace {

// The listen backlog of the voter port.
constexpr int kVoterBacklog = 128;

TcpListener bind_voter_port(const std::string& address) {
  std::string error = "could not resolve to any addresses";
  auto resolved = resolve_host_port(address);
  if (!resolved) error = resolved.error().text();
  if (resolved) {
    for (const auto& at : *resolved) {
      auto listener = TcpListener::bind(at, kVoterBacklog);
      if (listener) return std::move(*listener);
      error = listener.error().text();
    }
  }
  voter_fatal(fmt::format("listening on {}: {}", address, error));
}

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    voter_fatal(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

}  // namespace

uint64_t VoterClock::now_ms() const {
  auto d = std::chrono::steady_clock::now() - start_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t VoterClock::wall_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

void persist_and_send(Voter& voter, Outbox& outbox) {
  persist_and_send(voter.signed_state, voter.senders, outbox, voter.delivery, voter.mempool, &voter.engine);
}

std::unique_ptr<Voter> new_voter(const VoterConfig& config, EngineHost& host, KeyTable peer_keys, SigningKey key,
                                 CommitteeSchedule schedule, const std::optional<RotationParams>& rotation,
                                 uint64_t mark) {
  auto voter =
      std::make_unique<Voter>(config, host, engine_new(std::move(schedule), peer_keys, std::move(key), config.own_id));
  DeliveryState& d = voter->delivery;
  for (size_t i = 0; i < peer_keys.size(); ++i) d.checkpoint_keys[static_cast<uint16_t>(i)].push_back(peer_keys[i]);
  d.request_cursor = config.own_id;
  if (rotation) d.rotation_period = rotation->period_length;
  voter->signed_state.own_id = config.own_id;
  voter->signed_state.mark_path = config.state_path;
  voter->signed_state.signed_through = mark;
  return voter;
}

std::unique_ptr<Voter> start_voter(const VoterConfig& config, EngineHost& host, StartOptions options) {
  if (config.idle_ms >= config.timeout_ms) voter_fatal("the idle wait must be shorter than the timeout");
  std::vector<PeerEntry> peers = read_peers_file(config.peers_path);
  const size_t n = peers.size();
  if (config.own_id >= n) voter_fatal("id is not in the peers file");
  auto key = load_key_file(config.key_path);
  if (!key) voter_fatal(key.error().text());
  KeyTable keys;
  for (const auto& peer : peers) keys.push_back(peer.public_key);
  if (key->public_key() != peers[config.own_id].public_key)
    voter_fatal("the key file does not match this voter's public key in the peers file");
  const uint64_t mark = read_signed_through(config.state_path);

  const std::optional<RotationParams> rotation = host.rotation_params();
  auto schedule = initial_schedule(n, config, rotation);
  if (!schedule) voter_fatal(schedule.error().text());

  auto [events, inbound] = make_channel<InboundEvent>(kInboundChannelCapacity);
  std::vector<IpAddress> allowed = voter_addresses(peers);
  allowed.insert(allowed.end(), config.extra_allowed.begin(), config.extra_allowed.end());
  auto admission = std::make_shared<AdmissionState>(std::move(allowed));

  TcpListener listener =
      options.listener ? std::move(*options.listener) : bind_voter_port(peers[config.own_id].address);
  auto wrong_chain = std::make_shared<std::atomic<bool>>(false);
  auto inbound_bytes = std::make_shared<InboundBytes>();
  spawn_detached([listener = std::move(listener), events = std::move(events), admission, wrong_chain,
                  chain = config.chain_id, inbound_bytes, prepare = host.tx_preparer()]() mutable {
    preparing_listener_loop(std::move(listener), std::move(events), admission, wrong_chain, chain, inbound_bytes,
                            std::move(prepare));
  });

  SenderList senders;
  senders.queues.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (i == config.own_id) continue;
    senders.queues[i] = spawn_peer_queue(peers[i].address, config.chain_id);
  }

  auto voter = new_voter(config, host, std::move(keys), std::move(*key), std::move(*schedule), rotation, mark);
  if (options.clock) voter->clock = options.clock;
  voter->senders = std::move(senders);
  voter->admission = std::move(admission);
  voter->inbound = std::move(inbound);
  voter->inbound_bytes = std::move(inbound_bytes);

  restore_state(*voter);
  begin_agreement(*voter);
  return voter;
}

void restore_state(Voter& voter) {
  const std::string& state = voter.config.state_path;
  const uint16_t own_id = voter.config.own_id;
  DeliveryState& d = voter.delivery;
  if (auto delivered = read_delivered_mark(state + ".delivered")) {
    d.delivered_height = delivered->height;
    d.delivered_hash = delivered->hash;
    d.delivered_hashes.insert(delivered->hash, delivered->height);
    d.marked_height = delivered->height;
  }
  deliver_stored_blocks(voter);
  if (voter.host.stores_delivered_blocks()) d.mark_writer = std::make_unique<MarkWriter>(state + ".delivered");

  std::vector<Message> log = read_state_log(state + ".log");
  SignedState& signed_state = voter.signed_state;
  uint64_t own_max = 0;
  for (const auto& m : log)
    if (message_signer(m) == own_id) own_max = std::max(own_max, message_iteration(m));
  if (own_max > signed_state.signed_through) {
    signed_state.signed_through = own_max;
    write_number_atomically(signed_state.mark_path, own_max);
  }

  for (const auto& m : log)
    if (const auto* p = std::get_if<Proposal>(&m)) {
      BlockDigests digests = block_digests(p->block);
      store_proposal(d, digests.hash, *p, std::move(digests.tx_ids));
    }

  voter.engine.signed_through = signed_state.signed_through;
  for (const auto& m : log) engine_restore_own(voter.engine, m);
  print_error_line(fmt::format("voter {}: restored {} messages, signed through {}, delivered height {}", own_id,
                               log.size(), signed_state.signed_through, d.delivered_height));

  signed_state.log = open_state_log(state + ".log", log);
  if (voter.host.stores_delivered_blocks())
    signed_state.syncer = std::make_unique<LogSyncer>(signed_state.log, signed_state.mark_path);
}

void begin_agreement(Voter& voter) {
  Engine& e = voter.engine;
  e.wall_ms = voter.clock->wall_ms();
  e.now_ms = voter.clock->now_ms();
  e.started_ms = e.now_ms;
  e.deadline_ms = e.now_ms + e.schedule.timeout_ms;
  Outbox outbox;
  engine_step(e, outbox);
  persist_and_send(voter, outbox);

  if (!voter.delivery.rotation_period) return;
  for (const auto& committee : voter.host.stored_committees()) {
    install_rotated_committee(voter, committee);
    ++voter.delivery.known_periods;
  }
}

}  // namespace pb
