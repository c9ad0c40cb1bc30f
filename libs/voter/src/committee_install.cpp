#include "voter/committee_install.hpp"

#include "common/ed25519.hpp"
#include "platform/net.hpp"
#include "voter/sender.hpp"

namespace pb {

Outbox install_committee(const RotatedCommittee& committee, Engine& engine, SenderList& senders,
                         AdmissionState& admission, uint16_t own_id, const Hash32& chain_id) {
  for (const auto& [voter, key] : committee.keys) {
    if (!ed25519_is_point(key)) continue;
    if (engine.keys.size() < size_t(voter) + 1) engine.keys.resize(size_t(voter) + 1, engine.signing_key.public_key());
    engine.keys[voter] = key;
  }

  for (const auto& [voter, address] : committee.addresses) {
    if (senders.queues.size() < size_t(voter) + 1) senders.queues.resize(size_t(voter) + 1);
    if (voter == own_id || senders.queues[voter]) continue;
    std::vector<IpAddress> ips;
    if (auto resolved = resolve_host_port(address))
      for (const auto& a : *resolved) ips.push_back(a.ip().unmapped());
    admission.allow(ips);
    senders.queues[voter] = spawn_peer_queue(address, chain_id);
  }

  engine.schedule.committees.push_back(committee_from_stakes(committee.stakes));
  Outbox outbox;
  engine_step(engine, outbox);
  return outbox;
}

}  // namespace pb
