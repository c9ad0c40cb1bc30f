#pragma once
// The text form of a certificate as the ledger stores it with a block (the `certificate` column of
// agreement_blocks) and serves it: the compact JSON object
//   {"finals":[[voter,"sig"],...],"iteration":N,"votes":[[voter,"sig"],...]}
// with its keys sorted, entries in the certificate's order and signatures as 128 lower-case hex
// digits.
//
// The readers check the shape of the text only: neither the order of the entries nor repeated
// voters, and no signature. A caller that needs a proven block checks the certificate against the
// committee (certificate_proves).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agreement/certificate.hpp"
#include "common/json_reader.hpp"

namespace pb {

// [[voter,"signature hex"],...] in the given order. Cannot fail.
std::string certificate_signatures_json(std::span<const CertificateEntry> entries);

// The whole certificate object. Cannot fail.
std::string certificate_json(const Certificate& certificate);

// One entry: an array of at least two elements, a voter id written as a non-negative integer of at
// most 65535 (no sign, fraction or exponent), then a string of hex digits of either case that
// decodes to exactly 64 bytes; further elements are ignored. Nothing for anything else.
std::optional<CertificateEntry> parse_certificate_signature(const JsonValue& element);

// The list under `key` ("votes" or "finals") of an object: nothing when the value is not an object,
// the key is missing, its value is not an array, or any element fails parse_certificate_signature.
std::optional<std::vector<CertificateEntry>> read_certificate_signatures(const JsonValue& value, std::string_view key);

// A certificate rebuilt from stored text: the text must parse as JSON, "iteration" must be a
// non-negative integer that fits 64 bits, and "votes" and "finals" must read as above. Nothing
// otherwise.
std::optional<Certificate> read_certificate_json(std::string_view text);

}  // namespace pb
