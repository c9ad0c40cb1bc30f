#include "ledgerd/v1/handles.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;

constexpr uint64_t kFee = 1'000'000'000;  // one coin

Bytes name(std::string_view s) { return to_bytes(s); }

struct Handles : AccountLedger {
  Key32 a = filled<32>(0xa1), b = filled<32>(0xb2);
  std::string set(const Key32& who, std::string_view n) {
    return run(who, [&](ExecContext& ctx) { return execute_handle(ctx, name(n)); });
  }
  std::string release(const Key32& who) {
    return run(who, [&](ExecContext& ctx) { return execute_handle(ctx, std::nullopt); });
  }
  std::optional<Key32> holder(std::string_view n) { return account_for_handle(c, as_bytes(n)).value(); }
};

TEST(Handles, SetMoveAndTake) {
  Handles h;
  h.fund(h.a, 3 * kFee);
  h.fund(h.b, kFee);
  EXPECT_EQ(h.set(h.a, "alice"), "ok");
  EXPECT_EQ(h.last_burn, kFee);
  EXPECT_EQ(h.balance(h.a), 2 * kFee);
  EXPECT_EQ(h.holder("alice"), h.a);
  // Stored as a blob, so a lookup by a bound blob matches.
  EXPECT_EQ(h.count("SELECT count(*) FROM handles WHERE typeof(handle)='blob' AND account=?1", h.a), 1);

  EXPECT_EQ(h.set(h.b, "alice"), "rejected: handle taken");
  EXPECT_EQ(h.balance(h.b), kFee);

  // A move pays again and frees the old name, which another account can then take.
  EXPECT_EQ(h.set(h.a, "bob"), "ok");
  EXPECT_EQ(h.balance(h.a), kFee);
  EXPECT_EQ(h.holder("alice"), std::nullopt);
  EXPECT_EQ(h.holder("bob"), h.a);
  EXPECT_EQ(h.set(h.b, "alice"), "ok");
  EXPECT_EQ(h.balance(h.b), 0u);  // exactly the fee
  EXPECT_EQ(h.holder("alice"), h.b);

  // The name already held: a no-op, even at balance 0.
  EXPECT_EQ(h.set(h.b, "alice"), "ok");
  EXPECT_EQ(h.last_burn, 0u);
  EXPECT_EQ(h.balance(h.b), 0u);
}

TEST(Handles, FeeBoundaryAndRelease) {
  Handles h;
  h.fund(h.a, kFee - 1);
  EXPECT_EQ(h.set(h.a, "carol"), "rejected: cannot pay the handle fee");
  EXPECT_EQ(h.balance(h.a), kFee - 1);
  EXPECT_EQ(h.holder("carol"), std::nullopt);
  EXPECT_EQ(h.set(filled<32>(0x77), "carol"), "rejected: cannot pay the handle fee");  // no account row
  EXPECT_FALSE(load_account(h.c, filled<32>(0x77)).value().has_value());

  h.fund(h.a, kFee);
  EXPECT_EQ(h.set(h.a, "carol"), "ok");
  EXPECT_EQ(h.release(h.a), "ok");
  EXPECT_EQ(h.last_burn, 0u);
  EXPECT_EQ(h.balance(h.a), 0u);
  EXPECT_EQ(h.holder("carol"), std::nullopt);
  EXPECT_EQ(h.release(h.a), "rejected: no handle to release");
}

TEST(Handles, LookupEdges) {
  Handles h;
  EXPECT_EQ(account_for_handle(h.c, ByteView()).value(), std::nullopt);
  h.exec("INSERT INTO handles(handle,account) VALUES(X'', ?1)", h.a);
  EXPECT_EQ(account_for_handle(h.c, ByteView()).value(), h.a);  // empty binds as a zero-length blob
  // A text bind of the same characters is another value to SQLite: the name stays unheld.
  h.exec("INSERT INTO handles(handle,account) VALUES('dave', ?1)", h.b);
  EXPECT_EQ(h.holder("dave"), std::nullopt);
  h.exec("INSERT INTO handles(handle,account) VALUES(X'657665', substr(?1,1,31))", h.a);
  auto bad = account_for_handle(h.c, as_bytes("eve"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid stored account");
}

// Whole transactions: the burn reaches the chain totals only when every action succeeds.
TEST(Handles, InTransactions) {
  Handles h;
  const SigningKey k = key_of(5);
  const Key32 id = k.public_key();
  h.fund(id, 10 * kFee);
  const auto set = [](std::string_view n) { return V1Action{V1Action::Handle{name(n)}}; };
  const V1Action release{V1Action::Handle{std::nullopt}};
  const uint64_t fee_burn = 450;  // of the 500 fee, 50 go to the proposer

  // The same name twice: charged once.
  EXPECT_EQ(h.apply(k, {set("alice"), set("alice")}), (V1TxResult{0, ""}));
  EXPECT_EQ(h.balance(id), 10 * kFee - kFee - 500);
  EXPECT_EQ(h.totals.burned, kFee + fee_burn);
  EXPECT_EQ(h.holder("alice"), id);

  // Set and release in one transaction: burned once, no name left.
  SupplyTotals before = h.totals;
  EXPECT_EQ(h.apply(k, {set("bob"), release}), (V1TxResult{0, ""}));
  EXPECT_EQ(h.totals.burned, before.burned + kFee + fee_burn);
  EXPECT_EQ(h.totals.supply, before.supply - kFee - fee_burn);
  EXPECT_EQ(h.holder("bob"), std::nullopt);
  EXPECT_EQ(h.holder("alice"), std::nullopt);

  // A later rejected action undoes the new name and its fee; only the transaction fee stays.
  h.fund(filled<32>(0x99), 0);
  const uint64_t balance = h.balance(id);
  before = h.totals;
  EXPECT_EQ(h.apply(k, {set("carol"), V1Action{V1Action::Transfer{filled<32>(0x99), 100 * kFee}}}),
            (V1TxResult{1, "action 1: insufficient funds"}));
  EXPECT_EQ(h.balance(id), balance - 500);
  EXPECT_EQ(h.totals.burned, before.burned + fee_burn);
  EXPECT_EQ(h.totals.supply, before.supply - fee_burn);
  EXPECT_EQ(h.holder("carol"), std::nullopt);

  // A refused set leaves the chain totals to the fee as well.
  before = h.totals;
  h.fund(h.b, 2 * kFee);
  EXPECT_EQ(h.set(h.b, "dave"), "ok");
  EXPECT_EQ(h.apply(k, {set("dave")}), (V1TxResult{1, "action 0: handle taken"}));
  EXPECT_EQ(h.totals.burned, before.burned + fee_burn);
}

}  // namespace
}  // namespace pb
