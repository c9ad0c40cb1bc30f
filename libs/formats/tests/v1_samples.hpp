#pragma once
// Test tools for v1 transactions, shared by the unit tests, the fuzz target's seeds and the
// benchmark: an authorization writer (the ledger never re-encodes authorizations, so the library
// has none), whole signed transactions, and random valid transactions that reach every action and
// authorization kind, every option and the limits.

#include <random>

#include "common/ed25519.hpp"
#include "formats/v1_transaction.hpp"

namespace pb::v1_samples {

inline void write_authorization(Writer& w, const Authorization& auth) {
  w.u8(auth.kind());
  struct Visitor {
    Writer& w;
    void passkey_tail(const Bytes& authenticator, const Bytes& client, const Sig64& sig) const {
      write_bytes_prefixed(w, authenticator);
      write_bytes_prefixed(w, client);
      w.bytes(ByteView(sig));
    }
    void operator()(const Authorization::OwnEd25519& a) const { w.bytes(ByteView(a.key)).bytes(ByteView(a.signature)); }
    void operator()(const Authorization::OwnPasskey& a) const {
      w.bytes(ByteView(a.key));
      passkey_tail(a.authenticator_data, a.client_data_json, a.signature);
    }
    void operator()(const Authorization::RegisteredEd25519& a) const {
      w.bytes(ByteView(a.account)).bytes(ByteView(a.key)).bytes(ByteView(a.signature));
    }
    void operator()(const Authorization::RegisteredPasskey& a) const {
      w.bytes(ByteView(a.account)).bytes(ByteView(a.key));
      passkey_tail(a.authenticator_data, a.client_data_json, a.signature);
    }
  };
  std::visit(Visitor{w}, auth.value);
}

// The whole submitted form: body, signature count, authorizations.
inline Bytes encode_signed(const V1Transaction& tx) {
  Writer w(256);
  write_v1_body(w, tx);
  write_count(w, tx.signatures.size());
  for (const auto& a : tx.signatures) write_authorization(w, a);
  return std::move(w).take();
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// A transaction paying 5 coins from a fresh key's account, signed by that key.
inline V1Transaction one_transfer_transaction() {
  SigningKey key = SigningKey::from_seed(filled<32>(0x42));
  V1Transaction tx;
  tx.network = filled<32>(0x01);
  tx.account = key.public_key();
  tx.sequence = 1;
  tx.expiry = 1'900'000'000;
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 10'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{filled<32>(0x77), 5'000'000'000}});
  Hash32 h = v1_tx_hash(tx);
  tx.signatures.push_back(Authorization{Authorization::OwnEd25519{tx.account, key.sign(ByteView(h))}});
  return tx;
}

// A transaction whose signed form is exactly the 81,920-byte limit: a 65,536-byte Deploy, Calls
// carrying data up to their bound, and one Ed25519 authorization.
inline V1Transaction largest_transaction() {
  V1Transaction tx = one_transfer_transaction();
  tx.actions.clear();
  Bytes code(kMaxDeployCode);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 31);
  tx.actions.push_back(V1Action{V1Action::Deploy{std::move(code)}});
  // A Call costs 35 bytes (tag, program, account count, one-byte length) plus its data, and one
  // more once the data needs a two-byte length.
  while (true) {
    size_t left = kMaxV1TransactionSize - encode_signed(tx).size();
    if (left == 0) break;
    PB_CHECK(left >= 35 && left != 35 + 128, "largest_transaction: cannot fill the remaining bytes");
    size_t n = left >= 36 + kMaxCallData ? kMaxCallData : left > 35 + 128 ? left - 36 : left - 35;
    tx.actions.push_back(V1Action{V1Action::Call{filled<32>(0x99), {}, Bytes(n, 0xab)}});
  }
  return tx;
}

class Generator {
 public:
  // `cap` bounds every byte string and list the generator makes, for callers that want small
  // inputs; bounds at or below it are still reached.
  explicit Generator(uint64_t seed, size_t cap = SIZE_MAX) : rng_(seed), cap_(cap) {}

  uint64_t next() { return rng_(); }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool coin() { return rng_() & 1; }

  // A length in [0, bound]: mostly small, sometimes at or next to the bound or to the one-byte
  // varint edge (127/128), so both the limits and two-byte lengths occur often.
  size_t length(size_t bound) {
    bound = std::min(bound, cap_);
    switch (below(8)) {
      case 0: return bound;
      case 1: return bound > 0 ? bound - 1 : 0;
      case 2: return std::min<size_t>(bound, 127 + below(2));
      default: return below(std::min<size_t>(bound, 40) + 1);
    }
  }

  Bytes bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  template <size_t N>
  std::array<uint8_t, N> array() {
    std::array<uint8_t, N> a;
    for (auto& x : a) x = static_cast<uint8_t>(rng_());
    return a;
  }
  uint64_t u64() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return ~uint64_t{0};
      default: return rng_();
    }
  }
  std::optional<uint64_t> option_u64() { return coin() ? std::optional<uint64_t>(u64()) : std::nullopt; }
  template <size_t N>
  std::optional<std::array<uint8_t, N>> option_array() {
    return coin() ? std::optional<std::array<uint8_t, N>>(array<N>()) : std::nullopt;
  }
  std::vector<Key32> keys(size_t bound) {
    std::vector<Key32> out(length(bound));
    for (auto& k : out) k = array<32>();
    return out;
  }

  Bytes handle() {
    static constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::string_view kRest = "abcdefghijklmnopqrstuvwxyz0123456789_-";
    size_t n = 3 + below(30);
    Bytes h(n);
    h[0] = static_cast<uint8_t>(kFirst[below(kFirst.size())]);
    for (size_t i = 1; i < n; ++i) h[i] = static_cast<uint8_t>(kRest[below(kRest.size())]);
    return h;
  }

  StoredKey stored_key() { return coin() ? StoredKey::ed25519(array<32>()) : StoredKey::passkey(array<33>()); }

  V1Action action(size_t max_deploy) {
    switch (below(10)) {
      case 0: return V1Action{V1Action::Transfer{array<32>(), u64()}};
      case 1: {
        V1Action::Call c;
        c.program = array<32>();
        c.accounts.resize(below(4) == 0 ? length(kMaxCallAccounts) : below(3));
        for (auto& a : c.accounts) a = CallAccount{array<32>(), coin()};
        c.data = bytes(length(kMaxCallData));
        return V1Action{std::move(c)};
      }
      case 2: return V1Action{V1Action::Deploy{bytes(length(max_deploy))}};
      case 3: return V1Action{V1Action::Handle{coin() ? std::optional<Bytes>(handle()) : std::nullopt}};
      case 4: {
        V1Action::AddKey a;
        a.key = stored_key();
        if (coin()) {
          a.role.value = KeyRole::Full{};
        } else {
          a.role.value = SpendingLimits{u64(), u64(), keys(kMaxSpendingRecipients), option_u64()};
        }
        return V1Action{std::move(a)};
      }
      case 5: return V1Action{V1Action::RemoveKey{stored_key()}};
      case 6:
        return V1Action{
            V1Action::SetRecovery{keys(kMaxGuardians), static_cast<uint8_t>(next()), static_cast<uint32_t>(next())}};
      case 7: return V1Action{V1Action::ApproveRecovery{array<32>(), stored_key()}};
      case 8: return V1Action{V1Action::CancelRecovery{}};
      default: return V1Action{V1Action::FinishRecovery{array<32>()}};
    }
  }

  Authorization authorization() {
    switch (below(4)) {
      case 0: return Authorization{Authorization::OwnEd25519{array<32>(), array<64>()}};
      case 1:
        return Authorization{Authorization::OwnPasskey{array<33>(), bytes(length(kMaxAuthenticatorData)),
                                                       bytes(length(kMaxClientDataJson)), array<64>()}};
      case 2: return Authorization{Authorization::RegisteredEd25519{array<32>(), array<32>(), array<64>()}};
      default:
        return Authorization{Authorization::RegisteredPasskey{array<32>(), array<33>(),
                                                              bytes(length(kMaxAuthenticatorData)),
                                                              bytes(length(kMaxClientDataJson)), array<64>()}};
    }
  }

  // A random transaction that decodes: every field, option, action and authorization kind, with
  // sizes that often sit on their bounds. `max_deploy` caps Deploy code so callers can keep
  // inputs small.
  V1Transaction transaction(size_t max_deploy = 512) {
    while (true) {
      V1Transaction tx;
      tx.network = array<32>();
      tx.account = array<32>();
      tx.lane = static_cast<uint16_t>(below(kMaxV1Lane + 1));
      tx.sequence = u64();
      tx.expiry = option_u64();
      tx.sponsor = option_array<32>();
      tx.max_fee = u64();
      tx.compute_price = u64();
      tx.compute_limit = static_cast<uint32_t>(next());
      tx.reference = option_array<32>();
      size_t n = below(6) == 0 ? 1 + below(kMaxV1Actions) : 1 + below(3);
      for (size_t i = 0; i < n; ++i) tx.actions.push_back(action(max_deploy));
      size_t sigs = below(kMaxV1Authorizations + 1);
      for (size_t i = 0; i < sigs; ++i) tx.signatures.push_back(authorization());
      if (encode_signed(tx).size() <= kMaxV1TransactionSize) return tx;
    }
  }

 private:
  std::mt19937_64 rng_;
  size_t cap_;
};

}  // namespace pb::v1_samples
