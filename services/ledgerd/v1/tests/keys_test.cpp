#include "ledgerd/v1/keys.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

const KeyRole kFull{KeyRole::Full{}};
KeyRole spending(std::vector<Key32> recipients = {}, std::optional<uint64_t> expiry = std::nullopt) {
  return KeyRole{SpendingLimits{1'000, 5'000, std::move(recipients), expiry}};
}
StoredKey ed(uint8_t b) { return StoredKey::ed25519(filled<32>(b)); }

struct Keys : AccountLedger {
  SigningKey own = key_of(1);
  Key32 a = own.public_key();
  std::string add(const StoredKey& k, const KeyRole& role) {
    return run(a, [&](ExecContext& ctx) { return execute_add_key(ctx, k, role); });
  }
  std::string remove(const StoredKey& k) {
    return run(a, [&](ExecContext& ctx) { return execute_remove_key(ctx, k); });
  }
  std::optional<KeyRole> role_of(const StoredKey& k) { return key_role(c, a, k).value(); }
  Bytes stored_role(const StoredKey& k) {
    auto st = c.prepare("SELECT role FROM account_keys WHERE account=?1 AND key=?2");
    PB_CHECK(st && st->bind_blob(1, a) && st->bind_blob(2, k.stored_form()) && st->step().value(), "role row");
    return to_bytes(st->column_blob(0).value());
  }
  void spend_record(const StoredKey& k) {
    auto st = c.prepare("INSERT INTO spending(account,key,day,spent) VALUES(?1,?2,115,'700')");
    PB_CHECK(st && st->bind_blob(1, a) && st->bind_blob(2, k.stored_form()) && st->run(), "spending row");
  }
  int64_t spend_records() { return count("SELECT count(*) FROM spending WHERE account=?1", a); }
};

TEST(AccountKeys, OwnKeyNeedsNoRegistration) {
  Keys k;
  EXPECT_EQ(k.add(StoredKey::ed25519(k.a), kFull), "rejected: the account's own key needs no registration");
  // A passkey is recognised as the own key by its address.
  P256Key pk{};
  pk[0] = 0x02;
  pk[32] = 0x5a;
  const Key32 passkey_account = passkey_address(pk);
  EXPECT_EQ(key_address(StoredKey::passkey(pk)), passkey_account);
  EXPECT_EQ(
      k.run(passkey_account, [&](ExecContext& ctx) { return execute_add_key(ctx, StoredKey::passkey(pk), kFull); }),
      "rejected: the account's own key needs no registration");
  // Another account may register that passkey.
  EXPECT_EQ(k.add(StoredKey::passkey(pk), kFull), "ok");
  EXPECT_EQ(k.count("SELECT count(*) FROM account_keys WHERE account=?1", passkey_account), 0);
}

TEST(AccountKeys, SixteenKeysAndReRoling) {
  Keys k;
  for (uint8_t i = 0; i < 16; ++i) ASSERT_EQ(k.add(ed(0x40 + i), i % 2 ? kFull : spending()), "ok") << int(i);
  EXPECT_EQ(k.add(ed(0x60), kFull), "rejected: too many keys");
  EXPECT_EQ(k.add(StoredKey::passkey(P256Key{0x03}), spending()), "rejected: too many keys");
  EXPECT_FALSE(k.role_of(ed(0x60)).has_value());
  // Any of the sixteen may still change its role, either way.
  EXPECT_EQ(k.add(ed(0x40), kFull), "ok");
  EXPECT_EQ(k.role_of(ed(0x40)), kFull);
  EXPECT_EQ(k.add(ed(0x4f), spending()), "ok");
  EXPECT_EQ(k.role_of(ed(0x4f)), spending());
  // One removed makes room again.
  EXPECT_EQ(k.remove(ed(0x41)), "ok");
  EXPECT_EQ(k.add(ed(0x60), kFull), "ok");
}

TEST(AccountKeys, StoredRoleBytes) {
  Keys k;
  const Key32 r1 = filled<32>(0x11), r2 = filled<32>(0x22), r3 = filled<32>(0x33);
  EXPECT_EQ(k.add(ed(0x50), spending()), "ok");
  // 1,000 and 5,000 little-endian, then the largest u64 for no expiry.
  const Bytes head{0xe8, 0x03, 0, 0, 0,    0,    0,    0,    0x88, 0x13, 0,    0,
                   0,    0,    0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(k.stored_role(ed(0x50)), head);
  EXPECT_EQ(k.add(ed(0x51), spending({r1, r2, r3}, 86'400)), "ok");
  Bytes three{0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0, 0x80, 0x51, 0x01, 0, 0, 0, 0, 0};
  for (const Key32* r : {&r1, &r2, &r3}) three.insert(three.end(), r->begin(), r->end());
  EXPECT_EQ(k.stored_role(ed(0x51)).size(), 120u);
  EXPECT_EQ(k.stored_role(ed(0x51)), three);
  EXPECT_EQ(k.add(ed(0x52), kFull), "ok");
  EXPECT_TRUE(k.stored_role(ed(0x52)).empty());
  // Stored with its kind byte: 33 bytes for Ed25519, 34 for a passkey.
  EXPECT_EQ(k.add(StoredKey::passkey(P256Key{0x02, 9}), kFull), "ok");
  EXPECT_EQ(
      k.count("SELECT count(*) FROM account_keys WHERE account=?1 AND length(key)=34 AND substr(key,1,1)=X'01'", k.a),
      1);
  EXPECT_EQ(
      k.count("SELECT count(*) FROM account_keys WHERE account=?1 AND length(key)=33 AND substr(key,1,1)=X'00'", k.a),
      3);
}

TEST(AccountKeys, ReAddingClearsTheDaysSpend) {
  Keys k;
  EXPECT_EQ(k.add(ed(0x50), spending()), "ok");
  k.spend_record(ed(0x50));
  k.spend_record(ed(0x51));  // another key's record stays
  const KeyRole wider{SpendingLimits{9'000, 90'000, {filled<32>(0x42)}, 5}};
  EXPECT_EQ(k.add(ed(0x50), wider), "ok");
  EXPECT_EQ(k.role_of(ed(0x50)), wider);
  EXPECT_EQ(k.spend_records(), 1);
  // A refused change keeps the record: the savepoint undoes the reset with the rest.
  k.spend_record(ed(0x50));
  EXPECT_EQ(k.remove(StoredKey::ed25519(k.a)), "rejected: the account would have no key that acts in full");
  EXPECT_EQ(k.spend_records(), 2);
  EXPECT_EQ(k.remove(ed(0x50)), "ok");
  EXPECT_EQ(k.spend_records(), 1);
}

TEST(AccountKeys, AlwaysOneKeyActingInFull) {
  Keys k;
  const StoredKey own = StoredKey::ed25519(k.a);
  // The own key alone: it may not go.
  EXPECT_EQ(k.remove(own), "rejected: the account would have no key that acts in full");
  EXPECT_FALSE(own_key_removed(k.c, k.a).value());
  EXPECT_EQ(k.add(ed(0x50), spending()), "ok");
  EXPECT_EQ(k.remove(own), "rejected: the account would have no key that acts in full");
  // With a registered full key it may.
  EXPECT_EQ(k.add(ed(0x51), kFull), "ok");
  EXPECT_EQ(k.remove(own), "ok");
  EXPECT_TRUE(own_key_removed(k.c, k.a).value());
  EXPECT_EQ(k.remove(own), "rejected: key already removed");
  EXPECT_EQ(k.add(own, kFull), "rejected: the account's own key needs no registration");
  // Demoting the last full key is refused and leaves it full; so is removing it.
  EXPECT_EQ(k.add(ed(0x51), spending()), "rejected: the account would have no key that acts in full");
  EXPECT_EQ(k.role_of(ed(0x51)), kFull);
  EXPECT_EQ(k.remove(ed(0x51)), "rejected: the account would have no key that acts in full");
  EXPECT_EQ(k.remove(ed(0x52)), "rejected: key not registered");
  EXPECT_EQ(count_full_keys(k.c, k.a).value(), 1u);

  // The own key's signatures are refused from now on.
  V1Transaction tx = transfer_tx(k.a, filled<32>(0x42), 1);
  tx.signatures = {own_auth(k.own, tx)};
  auto roles = resolve_signer_roles(k.c, tx).value();
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message, "this key was removed from the account");
}

TEST(AccountKeys, LastRegisteredFullKeyMayGoWhileTheOwnKeySigns) {
  Keys k;
  EXPECT_EQ(k.add(ed(0x51), kFull), "ok");
  EXPECT_EQ(k.remove(ed(0x51)), "ok");
  EXPECT_EQ(k.remove(ed(0x51)), "rejected: key not registered");
  EXPECT_EQ(count_full_keys(k.c, k.a).value(), 1u);
}

TEST(AccountKeys, InTransactions) {
  Keys k;
  k.fund(k.a, 1'000'000);
  const V1Action add_full{V1Action::AddKey{ed(0x51), kFull}};
  const V1Action remove_own{V1Action::RemoveKey{StoredKey::ed25519(k.a)}};
  // Removing the own key before a full key exists in the same transaction is refused and undone.
  EXPECT_EQ(k.apply(k.own, {remove_own, add_full}),
            (V1TxResult{1, "action 0: the account would have no key that acts in full"}));
  EXPECT_FALSE(k.role_of(ed(0x51)).has_value());
  EXPECT_EQ(k.apply(k.own, {add_full, remove_own}), (V1TxResult{0, ""}));
  EXPECT_TRUE(own_key_removed(k.c, k.a).value());
  EXPECT_EQ(k.apply(k.own, {add_full}), (V1TxResult{1, "this key was removed from the account"}));
}

}  // namespace
}  // namespace pb
