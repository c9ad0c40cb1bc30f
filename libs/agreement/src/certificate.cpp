/*
 * Checks that a certificate's votes and finals each carry a quorum of valid committee signatures,
 * and turns a certificate back into single messages. Proving a block runs the same entry check
 * twice for one iteration, first over the votes and then over the finals.
 */
#include "agreement/certificate.hpp"

#include <algorithm>

namespace pb {

bool check_certificate(const CommitteeSchedule& schedule, const KeyTable& keys, uint64_t iteration, DigestKind kind,
                       const Hash32& data, std::span<const CertificateEntry> entries) {
  const Hash32 digest = message_digest(schedule.chain_id, kind, iteration, data);

  // Sorting the 2-byte ids, not the 66-byte entries, finds repeats anywhere in the list.
  std::vector<uint16_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.voter);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;

  // The binary search below relies on the committee's ids being in ascending order.
  const Committee& committee = committee_for_iteration(schedule, iteration);
  for (const auto& e : entries) {
    if (!std::binary_search(committee.ids.begin(), committee.ids.end(), e.voter)) return false;
    if (!verify_voter_signature(keys, e.voter, digest, e.signature)) return false;
  }
  // The ids are distinct and verified members by now, so no voter counts twice towards the quorum.
  return has_quorum(committee, ids);
}

bool certificate_proves(const CommitteeSchedule& schedule, const KeyTable& keys, const Certificate& cert,
                        const Hash32& block) {
  // This must come first, because the entry check looks up the iteration's committee.
  if (!schedule_covers(schedule, cert.iteration)) return false;
  if (!check_certificate(schedule, keys, cert.iteration, DigestKind::Vote, block, cert.votes)) return false;
  // Finals sign no block, hence the zero hash; the shared iteration ties them to the votes.
  return check_certificate(schedule, keys, cert.iteration, DigestKind::Final, kZeroHash, cert.finals);
}

std::vector<Message> certificate_messages(const Certificate& cert, const Hash32& block) {
  std::vector<Message> out;
  out.reserve(cert.votes.size() + cert.finals.size());
  for (const auto& e : cert.votes) out.emplace_back(Vote{e.voter, cert.iteration, block, e.signature});
  for (const auto& e : cert.finals) out.emplace_back(Final{e.voter, cert.iteration, e.signature});
  return out;
}

}  // namespace pb
