#pragma once
// A ledger in memory for private-storage leases: the full schema, an uploader O (seed 1) and a
// provider P (seed 2) with funds, a block driver (clock, then the lease pass, with a fresh effects
// hash per block), builders of signed storage records and "ZST1" requests, and the money check
// (balances plus what every lease holds add up to the supply).

#include <gtest/gtest.h>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/chunk_proof.hpp"
#include "formats/derived_ids.hpp"
#include "formats/storage_envelope.hpp"
#include "formats/storage_record.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/storage/requests.hpp"
#include "ledgerd/v1/outcome.hpp"
#include "v1_samples.hpp"

namespace pb::testing {

using v1_samples::filled;
namespace se = storage_envelope;

inline const Hash32 kLeaseNetwork = filled<32>(0x01);
inline constexpr uint64_t kNow = 1'700'000'000;

inline std::string outcome_of(const ExecOutcome& r) {
  if (!r) return "internal: " + r.error().text();
  if (!*r) return r->error().message;
  return "";
}

// Bytes of an object, and its tree.
inline Bytes lease_object(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 5 + 3) % 251);
  return b;
}

struct LeaseLedger {
  db::Connection c;
  SigningKey owner = SigningKey::from_seed(filled<32>(1));
  SigningKey provider = SigningKey::from_seed(filled<32>(2));
  EffectsHasher hasher;
  uint64_t time = 0;
  uint64_t height = 0;
  uint128 supply = 0;
  uint128 burned = 0;  // by the lease pass, for payments an account could not take

  // In memory, or in a file at `path`.
  static db::Connection open(const std::string& path) {
    auto c = path.empty() ? db::Connection::open_memory() : db::Connection::open(path, db::OpenMode::ReadWrite);
    PB_CHECK(c.has_value(), "in-memory database");
    PB_CHECK(create_ledger_schema(*c).has_value(), "schema");
    return std::move(*c);
  }
  explicit LeaseLedger(const std::string& path = {}) : c(open(path)) {
    fund(owner.public_key(), 1'000'000'000);
    fund(provider.public_key(), 1'000'000'000);
  }

  void fund(const Key32& id, uint64_t amount) {
    const auto a = load_account(c, id).value().value_or(AccountState{});
    PB_CHECK(store_account(c, id, a.balance + amount, a.nonce).has_value(), "fund");
    supply += amount;
  }
  // Sets a balance (the nonce kept), the supply following it.
  void set_balance(const Key32& id, uint64_t value) {
    const AccountState a = account(id);
    PB_CHECK(store_account(c, id, value, a.nonce).has_value(), "set balance");
    supply = supply - a.balance + value;
  }
  AccountState account(const Key32& id) { return load_account(c, id).value().value_or(AccountState{}); }
  uint64_t balance(const Key32& id) { return account(id).balance; }

  static Hash32 block_hash(uint64_t h) { return derive_key("lease test block", ByteView(be64_bytes(h))); }

  // A block at `t`: the clock, then the lease pass, into a fresh effects hash.
  void block(uint64_t t) {
    time = t;
    ++height;
    hasher = EffectsHasher();
    auto r = set_storage_clock(c, t);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    SupplyTotals totals{supply, burned};
    r = run_lease_pass(c, t, height, block_hash(height), hasher, totals);
    PB_CHECK(r.has_value(), r ? "" : r.error().text().c_str());
    supply = totals.supply;
    burned = totals.burned;
  }

  // Balances and every lease's held rent and deposit: the coins that exist.
  uint128 coins() {
    uint128 sum = 0;
    auto st = c.prepare("SELECT balance FROM accounts").value();
    while (st.step().value()) sum += parse_base_units(st.column_text(0).value()).value();
    auto leases = c.prepare("SELECT data FROM storage_leases").value();
    while (leases.step().value()) {
      const Live l = parse_lease_text(leases.column_text(0).value()).value();
      sum += l.held;
      sum += l.deposit;
    }
    return sum;
  }

  // The hex of a signed storage record of `signer`.
  std::string record_hex(const SigningKey& signer, const Hash32& pointer, uint32_t epoch, uint64_t expiry, bool creator,
                         const Hash32& previous, const Hash32& network = kLeaseNetwork) {
    const StorageRecord r{
        network, signer.public_key(), pointer, epoch, expiry, creator ? uint8_t{1} : uint8_t{0}, std::nullopt,
        previous};
    const Bytes inner = encode_storage_record(r).value();
    return to_hex(assemble_signed_storage_record(inner, signer.sign(storage_record_signing_message(inner))));
  }

  // Valid terms of a lease starting 10 seconds from `time`: an object of `bytes` bytes (root of
  // lease_object), `period` × `rounds`, a one-day record epoch ending with the lease and begun
  // already, the current nonces, and a creator record of epoch 7.
  se::Lease terms(uint32_t bytes = 1'025, uint32_t period = 60, uint16_t rounds = 4, uint64_t deposit = 1'000) {
    se::Lease t;
    t.provider = provider.public_key();
    t.provider_nonce = account(provider.public_key()).nonce;
    t.owner_nonce = account(owner.public_key()).nonce;
    t.pointer = filled<32>(0x70);
    t.root = ChunkTree::build(lease_object(bytes)).value().root();
    t.bytes = bytes;
    t.first = time + 10;
    t.period = period;
    t.rounds = rounds;
    t.deposit = deposit;
    t.epoch = 7;
    t.epoch_days = 1;
    t.epoch_start = t.first + uint64_t{period} * rounds - 86'400;
    sign_record(t, true);
    return t;
  }
  void sign_record(se::Lease& t, bool creator, const SigningKey* signer = nullptr) {
    t.record = record_hex(signer ? *signer : owner, t.pointer, t.epoch, t.epoch_start + t.epoch_days * 86'400ull,
                          creator, t.previous);
  }

  Bytes envelope(const se::Request& request, const SigningKey& signer, const SigningKey* consent) {
    const Bytes msg = storage_signing_message(request);
    se::Signed s{request, to_hex(signer.sign(msg)), std::nullopt};
    if (consent) s.consent = to_hex(consent->sign(msg));
    return write_storage_envelope(s);
  }
  Bytes open_request(const se::Lease& t, std::optional<Hash32> renews = std::nullopt) {
    const SigningKey& consent = t.provider == owner.public_key() ? owner : provider;
    return envelope(se::Request{kLeaseNetwork, owner.public_key(), se::Open{t, renews}}, owner, &consent);
  }
  static Hash32 request_id(const Bytes& raw) {
    return blake3(storage_signing_message(read_storage_envelope(raw, kLeaseNetwork).value().request));
  }
  Bytes proof_request(const Hash32& lease, uint16_t round, const Hash32& seed, const std::string& chunk,
                      const std::vector<Hash32>& siblings, const SigningKey* signer = nullptr) {
    const SigningKey& k = signer ? *signer : provider;
    return envelope(se::Request{kLeaseNetwork, k.public_key(), se::Proof{lease, round, seed, chunk, siblings}}, k,
                    nullptr);
  }
  // The honest proof of the lease's current round, by its provider.
  Bytes honest_proof(const Hash32& id) {
    const Live l = load_lease(c, id).value().value();
    const Bytes obj = lease_object(l.bytes);
    const uint32_t index =
        static_cast<uint32_t>(*lease_challenge_chunk(*l.seed, id, l.round, provider.public_key(), l.bytes));
    const size_t off = size_t{index} * 256;
    const Bytes chunk(obj.begin() + off, obj.begin() + std::min(obj.size(), off + 256));
    return proof_request(id, l.round, *l.seed, to_hex(chunk), ChunkTree::build(obj).value().proof(index));
  }
  Bytes cancel_request(const Hash32& lease, uint64_t nonce, const SigningKey* signer = nullptr) {
    const SigningKey& k = signer ? *signer : owner;
    return envelope(se::Request{kLeaseNetwork, k.public_key(), se::Cancel{lease, nonce}}, k, nullptr);
  }

  std::string submit(const Bytes& raw) {
    return outcome_of(execute_storage_request(c, kLeaseNetwork, raw, time, &hasher));
  }
  std::string dry_run(const Bytes& raw) {
    return outcome_of(execute_storage_request(c, kLeaseNetwork, raw, time, nullptr));
  }

  // Opens a lease with the given terms and returns its id; the request must pass.
  Hash32 open_lease(const se::Lease& t) {
    const Bytes raw = open_request(t);
    EXPECT_EQ(submit(raw), "");
    return request_id(raw);
  }

  // Record S of the lease as now stored.
  Bytes s_record(const Hash32& id) {
    Writer w;
    w.u8('S').bytes(ByteView(id)).bytes(ByteView(blake3(as_bytes(lease_text(load_lease(c, id).value().value())))));
    return std::move(w).take();
  }
};

inline Bytes r_record(const Hash32& id, uint16_t round, bool proved, uint64_t slashed) {
  Writer w;
  w.u8('R').bytes(ByteView(id)).be16(round).u8(proved ? 1 : 0).be64(slashed);
  return std::move(w).take();
}
inline Bytes x_record(const Hash32& id, uint64_t held, uint64_t deposit) {
  Writer w;
  w.u8('X').bytes(ByteView(id)).be64(held).be64(deposit);
  return std::move(w).take();
}
inline Hash32 effects_of(const std::vector<Bytes>& records) {
  EffectsHasher h;
  for (const Bytes& r : records) h.feed(r);
  return h.finalize();
}

}  // namespace pb::testing
