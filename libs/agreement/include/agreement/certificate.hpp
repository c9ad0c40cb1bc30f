#pragma once
// Certificates: the votes of a quorum for a block's hash and the finals of a quorum for its
// iteration, checkable by anyone who knows the committee schedule and the voters' keys.

#include <cstdint>
#include <span>
#include <vector>

#include "agreement/committee.hpp"
#include "agreement/message.hpp"

namespace pb {

// One signer's entry: exactly the signature of its Vote or Final message.
struct CertificateEntry {
  uint16_t voter = 0;
  Sig64 signature{};
  bool operator==(const CertificateEntry&) const = default;
};

// Names no block: it is checked against the hash of the block it is claimed to prove.
struct Certificate {
  uint64_t iteration = 0;
  std::vector<CertificateEntry> votes;   // over (kind Vote, iteration, block hash)
  std::vector<CertificateEntry> finals;  // over (kind Final, iteration, 32 zero bytes)
  bool operator==(const Certificate&) const = default;
};

// True when the entries alone carry a quorum of the iteration's committee with valid signatures
// over message_digest(chain id, kind, iteration, data). False, without detail, for a voter listed
// twice anywhere, a non-member, a voter without a key, any bad signature, or too little stake. The
// entries need not be sorted. The digest is computed once.
bool check_certificate(const CommitteeSchedule& schedule, const KeyTable& keys, uint64_t iteration, DigestKind kind,
                       const Hash32& data, std::span<const CertificateEntry> entries);

// True when the certificate proves the block with hash `block` final: a bounded schedule covers
// its iteration, its votes are a quorum for `block` and its finals a quorum for the iteration.
// Votes are checked first.
bool certificate_proves(const CommitteeSchedule& schedule, const KeyTable& keys, const Certificate& cert,
                        const Hash32& block);

// The messages behind a certificate, byte for byte what their signers sent: one Vote per vote
// entry (the certificate's iteration, `block`), then one Final per final entry, in list order.
std::vector<Message> certificate_messages(const Certificate& cert, const Hash32& block);

}  // namespace pb
