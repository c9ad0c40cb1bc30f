#include "ledgerd/v1/signatures.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "formats/derived_ids.hpp"

namespace pb {

bool VerifiedTxCache::contains(const Hash32& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

void VerifiedTxCache::insert(const Hash32& key) {
  std::lock_guard lock(mu_);
  // Emptying the whole set at the bound keeps the rule simple and identical on every voter-facing
  // path; the cost is one re-verification of each transaction still in flight.
  if (keys_.size() >= limit_) keys_.clear();
  keys_.try_emplace(key);
}

size_t VerifiedTxCache::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void VerifiedTxCache::clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

VerifiedTxCache& verified_tx_cache() {
  static VerifiedTxCache cache;
  return cache;
}

namespace {

// The order n of the P-256 group and (n - 1) / 2, big-endian.
constexpr std::array<uint8_t, 32> kP256Order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::array<uint8_t, 32> kP256HalfOrder = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                                                    0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// Big-endian comparison of two 32-byte integers.
int compare_be(ByteView a, ByteView b) { return std::memcmp(a.data(), b.data(), 32); }

bool is_zero(ByteView a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; });
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Passkey keys are chosen by whoever submits a transaction, so the table's bucket choice is keyed
// with a secret of the process (SipHash), or a submitter could pile keys into one bucket.
struct P256KeyHasher {
  size_t operator()(const P256Key& key) const noexcept {
    static const std::array<uint8_t, crypto_shorthash_KEYBYTES> secret = [] {
      PB_CHECK(sodium_init() >= 0, "libsodium failed to initialise");
      std::array<uint8_t, crypto_shorthash_KEYBYTES> k;
      crypto_shorthash_keygen(k.data());
      return k;
    }();
    uint64_t out;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&out), key.data(), key.size(), secret.data());
    return static_cast<size_t>(out);
  }
};

class P256KeyCache {
 public:
  PkeyPtr find(const P256Key& key) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : it->second;
  }
  void insert(const P256Key& key, PkeyPtr pkey) {
    std::lock_guard lock(mu_);
    if (keys_.size() >= P256_KEY_CACHE_LIMIT) keys_.clear();
    keys_.insert_or_assign(key, std::move(pkey));
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return keys_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<P256Key, PkeyPtr, P256KeyHasher> keys_;
};

P256KeyCache& p256_key_cache() {
  static P256KeyCache cache;
  return cache;
}

// A SEC1 compressed point (0x02 or 0x03, then x) on P-256 as an OpenSSL public key; null when the
// bytes are not such a point (x not below the field prime, or no y for it).
PkeyPtr decode_p256_key(const P256Key& key) {
  if (key[0] != 0x02 && key[0] != 0x03) return nullptr;
  if (PkeyPtr cached = p256_key_cache().find(key)) return cached;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  P256Key bytes = key;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) return nullptr;
  PkeyPtr pkey(raw, PkeyFree{});
  p256_key_cache().insert(key, pkey);
  return pkey;
}

// DER of one INTEGER from 32 big-endian bytes (non-zero): minimal length, a zero byte in front
// when the top bit is set.
void der_integer(Bytes& out, ByteView v) {
  size_t i = 0;
  while (i < v.size() - 1 && v[i] == 0) ++i;
  const bool pad = v[i] & 0x80;
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(v.size() - i + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

bool ecdsa_p256_verify(EVP_PKEY* pkey, const Hash32& digest, const Sig64& signature) {
  Bytes body;
  body.reserve(70);
  der_integer(body, ByteView(signature).first(32));
  der_integer(body, ByteView(signature).last(32));
  Bytes der;
  der.reserve(72);
  der.push_back(0x30);
  der.push_back(static_cast<uint8_t>(body.size()));
  der.insert(der.end(), body.begin(), body.end());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

bool client_data_matches(ByteView client_data_json, std::string_view tx_id) {
  // Our own reader: it bounds the depth, refuses a leading byte-order mark and invalid UTF-8, and
  // keeps repeated members so that the last one counts.
  auto doc = read_json(as_chars(client_data_json), JsonReadOptions{.max_depth = 128});
  if (!doc || !doc->is_object()) return false;
  const JsonValue* type = doc->find("type");
  if (type == nullptr || !type->is_string() || type->text != "webauthn.get") return false;
  const JsonValue* challenge = doc->find("challenge");
  return challenge != nullptr && challenge->is_string() && challenge->text == tx_id;
}

}  // namespace

size_t p256_key_cache_size() { return p256_key_cache().size(); }

bool verify_passkey_assertion(const P256Key& key, ByteView authenticator_data, ByteView client_data_json,
                              const Sig64& signature, std::string_view tx_id) {
  constexpr uint8_t kUserPresent = 0x01;
  constexpr uint8_t kUserVerified = 0x04;
  if (authenticator_data.size() < 37) return false;
  const uint8_t flags = authenticator_data[32];
  if ((flags & kUserPresent) == 0 || (flags & kUserVerified) == 0) return false;
  if (!client_data_matches(client_data_json, tx_id)) return false;
  PkeyPtr pkey = decode_p256_key(key);
  if (!pkey) return false;
  const ByteView r = ByteView(signature).first(32);
  const ByteView s = ByteView(signature).last(32);
  if (is_zero(r) || is_zero(s)) return false;
  if (compare_be(r, kP256Order) >= 0 || compare_be(s, kP256Order) >= 0) return false;
  // OpenSSL accepts both s and n - s; only the lower half is a valid signature here, so that a
  // signature cannot be altered into a second valid form of the same transaction.
  if (compare_be(s, kP256HalfOrder) > 0) return false;
  Sha256 sha;
  const Hash32 client_hash = sha.update(client_data_json).finalize();
  const Hash32 digest = sha.update(authenticator_data).update(ByteView(client_hash)).finalize();
  return ecdsa_p256_verify(pkey.get(), digest, signature);
}

namespace {

bool verify_with_key(VerifiedTxCache& cache, const Hash32& key, const V1Transaction& tx) {
  if (cache.contains(key)) return true;

  const size_t signers = tx.sponsor ? 2 : 1;
  if (tx.signatures.size() != signers) return false;
  if (tx.sponsor && *tx.sponsor == tx.account) return false;

  const Hash32 message = v1_tx_hash(tx);
  std::string tx_id;  // made on the first passkey
  for (size_t i = 0; i < signers; ++i) {
    const Authorization& auth = tx.signatures[i];
    const Key32& signer = i == 0 ? tx.account : *tx.sponsor;
    if (auth.signer() != signer) return false;
    bool ok = false;
    if (const auto* a = auth.get<Authorization::OwnEd25519>()) {
      ok = ed25519_verify(a->key, ByteView(message), a->signature);
    } else if (const auto* a = auth.get<Authorization::RegisteredEd25519>()) {
      ok = ed25519_verify(a->key, ByteView(message), a->signature);
    } else {
      if (tx_id.empty()) tx_id = v1_tx_id_of_hash(message);
      if (const auto* a = auth.get<Authorization::OwnPasskey>()) {
        ok = verify_passkey_assertion(a->key, a->authenticator_data, a->client_data_json, a->signature, tx_id);
      } else if (const auto* a = auth.get<Authorization::RegisteredPasskey>()) {
        ok = verify_passkey_assertion(a->key, a->authenticator_data, a->client_data_json, a->signature, tx_id);
      }
    }
    if (!ok) return false;
  }
  cache.insert(key);
  return true;
}

}  // namespace

bool verify_v1_signatures(VerifiedTxCache& cache, ByteView raw, const V1Transaction& tx) {
  return verify_with_key(cache, blake3(raw), tx);
}

bool verify_v1_signatures(ByteView raw, const V1Transaction& tx, const Hash32* raw_hash) {
  if (raw_hash == nullptr) return verify_with_key(verified_tx_cache(), blake3(raw), tx);
  assert(blake3(raw) == *raw_hash);  // the caller's promise, checked in the test builds
  return verify_with_key(verified_tx_cache(), *raw_hash, tx);
}

}  // namespace pb
