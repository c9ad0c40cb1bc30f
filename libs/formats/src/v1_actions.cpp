/*
 * Turns the bytes under a V1Cursor into typed actions, keys and authorizations, and writes keys
 * and actions back through a Writer. A numeric tag picks the reader for each variant, and the
 * write functions have to mirror the field order of their readers. The first error is passed up,
 * so a failed decode yields no partial value. Decoding checks form only, such as tags, bounds and
 * handle spelling; it verifies no signature and looks up no account.
 */
#include "formats/v1_actions.hpp"

#include <algorithm>

#include "formats/derived_ids.hpp"

namespace pb {

namespace {

using E = TxDecodeError;

// A list of [32] items after a bounded count; the list is sized only once the count passed its
// bound and the bytes for every item are known to be there.
V1Decoded<std::vector<Key32>> read_key_list(V1Cursor& c, uint32_t bound) {
  uint32_t n = PB_V1_TRY(c.read_varint_max(bound));
  // With n = 3, 96 bytes must be left. Once this passes, each read_array below has its 32 bytes
  // and the dereference cannot fail.
  if (c.remaining() < size_t{n} * 32) return decode_fail(E::Truncated);
  std::vector<Key32> out(n);
  for (auto& k : out) k = *c.read_array<32>();
  return out;
}

void write_key_list(Writer& w, const std::vector<Key32>& keys) {
  write_count(w, keys.size());
  for (const auto& k : keys) w.bytes(ByteView(k));
}

// Tag 0 stands alone and tag 1 is followed by limits. write_v1_action writes the variant's index
// as this tag, so Full has to stay the first alternative and Spending the second.
V1Decoded<KeyRole> read_key_role(V1Cursor& c) {
  uint32_t tag = PB_V1_TRY(c.read_varint());
  if (tag == 0) return KeyRole{KeyRole::Full{}};
  if (tag != 1) return decode_fail(E::BadTag);
  SpendingLimits s;
  s.per_tx_limit = PB_V1_TRY(c.read_u64_le());
  s.daily_limit = PB_V1_TRY(c.read_u64_le());
  s.recipients = PB_V1_TRY(read_key_list(c, kMaxSpendingRecipients));
  s.expiry = PB_V1_TRY(c.read_option_u64());
  return KeyRole{std::move(s)};
}

V1Decoded<CallAccount> read_call_account(V1Cursor& c) {
  // 32 bytes of key and 1 of flag, checked together so that both dereferences below hold.
  if (c.remaining() < 33) return decode_fail(E::Truncated);
  CallAccount a;
  a.key = *c.read_array<32>();
  uint8_t writable = *c.read_u8();
  if (writable > 1) return decode_fail(E::BadTag);
  a.writable = writable == 1;
  return a;
}

V1Decoded<V1Action::Call> read_call(V1Cursor& c) {
  V1Action::Call call;
  call.program = PB_V1_TRY(c.read_array<32>());
  uint32_t n = PB_V1_TRY(c.read_varint_max(kMaxCallAccounts));
  // n is within kMaxCallAccounts by now, so a larger count fails before memory is reserved;
  // missing bytes show up later, one account at a time.
  call.accounts.reserve(n);
  for (uint32_t i = 0; i < n; ++i) call.accounts.push_back(PB_V1_TRY(read_call_account(c)));
  call.data = PB_V1_TRY(c.read_bytes_max(kMaxCallData));
  return call;
}

V1Decoded<V1Action::SetRecovery> read_set_recovery(V1Cursor& c) {
  V1Action::SetRecovery r;
  r.guardians = PB_V1_TRY(read_key_list(c, kMaxGuardians));
  r.threshold = PB_V1_TRY(c.read_u8());
  r.delay = PB_V1_TRY(c.read_u32_le());
  return r;
}

// The WebAuthn fields shared by both passkey kinds, after the key.
template <class Passkey>
V1Decoded<Passkey> read_passkey_tail(V1Cursor& c, Passkey p) {
  // The caller has already filled the key and, for a registered passkey, the account; p is passed
  // by value and handed back with the rest.
  p.authenticator_data = PB_V1_TRY(c.read_bytes_max(kMaxAuthenticatorData));
  p.client_data_json = PB_V1_TRY(c.read_bytes_max(kMaxClientDataJson));
  p.signature = PB_V1_TRY(c.read_array<64>());
  return p;
}

}  // namespace

StoredKey StoredKey::ed25519(const Key32& key) {
  StoredKey k;
  k.scheme = KeyScheme::Ed25519;
  std::copy(key.begin(), key.end(), k.bytes.begin());
  return k;
}

StoredKey StoredKey::passkey(const P256Key& key) {
  StoredKey k;
  k.scheme = KeyScheme::Passkey;
  k.bytes = key;
  return k;
}

Bytes StoredKey::stored_form() const {
  Bytes out;
  // One scheme byte plus up to 33 of key. write_stored_key emits the same form, so the two have to
  // change together.
  out.reserve(34);
  out.push_back(static_cast<uint8_t>(scheme));
  ByteView k = key();
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

// An own Ed25519 key is the account itself and an own passkey gives it through passkey_address,
// while the registered kinds carry it in a field. The signature is not looked at, so the result
// says who is named, not that the signature holds.
Key32 Authorization::signer() const {
  struct Visitor {
    Key32 operator()(const OwnEd25519& a) const { return a.key; }
    Key32 operator()(const OwnPasskey& a) const { return passkey_address(a.key); }
    Key32 operator()(const RegisteredEd25519& a) const { return a.account; }
    Key32 operator()(const RegisteredPasskey& a) const { return a.account; }
  };
  return std::visit(Visitor{}, value);
}

bool valid_handle(ByteView name) {
  // a-1 passes; -a1 fails on its first byte, Abc on its capital and ab on its length. An
  // underscore or hyphen may repeat or come last.
  if (name.size() < 3 || name.size() > kMaxHandleLength) return false;
  auto lower_or_digit = [](uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (uint8_t b : name) {
    if (!lower_or_digit(b) && b != '_' && b != '-') return false;
  }
  return true;
}

V1Decoded<StoredKey> read_stored_key(V1Cursor& c) {
  // The kinds have to equal the numeric values of KeyScheme, which write_stored_key casts to the
  // byte read here. The kind fixes the key length, 32 or 33, so no length is stored.
  uint32_t kind = PB_V1_TRY(c.read_varint());
  if (kind == 0) return StoredKey::ed25519(PB_V1_TRY(c.read_array<32>()));
  if (kind == 1) return StoredKey::passkey(PB_V1_TRY(c.read_array<33>()));
  return decode_fail(E::BadTag);
}

V1Decoded<std::optional<Bytes>> read_optional_handle(V1Cursor& c) {
  if (!PB_V1_TRY(c.read_flag())) return std::optional<Bytes>();
  // The view is checked before its bytes are copied, so a bad handle allocates nothing. An absent
  // handle returned above is a success with an empty optional, not an error.
  ByteView name = PB_V1_TRY(c.read_view_max(kMaxHandleLength));
  if (!valid_handle(name)) return decode_fail(E::BadHandle);
  return std::optional<Bytes>(Bytes(name.begin(), name.end()));
}

V1Decoded<V1Action> read_v1_action(V1Cursor& c) {
  uint32_t tag = PB_V1_TRY(c.read_varint());
  // These numbers have to match V1Action::tag(), which write_v1_action writes as one byte; a
  // varint below 128 is that same single byte.
  switch (tag) {
    case 0: {
      V1Action::Transfer t;
      t.to = PB_V1_TRY(c.read_array<32>());
      t.amount = PB_V1_TRY(c.read_u64_le());
      return V1Action{t};
    }
    case 1: return V1Action{PB_V1_TRY(read_call(c))};
    case 2: return V1Action{V1Action::Deploy{PB_V1_TRY(c.read_bytes_max(kMaxDeployCode))}};
    case 3: return V1Action{V1Action::Handle{PB_V1_TRY(read_optional_handle(c))}};
    case 4: {
      V1Action::AddKey a;
      a.key = PB_V1_TRY(read_stored_key(c));
      a.role = PB_V1_TRY(read_key_role(c));
      return V1Action{std::move(a)};
    }
    case 5: return V1Action{V1Action::RemoveKey{PB_V1_TRY(read_stored_key(c))}};
    case 6: return V1Action{PB_V1_TRY(read_set_recovery(c))};
    case 7: {
      V1Action::ApproveRecovery a;
      a.account = PB_V1_TRY(c.read_array<32>());
      a.new_key = PB_V1_TRY(read_stored_key(c));
      return V1Action{a};
    }
    case 8: return V1Action{V1Action::CancelRecovery{}};
    case 9: return V1Action{V1Action::FinishRecovery{PB_V1_TRY(c.read_array<32>())}};
    default: return decode_fail(E::BadTag);
  }
}

V1Decoded<Authorization> read_authorization(V1Cursor& c) {
  uint32_t kind = PB_V1_TRY(c.read_varint());
  switch (kind) {
    case 0: {
      // 32 + 64 bytes; this one check covers both dereferences below.
      if (c.remaining() < 96) return decode_fail(E::Truncated);
      Authorization::OwnEd25519 a;
      a.key = *c.read_array<32>();
      a.signature = *c.read_array<64>();
      return Authorization{a};
    }
    case 1: {
      Authorization::OwnPasskey a;
      a.key = PB_V1_TRY(c.read_array<33>());
      return Authorization{PB_V1_TRY(read_passkey_tail(c, std::move(a)))};
    }
    case 2: {
      // The account comes before the key here: 32 + 32 + 64 = 128.
      if (c.remaining() < 128) return decode_fail(E::Truncated);
      Authorization::RegisteredEd25519 a;
      a.account = *c.read_array<32>();
      a.key = *c.read_array<32>();
      a.signature = *c.read_array<64>();
      return Authorization{a};
    }
    case 3: {
      Authorization::RegisteredPasskey a;
      a.account = PB_V1_TRY(c.read_array<32>());
      a.key = PB_V1_TRY(c.read_array<33>());
      return Authorization{PB_V1_TRY(read_passkey_tail(c, std::move(a)))};
    }
    default: return decode_fail(E::BadTag);
  }
}

void write_stored_key(Writer& w, const StoredKey& key) { w.u8(static_cast<uint8_t>(key.scheme)).bytes(key.key()); }

// Limits such as kMaxCallAccounts are not compared here, so the caller has to keep within the
// reader's bounds for the action to decode again.
void write_v1_action(Writer& w, const V1Action& action) {
  w.u8(action.tag());
  struct Visitor {
    Writer& w;
    void operator()(const V1Action::Transfer& a) const { w.bytes(ByteView(a.to)).le64(a.amount); }
    void operator()(const V1Action::Call& a) const {
      w.bytes(ByteView(a.program));
      write_count(w, a.accounts.size());
      for (const auto& acc : a.accounts) w.bytes(ByteView(acc.key)).u8(acc.writable ? 1 : 0);
      write_bytes_prefixed(w, a.data);
    }
    void operator()(const V1Action::Deploy& a) const { write_bytes_prefixed(w, a.code); }
    void operator()(const V1Action::Handle& a) const {
      if (!a.handle) {
        w.u8(0);
      } else {
        w.u8(1);
        write_bytes_prefixed(w, *a.handle);
      }
    }
    void operator()(const V1Action::AddKey& a) const {
      write_stored_key(w, a.key);
      w.u8(static_cast<uint8_t>(a.role.value.index()));
      if (const auto* s = std::get_if<KeyRole::Spending>(&a.role.value)) {
        w.le64(s->per_tx_limit).le64(s->daily_limit);
        write_key_list(w, s->recipients);
        write_option_u64(w, s->expiry);
      }
    }
    void operator()(const V1Action::RemoveKey& a) const { write_stored_key(w, a.key); }
    void operator()(const V1Action::SetRecovery& a) const {
      write_key_list(w, a.guardians);
      w.u8(a.threshold).le32(a.delay);
    }
    void operator()(const V1Action::ApproveRecovery& a) const {
      w.bytes(ByteView(a.account));
      write_stored_key(w, a.new_key);
    }
    // Nothing follows the tag, but std::visit needs an overload for each alternative.
    void operator()(const V1Action::CancelRecovery&) const {}
    void operator()(const V1Action::FinishRecovery& a) const { w.bytes(ByteView(a.account)); }
  };
  std::visit(Visitor{w}, action.value);
}

}  // namespace pb
