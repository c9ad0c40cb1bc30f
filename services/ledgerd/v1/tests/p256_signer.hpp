#pragma once
// A passkey for tests, made with OpenSSL: a fresh P-256 key, its SEC1 compressed form, and WebAuthn
// assertions over chosen authenticator data and client data. Signatures come out in the lower half
// (s ≤ (n − 1) / 2); high_s gives the other valid form of the same signature.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "common/bytes.hpp"
#include "common/hash.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"

namespace pb::testing {

class P256Signer {
 public:
  P256Signer() : key_(EVP_EC_gen("P-256")) {
    PB_CHECK(key_ != nullptr, "EVP_EC_gen failed");
    uint8_t point[65];
    size_t len = 0;
    PB_CHECK(
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) == 1 &&
            len == 65 && point[0] == 0x04,
        "P-256 public key");
    public_[0] = static_cast<uint8_t>(0x02 | (point[64] & 1));
    std::copy(point + 1, point + 33, public_.begin() + 1);
  }
  ~P256Signer() { EVP_PKEY_free(key_); }
  P256Signer(const P256Signer&) = delete;
  P256Signer& operator=(const P256Signer&) = delete;

  const P256Key& public_key() const { return public_; }

  // ECDSA P-256/SHA-256 over authenticator data ‖ SHA-256(client data), as r ‖ s with low s.
  Sig64 assert_over(ByteView authenticator_data, std::string_view client_data) const {
    Bytes message(authenticator_data.begin(), authenticator_data.end());
    const Hash32 ch = sha256(client_data);
    message.insert(message.end(), ch.begin(), ch.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    PB_CHECK(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1, "sign init");
    uint8_t der[80];
    size_t der_len = sizeof der;
    PB_CHECK(EVP_DigestSign(md, der, &der_len, message.data(), message.size()) == 1, "sign");
    EVP_MD_CTX_free(md);
    const uint8_t* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    PB_CHECK(sig != nullptr, "DER signature");
    Sig64 out{};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return is_high(out) ? flip_s(out) : out;
  }

  // The same signature with s replaced by n − s.
  static Sig64 flip_s(const Sig64& sig) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    BN_sub(s, n, s);
    Sig64 out = sig;
    BN_bn2binpad(s, out.data() + 32, 32);
    BN_free(s);
    BN_free(n);
    return out;
  }

  static bool is_high(const Sig64& sig) {
    BIGNUM* half = nullptr;
    BN_hex2bn(&half, "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8");
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    const bool high = BN_cmp(s, half) > 0;
    BN_free(s);
    BN_free(half);
    return high;
  }

 private:
  EVP_PKEY* key_;
  P256Key public_{};
};

// Authenticator data: a 32-byte relying-party hash, the flags, a 4-byte counter and `extra` bytes.
inline Bytes authenticator_data(uint8_t flags, size_t extra = 0) {
  Bytes a(32, 0x5a);
  a.push_back(flags);
  a.insert(a.end(), {0, 0, 0, 7});
  a.insert(a.end(), extra, 0xc3);
  return a;
}

inline std::string client_data(std::string_view challenge, std::string_view type = "webauthn.get") {
  return "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + std::string(challenge) +
         "\",\"origin\":\"https://wallet.example\",\"crossOrigin\":false}";
}

}  // namespace pb::testing
