#include "common/hash.hpp"

#include <openssl/evp.h>

#include <string>

#include "common/result.hpp"

namespace pb {

Blake3::Blake3() { blake3_hasher_init(&h_); }

Hash32 Blake3::finalize() const {
  Hash32 out;
  blake3_hasher_finalize(&h_, out.data(), out.size());
  return out;
}

void Blake3::finalize(uint8_t* out, size_t len) const { blake3_hasher_finalize(&h_, out, len); }

DeriveKey::DeriveKey(std::string_view context) {
  std::string ctx(context);  // the C API takes a NUL-terminated context
  blake3_hasher_init_derive_key(&base_.h_, ctx.c_str());
}

Hash32 DeriveKey::operator()(ByteView material) const {
  Blake3 h = base_;
  h.update(material);
  return h.finalize();
}

Hash32 DeriveKey::operator()(std::initializer_list<ByteView> pieces) const {
  Blake3 h = base_;
  for (ByteView p : pieces) h.update(p);
  return h.finalize();
}

Hash32 blake3(ByteView b) {
  Blake3 h;
  h.update(b);
  return h.finalize();
}

Hash32 derive_key(std::string_view context, ByteView material) { return DeriveKey(context)(material); }

namespace {

const EVP_MD* sha256_md() {
  // Fetched once: EVP_MD_fetch does a provider lookup that costs more than hashing a short input.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    PB_CHECK(m != nullptr, "openssl: SHA256 is not available");
    return m;
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  PB_CHECK(ctx_ != nullptr, "openssl: out of memory");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::reset() {
  PB_CHECK(EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) == 1,
           "openssl: SHA256 init failed");
}

Sha256& Sha256::update(ByteView b) {
  PB_CHECK(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size()) == 1, "openssl: SHA256 update failed");
  return *this;
}

Hash32 Sha256::finalize() {
  Hash32 out;
  unsigned int len = 0;
  PB_CHECK(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == 32,
           "openssl: SHA256 final failed");
  reset();
  return out;
}

Hash32 sha256(ByteView b) {
  thread_local Sha256 h;
  h.update(b);
  return h.finalize();
}

}  // namespace pb
