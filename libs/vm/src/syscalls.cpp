#include "vm/syscalls.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/hash.hpp"
#include "common/result.hpp"

namespace pb::vm {

namespace {

constexpr size_t LOG = 0, SHA256 = 1, ED25519 = 2, GET_ACCOUNT = 3, EMIT_EVENT = 4, CREATE_ACCOUNT = 5, PUT_ACCOUNT = 6;

void fail(Vm& vm, VmError e) { vm.result = std::unexpected(std::move(e)); }

// Charges a cost; on failure the result holds the error and the caller returns.
bool charge(Vm& vm, uint64_t base, uint64_t count = 0, uint64_t per_unit = 0) {
  auto r = vm.context.charge(base, count, per_unit);
  if (!r) fail(vm, std::move(r.error()));
  return r.has_value();
}

// A system-call argument as host bytes. A range of length 0 is not translated: it stands for
// the empty string wherever it points.
std::optional<uint8_t*> translate(Vm& vm, AccessKind kind, uint64_t address, uint64_t length) {
  if (length == 0) return static_cast<uint8_t*>(nullptr);
  auto p = vm.memory.translate(kind, address, length);
  if (!p) {
    fail(vm, VmError::syscall(std::move(p.error())));
    return std::nullopt;
  }
  return *p;
}

std::optional<Key32> read_key(Vm& vm, uint64_t address) {
  auto p = translate(vm, AccessKind::Load, address, 32);
  if (!p) return std::nullopt;
  Key32 key;
  std::memcpy(key.data(), *p, 32);
  return key;
}

void append_event(Vm& vm, size_t index, uint64_t address, uint64_t length) {
  if (!charge(vm, vm.context.base_costs[index], length, vm.context.data_byte_cost)) return;
  auto p = translate(vm, AccessKind::Load, address, length);
  if (!p) return;
  if (!vm.context.events) return fail(vm, VmError::syscall_text("event sink is unavailable"));
  vm.context.events->emplace_back(*p, *p + length);
  vm.result = 0;
}

// create and put share one body: base cost, key, the account check, then the per-byte cost.
void write_account(Vm& vm, bool create, uint64_t key_addr, uint64_t data_addr, uint64_t length, uint64_t writable) {
  if (!charge(vm, vm.context.base_costs[create ? CREATE_ACCOUNT : PUT_ACCOUNT])) return;
  auto key = read_key(vm, key_addr);
  if (!key) return;
  AccountStore* store = vm.context.store;
  if (!store) return fail(vm, VmError::syscall_text("account store is unavailable"));
  if (create) {
    if (store->account_data(*key) != nullptr) {
      vm.result = static_cast<uint64_t>(ProgramStatus::GenericError);
      return;
    }
  } else if (auto access = store->write_access(*key); !access) {
    vm.result = static_cast<uint64_t>(access.error());
    return;
  }
  if (!charge(vm, 0, length, vm.context.data_byte_cost)) return;
  auto p = translate(vm, AccessKind::Load, data_addr, length);
  if (!p) return;
  // The store keeps its own copy; the guest bytes are only borrowed for the call.
  const ByteView data(*p, length);
  const StatusResult r = create ? store->create(*key, data, writable != 0) : store->set_data(*key, data);
  vm.result = r ? 0 : static_cast<uint64_t>(r.error());
}

// y = p + k (k >= 0) for p = 2^255 - 19: the bytes ed..ff, ff x 30, 7f with the sign bit masked.
bool y_is_canonical(const uint8_t* key) {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (key[i] != 0xff) return true;
  return key[0] < 0xed;
}

// The two points with x = 0 are y = 1 and y = p - 1; their encodings with the sign bit set
// name no point.
bool is_negative_zero_x(const uint8_t* key) {
  if ((key[31] & 0x80) == 0) return false;
  bool one = key[0] == 1 && (key[31] & 0x7f) == 0, minus_one = key[0] == 0xec && (key[31] & 0x7f) == 0x7f;
  for (int i = 1; i <= 30; ++i) {
    one = one && key[i] == 0;
    minus_one = minus_one && key[i] == 0xff;
  }
  return one || minus_one;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

bool ed25519_verify_bytes(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // OpenSSL reads y modulo p and ignores the sign of a zero x; the decoding that programs see is
  // RFC 8032's, fixed here so that it cannot move with the library's version.
  if (!y_is_canonical(public_key.data()) || is_negative_zero_x(public_key.data())) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;  // not a point of the curve
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  PB_CHECK(ctx != nullptr, "openssl: out of memory");
  EVP_MD_CTX_reset(ctx.get());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL checks S below the group order and compares the encoding of [S]B - [k]A with R.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

void zolt_syscall_log(Vm& vm, uint64_t r1, uint64_t r2, uint64_t, uint64_t, uint64_t) { append_event(vm, LOG, r1, r2); }

void zolt_syscall_emit_event(Vm& vm, uint64_t r1, uint64_t r2, uint64_t, uint64_t, uint64_t) {
  append_event(vm, EMIT_EVENT, r1, r2);
}

void zolt_syscall_sha256(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t, uint64_t) {
  if (!charge(vm, vm.context.base_costs[SHA256], r2, vm.context.hash_byte_cost)) return;
  auto input = translate(vm, AccessKind::Load, r1, r2);
  if (!input) return;
  const Hash32 digest = sha256(ByteView(*input, r2));
  auto out = translate(vm, AccessKind::Store, r3, 32);
  if (!out) return;
  std::memcpy(*out, digest.data(), 32);
  vm.result = 0;
}

void zolt_syscall_ed25519_verify(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t) {
  // The key and the signature are paid as 96 hashed bytes on top of the message.
  uint64_t hashed;
  if (__builtin_add_overflow(r4, uint64_t{96}, &hashed)) {
    vm.context.remaining = 0;
    return fail(vm, VmError::syscall(VmError::of(VmError::Kind::ExceededMaxInstructions)));
  }
  if (!charge(vm, vm.context.base_costs[ED25519], hashed, vm.context.hash_byte_cost)) return;
  auto key = translate(vm, AccessKind::Load, r2, 32);
  if (!key) return;
  auto sig = translate(vm, AccessKind::Load, r1, 64);
  if (!sig) return;
  auto msg = translate(vm, AccessKind::Load, r3, r4);
  if (!msg) return;
  const bool valid = ed25519_verify_bytes(ByteView(*key, 32), ByteView(*msg, r4), ByteView(*sig, 64));
  vm.result = valid ? 0 : 1;
}

void zolt_syscall_get_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t, uint64_t) {
  if (!charge(vm, vm.context.base_costs[GET_ACCOUNT])) return;
  auto key = read_key(vm, r1);
  if (!key) return;
  AccountStore* store = vm.context.store;
  if (!store) return fail(vm, VmError::syscall_text("account store is unavailable"));
  const Bytes* data = store->account_data(*key);
  if (!data) {
    vm.result = static_cast<uint64_t>(ProgramStatus::AccountNotFound);
    return;
  }
  const uint64_t n = std::min<uint64_t>(data->size(), r3);
  if (!charge(vm, 0, n, vm.context.hash_byte_cost)) return;
  auto out = translate(vm, AccessKind::Store, r2, n);
  if (!out) return;
  if (n > 0) std::memcpy(*out, data->data(), n);
  vm.result = 0;
}

void zolt_syscall_create_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t) {
  write_account(vm, true, r1, r2, r3, r4);
}

void zolt_syscall_put_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t, uint64_t) {
  write_account(vm, false, r1, r2, r3, 0);
}

}  // namespace pb::vm
