#include "ledgerd/v1/recovery.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "account_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr uint32_t kDay = 86'400;

struct Guarded : AccountLedger {
  SigningKey own = key_of(1);
  Key32 x = own.public_key();  // the protected account
  Key32 ga = filled<32>(0xa0), gb = filled<32>(0xb0), gc = filled<32>(0xc0);
  SigningKey new_signer = key_of(7);
  StoredKey k1 = StoredKey::ed25519(new_signer.public_key());
  StoredKey k2 = StoredKey::passkey(P256Key{0x02, 0x22});

  std::string set(std::vector<Key32> guardians, uint8_t threshold, uint32_t delay, const Key32* who = nullptr) {
    return run(who ? *who : x,
               [&](ExecContext& ctx) { return execute_set_recovery(ctx, guardians, threshold, delay); });
  }
  std::string approve(const Key32& guardian, const StoredKey& key) {
    return run(guardian, [&](ExecContext& ctx) { return execute_approve_recovery(ctx, x, key); });
  }
  std::string cancel() {
    return run(x, [&](ExecContext& ctx) { return execute_cancel_recovery(ctx); });
  }
  std::string finish(const Key32& sender) {
    return run(sender, [&](ExecContext& ctx) { return execute_finish_recovery(ctx, x); });
  }

  // The pending recovery as "{new key kind}:{approvers' first bytes}:{ready}", or "none".
  std::string pending() {
    auto st = c.prepare("SELECT new_key,approvals,ready_at FROM recovery_pending WHERE account=?1");
    PB_CHECK(st && st->bind_blob(1, x), "pending");
    if (!st->step().value()) return "none";
    const Bytes key = to_bytes(st->column_blob(0).value());
    const Bytes approvals = to_bytes(st->column_blob(1).value());
    std::string out = key == k1.stored_form() ? "k1:" : key == k2.stored_form() ? "k2:" : "other:";
    for (size_t i = 0; i < approvals.size(); i += 32) out += fmt::format("{:02x}", approvals[i]);
    out += ":";
    out += st->column_type(2) == SQLITE_NULL ? "null" : std::to_string(st->column_int64(2).value());
    return out;
  }
};

TEST(Recovery, SettingsRules) {
  std::vector<Key32> eight;
  for (uint8_t i = 1; i <= 8; ++i) eight.push_back(filled<32>(0x10 + i));
  Guarded g;
  const Key32 a = g.ga, b = g.gb;
  struct Case {
    std::vector<Key32> guardians;
    uint8_t threshold;
    uint32_t delay;
    std::string expected;
  } cases[] = {
      {{}, 0, 0, "ok"},
      {{}, 0, 5, "ok"},  // the delay is not looked at without guardians
      {{}, 1, kDay, "rejected: threshold must be 0 with no guardians"},
      {eight, 8, kDay, "ok"},
      {eight, 9, kDay, "rejected: threshold must be between 1 and the number of guardians"},
      {eight, 0, kDay, "rejected: threshold must be between 1 and the number of guardians"},
      {{a, b}, 1, kDay - 1, "rejected: delay must be between 1 and 30 days"},
      {{a, b}, 1, kDay, "ok"},
      {{a, b}, 1, 30 * kDay, "ok"},
      {{a, b}, 1, 30 * kDay + 1, "rejected: delay must be between 1 and 30 days"},
      {{a, b, a}, 1, kDay, "rejected: guardians must be distinct and not the account itself"},
      {{a, g.x}, 1, kDay, "rejected: guardians must be distinct and not the account itself"},
      // Distinctness is checked before the threshold, the threshold before the delay.
      {{a, a}, 0, 0, "rejected: guardians must be distinct and not the account itself"},
      {{a}, 2, 0, "rejected: threshold must be between 1 and the number of guardians"},
  };
  for (const Case& c : cases) {
    Guarded f;
    EXPECT_EQ(f.set(c.guardians, c.threshold, c.delay), c.expected) << c.guardians.size() << "/" << int(c.threshold);
  }
}

TEST(Recovery, SettingsStoredInOrderAndPendingDropped) {
  Guarded g;
  EXPECT_EQ(load_recovery(g.c, g.x).value(), std::nullopt);
  EXPECT_EQ(g.set({g.gb, g.ga}, 1, 2 * kDay), "ok");
  EXPECT_EQ(load_recovery(g.c, g.x).value(), (Recovery{{g.gb, g.ga}, 1, 2 * kDay}));
  Bytes stored(g.gb.begin(), g.gb.end());
  stored.insert(stored.end(), g.ga.begin(), g.ga.end());
  {
    auto st = g.c.prepare("SELECT count(*) FROM recovery WHERE guardians=?1 AND threshold=1 AND delay=172800");
    ASSERT_TRUE(st && st->bind_blob(1, stored) && st->step().value());
    EXPECT_EQ(st->column_int64(0).value(), 1);
  }
  // The same settings again still drop a pending recovery.
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
  EXPECT_NE(g.pending(), "none");
  EXPECT_EQ(g.set({g.gb, g.ga}, 1, 2 * kDay), "ok");
  EXPECT_EQ(g.pending(), "none");
  // A refused change keeps the settings and the pending recovery it would have dropped.
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
  EXPECT_EQ(g.set({g.ga}, 1, 1), "rejected: delay must be between 1 and 30 days");
  EXPECT_NE(g.pending(), "none");
  EXPECT_EQ(load_recovery(g.c, g.x).value(), (Recovery{{g.gb, g.ga}, 1, 2 * kDay}));
  // No guardians: settings and pending recovery both go.
  EXPECT_EQ(g.set({}, 0, 0), "ok");
  EXPECT_EQ(load_recovery(g.c, g.x).value(), std::nullopt);
  EXPECT_EQ(g.pending(), "none");
}

TEST(Recovery, ApprovalStateMachine) {
  Guarded g;
  const uint64_t t0 = g.time;
  EXPECT_EQ(g.approve(g.ga, g.k1), "rejected: the account has no recovery set");
  EXPECT_EQ(g.set({g.ga, g.gb, g.gc}, 2, kDay), "ok");
  EXPECT_EQ(g.approve(filled<32>(0xd0), g.k1), "rejected: not a guardian of the account");
  EXPECT_EQ(g.approve(g.x, g.k1), "rejected: not a guardian of the account");

  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
  EXPECT_EQ(g.pending(), "k1:a0:null");
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");  // again: nothing changes
  EXPECT_EQ(g.pending(), "k1:a0:null");
  g.time += 5;
  EXPECT_EQ(g.approve(g.gb, g.k1), "ok");  // agreed: ready a day after this approval
  EXPECT_EQ(g.pending(), fmt::format("k1:a0b0:{}", t0 + 5 + kDay));
  g.time += 100;
  EXPECT_EQ(g.approve(g.gc, g.k1), "ok");  // appended; the ready time stays
  EXPECT_EQ(g.pending(), fmt::format("k1:a0b0c0:{}", t0 + 5 + kDay));

  // Another key restarts even an agreed recovery with only this approval.
  EXPECT_EQ(g.approve(g.gc, g.k2), "ok");
  EXPECT_EQ(g.pending(), "k2:c0:null");
  EXPECT_EQ(g.approve(g.gb, g.k1), "ok");
  EXPECT_EQ(g.pending(), "k1:b0:null");

  // Threshold 1: the approval for another key fixes a new ready time at once.
  EXPECT_EQ(g.set({g.ga, g.gb, g.gc}, 1, 3 * kDay), "ok");
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
  EXPECT_EQ(g.pending(), fmt::format("k1:a0:{}", g.time + kDay * 3));
  g.time += 7;
  EXPECT_EQ(g.approve(g.gb, g.k2), "ok");
  EXPECT_EQ(g.pending(), fmt::format("k2:b0:{}", g.time + kDay * 3));

  // Cancel drops it whether agreed or not; the settings stay.
  EXPECT_EQ(g.cancel(), "ok");
  EXPECT_EQ(g.pending(), "none");
  EXPECT_EQ(g.cancel(), "rejected: no pending recovery");
  EXPECT_TRUE(load_recovery(g.c, g.x).value().has_value());
}

TEST(Recovery, FinishToANewKey) {
  Guarded g;
  const Key32 stranger = filled<32>(0xe5);
  const StoredKey old_key = StoredKey::ed25519(filled<32>(0x55));
  g.exec("INSERT INTO account_keys(account,key,role) VALUES(?1,X'00" + std::string(64, '5') + "',X'')", g.x);
  g.exec("INSERT INTO spending(account,key,day,spent) VALUES(?1,X'00" + std::string(64, '5') + "',3,'9')", g.x);
  ASSERT_EQ(g.set({g.ga, g.gb, g.gc}, 2, kDay), "ok");

  EXPECT_EQ(g.finish(stranger), "rejected: no recovery agreed for the account");
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
  EXPECT_EQ(g.finish(stranger), "rejected: no recovery agreed for the account");
  EXPECT_EQ(g.approve(g.gb, g.k1), "ok");
  const uint64_t ready = g.time + kDay;
  g.time = ready - 1;
  EXPECT_EQ(g.finish(stranger), "rejected: the recovery delay has not passed");
  g.time = ready;
  EXPECT_EQ(g.finish(stranger), "ok");  // anyone may send it, at exactly the ready time
  EXPECT_EQ(g.finish(stranger), "rejected: no recovery agreed for the account");

  EXPECT_EQ(g.count("SELECT count(*) FROM account_keys WHERE account=?1", g.x), 1);
  EXPECT_EQ(key_role(g.c, g.x, g.k1).value(), KeyRole{KeyRole::Full{}});
  EXPECT_FALSE(key_role(g.c, g.x, old_key).value().has_value());
  EXPECT_TRUE(own_key_removed(g.c, g.x).value());
  EXPECT_EQ(g.count("SELECT count(*) FROM spending WHERE account=?1", g.x), 0);
  EXPECT_EQ(g.pending(), "none");
  EXPECT_EQ(load_recovery(g.c, g.x).value(), (Recovery{{g.ga, g.gb, g.gc}, 2, kDay}));

  // The new key signs as a registered full key; the old own key is refused.
  V1Transaction tx = transfer_tx(g.x, filled<32>(0x42), 1);
  tx.signatures = {registered_auth(g.x, g.new_signer, tx)};
  auto roles = resolve_signer_roles(g.c, tx).value();
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, SignerRoles{KeyRole{KeyRole::Full{}}});
  tx.signatures = {own_auth(g.own, tx)};
  EXPECT_EQ(resolve_signer_roles(g.c, tx).value().error().message, "this key was removed from the account");
}

TEST(Recovery, FinishToTheOwnKeyReEnablesIt) {
  Guarded g;
  // The own key was switched off in favour of a registered full key, which is then lost.
  g.exec("INSERT INTO account_keys(account,key,role) VALUES(?1,X'00" + std::string(64, '5') + "',X'')", g.x);
  g.exec("INSERT INTO primary_removed(account) VALUES(?1)", g.x);
  ASSERT_EQ(g.set({g.ga}, 1, kDay), "ok");
  const StoredKey own = StoredKey::ed25519(g.x);
  EXPECT_EQ(g.approve(g.ga, own), "ok");
  g.time += kDay;
  EXPECT_EQ(g.finish(g.ga), "ok");
  EXPECT_EQ(g.count("SELECT count(*) FROM account_keys WHERE account=?1", g.x), 0);
  EXPECT_FALSE(own_key_removed(g.c, g.x).value());
  V1Transaction tx = transfer_tx(g.x, filled<32>(0x42), 1);
  tx.signatures = {own_auth(g.own, tx)};
  EXPECT_TRUE(resolve_signer_roles(g.c, tx).value().has_value());

  // A passkey account recovered to its own passkey: recognised by the passkey's address.
  const P256Key pk{0x03, 0x77};
  const Key32 px = passkey_address(pk);
  g.exec("INSERT INTO primary_removed(account) VALUES(?1)", px);
  ASSERT_EQ(g.set({g.ga}, 1, kDay, &px), "ok");
  EXPECT_EQ(g.run(g.ga, [&](ExecContext& ctx) { return execute_approve_recovery(ctx, px, StoredKey::passkey(pk)); }),
            "ok");
  g.time += kDay;
  EXPECT_EQ(g.run(g.gb, [&](ExecContext& ctx) { return execute_finish_recovery(ctx, px); }), "ok");
  EXPECT_FALSE(own_key_removed(g.c, px).value());
  EXPECT_EQ(g.count("SELECT count(*) FROM account_keys WHERE account=?1", px), 0);
}

TEST(Recovery, StoredValuesOutOfForm) {
  Guarded g;
  const auto load_error = [&](const char* sql) {
    Guarded f;
    f.exec(sql, f.x);
    auto r = load_recovery(f.c, f.x);
    return r ? std::string("loaded") : r.error().message();
  };
  EXPECT_EQ(load_error("INSERT INTO recovery VALUES(?1, zeroblob(33), 1, 86400)"), "invalid stored recovery guardians");
  EXPECT_EQ(load_error("INSERT INTO recovery VALUES(?1, zeroblob(32), 256, 86400)"),
            "invalid stored recovery threshold");
  EXPECT_EQ(load_error("INSERT INTO recovery VALUES(?1, zeroblob(32), 1, 4294967296)"),
            "invalid stored recovery delay");
  EXPECT_EQ(load_error("INSERT INTO recovery VALUES(?1, zeroblob(32), 255, 4294967295)"), "loaded");

  // A stored new key of the wrong form refuses the block, it is never taken as a key.
  for (const char* key : {"X''",
                          "X'02"
                          "00000000000000000000000000000000000000000000000000000000000000"
                          "00'",
                          "X'00"
                          "000000000000000000000000000000000000000000000000000000000000000000'"}) {
    Guarded f;
    f.exec(std::string("INSERT INTO recovery_pending VALUES(?1,") + key + ",X'',5)", f.x);
    EXPECT_EQ(f.finish(f.ga), "error: invalid stored key") << key;
  }

  // A ready time beyond the signed 64-bit range is an internal error.
  ASSERT_EQ(g.set({g.ga}, 1, kDay), "ok");
  g.time = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - kDay + 1;
  EXPECT_EQ(g.approve(g.ga, g.k1).rfind("error: ", 0), 0u);
  g.time = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - kDay;
  EXPECT_EQ(g.approve(g.ga, g.k1), "ok");
}

}  // namespace
}  // namespace pb
