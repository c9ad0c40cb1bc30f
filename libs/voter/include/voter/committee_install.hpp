#pragma once
// Installing the committee of the next rotation period: the engine learns the members' keys, new
// members get a sender and are admitted on the voter port, the committee serves the next period of
// the schedule, and the engine takes a step with the extended schedule. Nothing is ever removed:
// keys, senders and admitted addresses of voters that left the committee stay.

#include <cstdint>

#include "agreement/engine.hpp"
#include "voter/admission.hpp"
#include "voter/host.hpp"
#include "voter/sender_list.hpp"

namespace pb {

// In order:
// - keys: each entry that is a valid Ed25519 point sets keys[voter], padding the table with the
//   voter's own public key up to that id; other entries are skipped silently;
// - senders: the list is padded with empty entries up to each address entry's voter id; a voter
//   other than own_id without a sender gets one (4,096 frames, 64 MiB) for its address, and the address's
//   resolved IPs (IPv4-mapped as IPv4; none when it does not resolve) are admitted; a voter that
//   has a sender keeps it and its old address;
// - committee: committee_from_stakes(stakes) is appended to the schedule, so it serves the period
//   whose index is the number of committees before (calling in period order is the caller's duty);
//   no stake left stops the process with "a committee needs stake";
// - step: one engine_step into a fresh outbox, which is returned for persist_and_send.
Outbox install_committee(const RotatedCommittee& committee, Engine& engine, SenderList& senders,
                         AdmissionState& admission, uint16_t own_id, const Hash32& chain_id);

}  // namespace pb
