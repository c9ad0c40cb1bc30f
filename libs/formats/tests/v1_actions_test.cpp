/*
 * Feeds the v1 action and authorization readers inputs built byte by byte and fixes the answer: a
 * given error code, or a value that writes back to the same bytes. A small wrapper reads one item
 * and then demands the end of the input, so a missing byte shows as Truncated and an extra one as
 * TrailingBytes. Many rows sit just inside or just past a limit, or fail in two ways to show which
 * is reported. Handles, stored keys and signers are also tested by direct calls.
 */
#include "formats/v1_actions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/encoding.hpp"
#include "formats/v1_transaction.hpp"
#include "v1_case_tables.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

using E = TxDecodeError;
using v1_samples::filled;

using Build = v1_cases::HandBytes;
using v1_cases::CodedCase;

// One action read from exactly these bytes (bytes left over count as TrailingBytes).
V1Decoded<V1Action> read_action(const Bytes& b) {
  V1Cursor c(b);
  auto a = PB_V1_TRY(read_v1_action(c));
  PB_V1_TRY(c.finish());
  return a;
}

V1Decoded<Authorization> read_auth(const Bytes& b) {
  V1Cursor c(b);
  auto a = PB_V1_TRY(read_authorization(c));
  PB_V1_TRY(c.finish());
  return a;
}

// A row whose error is {} must decode, and the library's writer must then give back its input
// exactly. Because the inputs are laid out by hand, a reader and writer that share a mistake
// cannot simply confirm each other.
void check_actions(const std::vector<CodedCase>& cases) {
  v1_cases::check_coded_cases(cases, read_action, [](const V1Action& a) {
    Writer w;
    write_v1_action(w, a);
    return w.view();
  });
}

// Lays out tag 1, a 32-byte value, the account count, 33 bytes per account and the data behind its
// length. Everything counted is written even beyond the limits, so the refusal of 33 accounts
// cannot come from missing bytes.
Bytes call_with(size_t accounts, size_t data, uint8_t writable = 1) {
  Build b;
  b.u8(1).fill(32, 0xc1).varint(static_cast<uint32_t>(accounts));
  for (size_t i = 0; i < accounts; ++i) b.fill(32, static_cast<uint8_t>(i)).u8(writable);
  return b.str(data, 0xda).done();
}

TEST(V1Actions, FixedSizeActions) {
  // A transfer's tag is followed by 32 bytes and an eight-byte integer, 40 in all, so 39 are too
  // few and 41 leave one over. 0x80 0x00 is a two-byte writing of zero; read leniently it would
  // pass for the transfer tag.
  check_actions({
      {"transfer", Build().u8(0).fill(32, 7).le64(99).done(), {}},
      {"transfer with 39 bytes", Build().u8(0).fill(39, 7).done(), E::Truncated},
      {"transfer with 41 bytes", Build().u8(0).fill(41, 7).done(), E::TrailingBytes},
      {"cancel recovery", Build().u8(8).done(), {}},
      {"finish recovery", Build().u8(9).fill(32, 3).done(), {}},
      {"finish recovery with 31 bytes", Build().u8(9).fill(31, 3).done(), E::Truncated},
      {"tag 10", Build().u8(10).done(), E::BadTag},
      {"tag 0x80 0x00", Build().u8(0x80).u8(0x00).done(), E::BadVarint},
      {"no tag", {}, E::Truncated},
  });
}

TEST(V1Actions, CallLimits) {
  check_actions({
      {"no accounts, no data", call_with(0, 0), {}},
      {"32 accounts, 4,096 bytes of data", call_with(32, 4096), {}},
      {"read-only account", call_with(1, 1, 0), {}},
      {"33 accounts", call_with(33, 0), E::OverLimit},
      {"writable byte 2", call_with(1, 0, 2), E::BadTag},
      {"4,097 bytes of data", call_with(0, 4097), E::OverLimit},
      {"account cut to 32 bytes", Build().u8(1).fill(32, 0).varint(1).fill(32, 0).done(), E::Truncated},
      {"data cut short", Build().u8(1).fill(32, 0).varint(0).varint(5).fill(4, 0).done(), E::Truncated},
  });
}

TEST(V1Actions, DeployLimitInsideATransaction) {
  V1Transaction tx = v1_samples::one_transfer_transaction();
  tx.signatures.clear();
  // Placing the largest deploy in a whole transaction checks that the transaction decoder has room
  // for it, which reading the action alone would not show.
  tx.actions[0] = V1Action{V1Action::Deploy{Bytes(kMaxDeployCode, 0x5d)}};
  Bytes raw = v1_samples::encode_signed(tx);
  auto ok = decode_v1_transaction(raw);
  ASSERT_TRUE(ok.has_value()) << tx_decode_error_name(ok.error());
  EXPECT_EQ(ok->actions[0].get<V1Action::Deploy>()->code.size(), kMaxDeployCode);

  tx.actions[0] = V1Action{V1Action::Deploy{Bytes(kMaxDeployCode + 1, 0x5d)}};
  EXPECT_EQ(decode_v1_transaction(v1_samples::encode_signed(tx)).error(), E::OverLimit);
  // Just the length is present, so OverLimit instead of Truncated shows the bound is checked
  // before the reader asks for the bytes.
  check_actions({{"deploy of 65,537 bytes, only the length given", Build().u8(2).varint(65537).done(), E::OverLimit}});
}

Bytes handle_action(std::string_view name) {
  return Build().u8(3).u8(1).varint(static_cast<uint32_t>(name.size())).text(name).done();
}

TEST(V1Actions, HandleRuleAndItsOrder) {
  // Names run from 3 to 32 bytes, and a hyphen or underscore may not come first. Flag 1 with
  // length 0 is refused as a bad name and not taken as giving up the handle, which is flag 0.
  check_actions({
      {"abc", handle_action("abc"), {}},
      {"a-b_c", handle_action("a-b_c"), {}},
      {"0name", handle_action("0name"), {}},
      {"32 characters", handle_action("abcdefghijklmnopqrstuvwxyz012345"), {}},
      {"give up the handle", Build().u8(3).u8(0).done(), {}},
      {"ab", handle_action("ab"), E::BadHandle},
      {"leading underscore", handle_action("_abc"), E::BadHandle},
      {"leading hyphen", handle_action("-abc"), E::BadHandle},
      {"upper case", handle_action("abC"), E::BadHandle},
      {"space", handle_action("ab c"), E::BadHandle},
      {"e acute", handle_action("caf\xc3\xa9"), E::BadHandle},
      {"flag 1, length 0", Build().u8(3).u8(1).u8(0).done(), E::BadHandle},
      // The length bound comes before the character rule and before the bytes are looked for.
      {"33 bytes", handle_action("abcdefghijklmnopqrstuvwxyz0123456"), E::OverLimit},
      {"33 invalid bytes", Build().u8(3).u8(1).str(33, 'A').done(), E::OverLimit},
      {"length 33, no bytes", Build().u8(3).u8(1).varint(33).done(), E::OverLimit},
      {"name cut short", Build().u8(3).u8(1).varint(5).text("abc").done(), E::Truncated},
      {"flag 2", Build().u8(3).u8(2).done(), E::BadTag},
      {"no flag", Build().u8(3).done(), E::Truncated},
  });
}

TEST(V1Actions, ValidHandleTable) {
  // Full stop and slash lie between the hyphen and 0 in ASCII, the backquote just before a and the
  // opening brace just after z, so a range bound off by one would admit them. The last row states
  // its length to keep the zero byte as a third character; otherwise it would fail merely for
  // being short.
  const std::pair<std::string_view, bool> cases[] = {
      {"00000000000000000000000000000000", true},
      {"abc", true},
      {"a__", true},
      {"9-9", true},
      {"ab", false},
      {"", false},
      {"000000000000000000000000000000000", false},
      {"caf\xc3\xa9", false},
      {"abc.", false},
      {"abc/", false},
      {"ab`", false},
      {"ab{", false},
      {std::string_view("ab\0", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_handle(as_bytes(name)), ok) << name;
}

Bytes spending(size_t recipients, uint8_t expiry_flag) {
  Build b;
  b.u8(4).u8(0).fill(32, 0xed).u8(1).le64(10).le64(100).varint(static_cast<uint32_t>(recipients));
  b.fill(32 * recipients, 0x1e).u8(expiry_flag);
  // An expiry is written for flag 1 alone. With flag 2 nothing follows, and BadTag shows the flag
  // is refused before the reader looks for an expiry.
  if (expiry_flag == 1) b.le64(1234);
  return b.done();
}

TEST(V1Actions, KeysRolesAndRecovery) {
  // Key kind 0 takes 32 bytes and kind 1 takes 33, so 32 are too few for a passkey. Guardians take
  // 32 each: 256 for eight, 288 for nine, and 63 is one short of two. Threshold 0 with eight
  // guardians and threshold 1 with none both decode: the reader does not weigh the threshold
  // against the count.
  check_actions({
      {"add Ed25519 key, full role", Build().u8(4).u8(0).fill(32, 1).u8(0).done(), {}},
      {"add passkey, full role", Build().u8(4).u8(1).fill(33, 2).u8(0).done(), {}},
      {"spending, 16 recipients and expiry", spending(16, 1), {}},
      {"spending, no recipients, no expiry", spending(0, 0), {}},
      {"spending, 17 recipients", spending(17, 0), E::OverLimit},
      {"spending, expiry flag 2", spending(1, 2), E::BadTag},
      {"key kind 2", Build().u8(4).u8(2).fill(33, 1).u8(0).done(), E::BadTag},
      {"role tag 2", Build().u8(4).u8(0).fill(32, 1).u8(2).done(), E::BadTag},
      {"no role", Build().u8(4).u8(0).fill(32, 1).done(), E::Truncated},
      {"passkey cut to 32 bytes", Build().u8(4).u8(1).fill(32, 2).done(), E::Truncated},
      {"remove Ed25519 key", Build().u8(5).u8(0).fill(32, 1).done(), {}},
      {"remove key, kind non-minimal", Build().u8(5).u8(0x80).u8(0).fill(32, 1).done(), E::BadVarint},
      {"remove key, kind 3", Build().u8(5).u8(3).done(), E::BadTag},
      {"8 guardians, threshold 0", Build().u8(6).varint(8).fill(256, 6).u8(0).le32(60).done(), {}},
      {"no guardians", Build().u8(6).varint(0).u8(1).le32(0).done(), {}},
      {"9 guardians", Build().u8(6).varint(9).fill(288, 6).u8(1).le32(60).done(), E::OverLimit},
      {"guardians cut short", Build().u8(6).varint(2).fill(63, 6).done(), E::Truncated},
      {"no threshold", Build().u8(6).varint(1).fill(32, 6).done(), E::Truncated},
      {"delay cut short", Build().u8(6).varint(1).fill(32, 6).u8(1).fill(3, 0).done(), E::Truncated},
      {"approve recovery with a passkey", Build().u8(7).fill(32, 7).u8(1).fill(33, 3).done(), {}},
      {"approve recovery, key kind 2", Build().u8(7).fill(32, 7).u8(2).done(), E::BadTag},
  });
}

TEST(V1Actions, StoredKeyForms) {
  const Bytes raw = Build().u8(1).fill(33, 0x0b).done();
  V1Cursor c(raw);
  StoredKey k = read_stored_key(c).value();
  EXPECT_EQ(k.scheme, KeyScheme::Passkey);
  EXPECT_EQ(k.key().size(), 33u);
  // The stored form is the kind byte and then the key, the same bytes that were read, while key()
  // leaves the kind out.
  EXPECT_EQ(k.stored_form(), Build().u8(1).fill(33, 0x0b).done());
  StoredKey e = StoredKey::ed25519(filled<32>(0x0c));
  EXPECT_EQ(e.stored_form(), Build().u8(0).fill(32, 0x0c).done());
}

// Kind 3 puts 32 more bytes in front of the 33-byte key. The two strings carry a length but the
// signature has none, so 63 signature bytes read as Truncated.
Bytes passkey_auth(uint8_t kind, size_t authenticator, size_t client, size_t sig) {
  Build b;
  b.u8(kind);
  if (kind == 3) b.fill(32, 0xac);
  return b.fill(33, 0x02).str(authenticator, 0xa1).str(client, '{').fill(sig, 0x5e).done();
}

TEST(V1Authorizations, KindsAndLimits) {
  // Kind 0 holds 32 bytes and a 64-byte signature, 96 in all; kind 2 has another 32 bytes, which
  // makes 128.
  const CodedCase cases[] = {
      {"own Ed25519", Build().u8(0).fill(96, 1).done(), {}},
      {"own Ed25519 with 95 bytes", Build().u8(0).fill(95, 1).done(), E::Truncated},
      {"registered Ed25519", Build().u8(2).fill(128, 1).done(), {}},
      {"registered Ed25519 with 127 bytes", Build().u8(2).fill(127, 1).done(), E::Truncated},
      {"own passkey at its limits", passkey_auth(1, 512, 1024, 64), {}},
      {"own passkey, empty strings", passkey_auth(1, 0, 0, 64), {}},
      {"own passkey, 513 bytes of authenticator data", passkey_auth(1, 513, 0, 64), E::OverLimit},
      {"own passkey, 1,025 bytes of client data", passkey_auth(1, 0, 1025, 64), E::OverLimit},
      {"own passkey, 63 signature bytes", passkey_auth(1, 37, 100, 63), E::Truncated},
      {"registered passkey at its limits", passkey_auth(3, 512, 1024, 64), {}},
      {"registered passkey, 513 bytes", passkey_auth(3, 513, 0, 64), E::OverLimit},
      {"registered passkey, 63 signature bytes", passkey_auth(3, 0, 0, 63), E::Truncated},
      {"kind 4", Build().u8(4).fill(96, 1).done(), E::BadTag},
      {"kind non-minimal", Build().u8(0x80).u8(0x00).fill(96, 1).done(), E::BadVarint},
  };
  // Values are written back by the test samples' writer here, not the library's, so a mismatch can
  // also come from that helper.
  v1_cases::check_coded_cases(cases, read_auth, [](const Authorization& a) {
    Writer w;
    v1_samples::write_authorization(w, a);
    return w.view();
  });
}

TEST(V1Authorizations, SignerEachKindStandsFor) {
  // Different fill bytes show which field signer() returns: the key itself here, but for the
  // registered kinds the first field and not the key after it.
  Authorization own{Authorization::OwnEd25519{filled<32>(1), filled<64>(2)}};
  EXPECT_EQ(own.signer(), filled<32>(1));
  Authorization reg{Authorization::RegisteredEd25519{filled<32>(3), filled<32>(4), filled<64>(2)}};
  EXPECT_EQ(reg.signer(), filled<32>(3));
  Authorization reg_pk{Authorization::RegisteredPasskey{filled<32>(5), filled<33>(6), {}, {}, {}}};
  EXPECT_EQ(reg_pk.signer(), filled<32>(5));
  // b3sum --derive-key "ZOLT passkey address v1" over 0x02 followed by 32 bytes of 0x5a.
  P256Key pk = filled<33>(0x5a);
  // The prefix must be set before signer() is called, as the hash covers all 33 bytes. A passkey
  // is too long to be a 32-byte signer itself, so its address is derived.
  pk[0] = 0x02;
  Authorization own_pk{Authorization::OwnPasskey{pk, {}, {}, {}}};
  EXPECT_EQ(to_hex(own_pk.signer()), "862d87c59b9c40975c5243e71f8178f5807185a7b0881b607f90246ec10b015c");
}

}  // namespace
}  // namespace pb
