#include "ledgerd/storage/requests.hpp"

#include <algorithm>
#include <limits>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/chunk_proof.hpp"
#include "formats/derived_ids.hpp"
#include "formats/storage_envelope.hpp"
#include "formats/storage_record.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/storage/leases.hpp"

namespace pb {

namespace {

using namespace storage_envelope;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSecondsPerDay = 86'400;

std::optional<Bytes> hex_bytes(std::string_view text) { return from_hex(text); }

bool terms_valid(const Lease& t, const Key32& signer, uint64_t time) {
  return time != 0 && t.first > time && t.provider != signer && t.period >= MIN_LEASE_PERIOD &&
         t.period <= MAX_LEASE_PERIOD && t.rounds >= 1 && t.rounds <= MAX_LEASE_ROUNDS && t.bytes >= 1 &&
         t.bytes <= kMaxLeaseObjectSize && t.deposit != 0;
}

struct CheckedRecord {
  Hash32 link{};
  bool creator = false;
};

// The lease's signed storage record: its epoch ends exactly when the lease does, and it is signed
// by the uploader for this network, linked to `previous`, valid at `check_time`.
std::optional<CheckedRecord> check_record(const Lease& t, const Hash32& network, const Key32& signer,
                                          uint64_t check_time) {
  if (t.epoch_days < 1 || t.epoch_days > MAX_RECORD_EPOCH_DAYS) return std::nullopt;
  uint64_t epoch_end = 0;
  if (__builtin_add_overflow(t.epoch_start, uint64_t{t.epoch_days} * kSecondsPerDay, &epoch_end)) return std::nullopt;
  uint64_t length = 0, lease_end = 0;
  if (__builtin_mul_overflow(uint64_t{t.period}, uint64_t{t.rounds}, &length) ||
      __builtin_add_overflow(t.first, length, &lease_end) || lease_end != epoch_end) {
    return std::nullopt;
  }
  if (t.record.size() > MAX_RECORD_HEX) return std::nullopt;
  const std::optional<Bytes> bytes = hex_bytes(t.record);
  if (!bytes) return std::nullopt;
  const RecordExpectation expect{network, signer, t.previous, t.epoch_start, epoch_end, t.epoch};
  const auto record = check_signed_storage_record(*bytes, expect, check_time);
  if (!record || record->pointer != t.pointer || record->expiry != epoch_end) return std::nullopt;
  return CheckedRecord{blake3(*bytes), record->flag == 1};
}

bool renewal_valid(const Live& old, const Lease& t, const Key32& signer, bool creator, uint64_t time) {
  return creator && old.creator && !old.successor && old.owner == signer && old.provider == t.provider &&
         old.pointer == t.pointer && old.root == t.root && old.bytes == t.bytes && old.record_link == t.previous &&
         old.epoch < std::numeric_limits<uint32_t>::max() && old.epoch + 1 == t.epoch && old.expires == t.first &&
         time < old.expires && t.epoch_start == old.expires;
}

ExecOutcome open_lease(db::Connection& conn, const Hash32& network, const Key32& signer, const Hash32& request_id,
                       const Open& open, uint64_t time, EffectsHasher* hasher) {
  const Lease& t = open.lease;
  if (!terms_valid(t, signer, time)) return reject("invalid storage terms");
  // A renewal is signed ahead of its epoch: its record must hold when the new lease begins.
  const uint64_t check_time = open.renews ? t.first : time;
  const std::optional<CheckedRecord> record = check_record(t, network, signer, check_time);
  if (!record) return reject("invalid signed storage record");

  std::optional<Live> predecessor;
  if (open.renews) {
    predecessor = PB_TRY(load_lease(conn, *open.renews));
    if (!predecessor) return reject("missing creator record");
    if (!renewal_valid(*predecessor, t, signer, record->creator, time)) return reject("invalid creator renewal");
  } else if (t.previous != kZeroHash) {
    return reject("unlinked storage record");
  }
  if (PB_TRY(count_leases(conn)) >= MAX_LEASES) return reject("private storage capacity reached");

  const std::optional<AccountState> owner = PB_TRY(load_account(conn, signer));
  if (!owner) return reject("unknown uploader");
  const std::optional<AccountState> provider = PB_TRY(load_account(conn, t.provider));
  if (!provider) return reject("unknown provider");
  const uint64_t rent = (uint64_t{t.bytes} + 1'023) / 1'024 * t.period;
  const uint64_t held = rent * t.rounds;  // at most 8 × 604,800 × 64
  if (owner->balance < held || provider->balance < t.deposit || owner->nonce != t.owner_nonce ||
      provider->nonce != t.provider_nonce || owner->nonce == kMaxU64 || provider->nonce == kMaxU64) {
    return reject("storage funding or sequence rejected");
  }
  if (!hasher) return {};

  if (predecessor) {
    predecessor->successor = request_id;
    PB_TRY_VOID(store_lease(conn, *open.renews, *predecessor, *hasher));
  }
  PB_TRY_VOID(store_account(conn, signer, owner->balance - held, owner->nonce + 1));
  PB_TRY_VOID(store_account(conn, t.provider, provider->balance - t.deposit, provider->nonce + 1));
  uint64_t expires = 0;
  if (__builtin_add_overflow(t.first, uint64_t{t.period} * t.rounds, &expires)) return fail("invalid expiry");
  Live lease;
  lease.owner = signer;
  lease.provider = t.provider;
  lease.pointer = t.pointer;
  lease.root = t.root;
  lease.bytes = t.bytes;
  lease.expires = expires;
  lease.period = t.period;
  lease.rounds = t.rounds;
  lease.rent = rent;
  lease.held = held;
  lease.deposit = t.deposit;
  lease.due = t.first;
  lease.creator = record->creator;
  lease.epoch = t.epoch;
  lease.record_link = record->link;
  PB_TRY_VOID(store_lease(conn, request_id, lease, *hasher));
  return {};
}

ExecOutcome prove_lease(db::Connection& conn, const Key32& signer, const Proof& proof, uint64_t time,
                        EffectsHasher* hasher) {
  std::optional<Live> lease = PB_TRY(load_lease(conn, proof.deal));
  if (!lease) return reject("unknown or expired storage record");
  if (proof.round >= lease->rounds || lease->provider != signer || proof.round != lease->round || !lease->seed ||
      proof.seed != *lease->seed || lease->proved || time >= lease->due) {
    return reject("inactive, duplicate or stale proof");
  }
  const std::optional<uint64_t> index =
      lease_challenge_chunk(proof.seed, proof.deal, proof.round, signer, lease->bytes);
  if (!index) return fail("bad committed size");
  if (!verify_lease_chunk(hex_bytes(proof.chunk), lease->root, lease->bytes, static_cast<uint32_t>(*index),
                          proof.siblings)) {
    return reject("piece proof failed");
  }
  if (!hasher) return {};
  lease->proved = true;
  PB_TRY_VOID(store_lease(conn, proof.deal, *lease, *hasher));
  return {};
}

ExecOutcome cancel_lease(db::Connection& conn, const Key32& signer, const Cancel& cancel, EffectsHasher* hasher) {
  std::optional<Live> lease = PB_TRY(load_lease(conn, cancel.deal));
  if (!lease) return reject("unknown or expired storage record");
  const std::optional<AccountState> owner = PB_TRY(load_account(conn, signer));
  if (!owner) return reject("unknown uploader");
  if (lease->owner != signer || cancel.nonce != owner->nonce || owner->nonce == kMaxU64)
    return reject("invalid cancellation");
  // The payments below, checked before anything is written or fed to the block's hash: a party
  // that cannot take its share refuses this cancellation alone, as a transfer into a full account
  // is refused.
  const uint64_t earned = lease->proved ? std::min(lease->rent, lease->held) : 0;
  const uint128 to_owner = lease->held - earned;
  const uint128 to_provider = uint128{lease->deposit} + earned;
  const uint64_t provider_balance = PB_TRY(load_account(conn, lease->provider)).value_or(AccountState{}).balance;
  const bool fits = lease->provider == signer
                        ? owner->balance + to_owner + to_provider <= kMaxU64
                        : owner->balance + to_owner <= kMaxU64 && provider_balance + to_provider <= kMaxU64;
  if (!fits) return reject("recipient balance overflow");
  if (!hasher) return {};
  PB_TRY_VOID(store_account(conn, signer, owner->balance, owner->nonce + 1));
  // The provider earned a round it already proved.
  if (lease->proved) PB_TRY_VOID(settle_lease_round(conn, cancel.deal, *lease, *hasher, nullptr));
  PB_TRY_VOID(delete_lease(conn, cancel.deal, *lease, *hasher, nullptr));
  return {};
}

}  // namespace

bool verify_lease_chunk(const std::optional<Bytes>& chunk, const Hash32& root, uint32_t size, uint32_t index,
                        std::span<const Hash32> siblings) {
  if (!chunk) return false;
  return verify_chunk_proof(root, size, index, *chunk, siblings, kMaxLeaseObjectSize);
}

ExecOutcome execute_storage_request(db::Connection& conn, const Hash32& network, ByteView raw, uint64_t time,
                                    EffectsHasher* hasher) {
  return execute_storage_request(conn, network, read_storage_envelope(raw, network), time, hasher);
}

ExecOutcome execute_storage_request(db::Connection& conn, const Hash32& network,
                                    const Result<storage_envelope::Signed>& envelope, uint64_t time,
                                    EffectsHasher* hasher) {
  if (!envelope) return reject("invalid storage signature or encoding");
  const Request& request = envelope->request;
  const Key32& signer = request.signer;
  const Hash32 request_id = blake3(storage_signing_message(request));

  struct Visitor {
    db::Connection& conn;
    const Hash32& network;
    const Key32& signer;
    const Hash32& request_id;
    uint64_t time;
    EffectsHasher* hasher;
    ExecOutcome operator()(const Open& v) const {
      return open_lease(conn, network, signer, request_id, v, time, hasher);
    }
    ExecOutcome operator()(const Proof& v) const { return prove_lease(conn, signer, v, time, hasher); }
    ExecOutcome operator()(const Cancel& v) const { return cancel_lease(conn, signer, v, hasher); }
  };
  return std::visit(Visitor{conn, network, signer, request_id, time, hasher}, request.action);
}

}  // namespace pb
