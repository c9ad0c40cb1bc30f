#include "ledgerd/v1/identity.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(IdentityView, UnknownAccount) {
  AccountLedger l;
  EXPECT_EQ(identity_view(l.c, filled<32>(0x42)).value(),
            R"({"handle":null,"keys":[],"lanes":[],"ownKeyRemoved":false,"pendingRecovery":null,"recovery":null})");
}

TEST(IdentityView, PopulatedAccount) {
  AccountLedger l;
  const Key32 x = filled<32>(0x11), other = filled<32>(0x99);
  const Key32 ga = filled<32>(0xaa), gb = filled<32>(0xbb), gc = filled<32>(0xcc);
  l.fund(x, 5'000'000'000);
  const auto as_x = [&](auto f) { return l.run(x, f); };
  ASSERT_EQ(as_x([](ExecContext& ctx) { return execute_handle(ctx, to_bytes("alice")); }), "ok");
  // Added passkey first: the listing follows the stored key's bytes, so the Ed25519 key (kind 0)
  // comes first.
  const KeyRole limits{SpendingLimits{1, 2, {other}, 3}};
  ASSERT_EQ(as_x([&](ExecContext& ctx) {
              return execute_add_key(ctx, StoredKey::passkey(P256Key{0x02, 0xde, 0xad}), limits);
            }),
            "ok");
  ASSERT_EQ(as_x([&](ExecContext& ctx) {
              return execute_add_key(ctx, StoredKey::ed25519(filled<32>(0x22)), KeyRole{KeyRole::Full{}});
            }),
            "ok");
  ASSERT_EQ(as_x([&](ExecContext& ctx) { return execute_remove_key(ctx, StoredKey::ed25519(x)); }), "ok");
  ASSERT_EQ(as_x([&](ExecContext& ctx) { return execute_set_recovery(ctx, {gb, ga, gc}, 3, 172'800); }), "ok");
  const StoredKey new_key = StoredKey::ed25519(filled<32>(0x33));
  for (const Key32& g : {ga, gb})
    ASSERT_EQ(l.run(g, [&](ExecContext& ctx) { return execute_approve_recovery(ctx, x, new_key); }), "ok");
  l.exec("INSERT INTO lanes(account,lane,next) VALUES(?1,3,'7')", x);
  l.exec("INSERT INTO lanes(account,lane,next) VALUES(?1,0,'12')", x);
  l.exec("INSERT INTO lanes(account,lane,next) VALUES(?1,1,'5')", other);  // another account's lane

  const std::string head = R"({"handle":"alice","keys":[{"key":"00)" + rep("22", 32) +
                           R"(","role":"full"},{"key":"0102dead)" + rep("00", 30) +
                           R"(","role":"spending"}],"lanes":[{"lane":0,"next":"12"},{"lane":3,"next":"7"}],)" +
                           R"("ownKeyRemoved":true,"pendingRecovery":{"approvals":)";
  const std::string tail = R"(},"recovery":{"delaySeconds":172800,"guardians":[")" + rep("bb", 32) + R"(",")" +
                           rep("aa", 32) + R"(",")" + rep("cc", 32) + R"("],"threshold":3}})";
  const std::string new_key_hex = "00" + rep("33", 32);
  EXPECT_EQ(identity_view(l.c, x).value(), head + R"(2,"newKey":")" + new_key_hex + R"(","readyAt":null)" + tail);

  ASSERT_EQ(l.run(gc, [&](ExecContext& ctx) { return execute_approve_recovery(ctx, x, new_key); }), "ok");
  EXPECT_EQ(identity_view(l.c, x).value(), head + R"(3,"newKey":")" + new_key_hex + R"(","readyAt":10172800)" + tail);

  // After the recovery finishes, only the new key remains, in full, and the own key stays off.
  l.time += 172'800;
  ASSERT_EQ(l.run(other, [&](ExecContext& ctx) { return execute_finish_recovery(ctx, x); }), "ok");
  EXPECT_EQ(identity_view(l.c, x).value(),
            R"({"handle":"alice","keys":[{"key":")" + new_key_hex +
                R"(","role":"full"}],"lanes":[{"lane":0,"next":"12"},{"lane":3,"next":"7"}],"ownKeyRemoved":true,)" +
                R"("pendingRecovery":null,"recovery":{"delaySeconds":172800,"guardians":[")" + rep("bb", 32) +
                R"(",")" + rep("aa", 32) + R"(",")" + rep("cc", 32) + R"("],"threshold":3}})");
}

TEST(IdentityView, StoredValues) {
  const auto view = [](const char* sql) {
    AccountLedger l;
    l.exec(sql, filled<32>(0x11));
    auto r = identity_view(l.c, filled<32>(0x11));
    return r ? *r : "error: " + r.error().text();
  };
  // A handle is shown as UTF-8 with invalid bytes replaced; a stored text as it stands.
  EXPECT_EQ(view("INSERT INTO handles(handle,account) VALUES(X'61FF62C3A9', ?1)").substr(0, 20),
            "{\"handle\":\"a\xEF\xBF\xBD"
            "b\xC3\xA9\",");
  EXPECT_EQ(view("INSERT INTO lanes(account,lane,next) VALUES(?1,2,'0012')").find(R"({"lane":2,"next":"0012"})") !=
                std::string::npos,
            true);
  EXPECT_EQ(view("INSERT INTO recovery_pending VALUES(?1,X'01',zeroblob(70),-5)")
                    .find(R"("pendingRecovery":{"approvals":2,"newKey":"01","readyAt":-5})") != std::string::npos,
            true);
  // Values of the wrong type or range are internal errors, never a document.
  for (const char* sql : {"INSERT INTO lanes(account,lane,next) VALUES(?1,65536,'1')",
                          "INSERT INTO lanes(account,lane,next) VALUES(?1,-1,'1')",
                          "INSERT INTO lanes(account,lane,next) VALUES(?1,1,X'3132')",
                          "INSERT INTO handles(handle,account) VALUES('alice', ?1)",
                          "INSERT INTO recovery VALUES(?1, zeroblob(31), 1, 86400)"})
    EXPECT_EQ(view(sql).rfind("error: ", 0), 0u) << sql;
}

}  // namespace
}  // namespace pb
