#pragma once
// A bank on a database file (so that its read-only connection sees what blocks commit), with a
// chain of applied blocks, and the signed transactions of each kind the admission and screening
// tests submit.

#include <memory>
#include <string>

#include "chain_helpers.hpp"
#include "formats/program_call.hpp"
#include "ledgerd/admission/admission.hpp"
#include "ledgerd/admission/tx_format_check.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb::testing {

struct AdmissionLedger {
  TempDir dir;
  Chain chain;

  explicit AdmissionLedger(const BankOptions& o = {}) : chain(open_bank(dir.file("state.sqlite3"), o)) {}
  Bank& bank() { return *chain.bank; }
};

// "Accepted", the rejection text, or "failed: " and the error.
inline std::string outcome_text(const CheckOutcome& o) {
  if (o.is_accepted()) return "Accepted";
  if (const std::string* text = o.rejection()) return *text;
  return "failed: " + o.failure()->text();
}

inline Bytes zpc1(const SigningKey& key, ProgramCallBody body, uint64_t sequence, uint64_t fee,
                  const Hash32& network = kBankNetwork) {
  ProgramCallTx tx;
  tx.body = std::move(body);
  tx.signer = key.public_key();
  tx.sequence = sequence;
  tx.fee = fee;
  tx.compute_limit = 10'000;
  auto bytes = encode_program_call(tx, network, key);
  PB_CHECK(bytes.has_value(), "encode program call");
  return std::move(*bytes);
}

inline ProgramCallBody call_body() { return ProgramCall{seed_key(0x44), {}, Bytes{1, 2, 3}}; }

// The same bytes with the last byte (inside the last signature) changed.
inline Bytes with_bad_signature(Bytes tx) {
  tx.back() ^= 0x01;
  return tx;
}

}  // namespace pb::testing
