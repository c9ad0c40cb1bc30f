#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "ledgerd/routes/routes.hpp"

namespace pb {
namespace {

using namespace pb::testing;

// Each account action reaches its own handler: every action below earns a refusal only that
// handler gives, so an entry wired to the wrong handler (or left empty) shows.
TEST(AccountRoutes, EachActionReachesItsHandler) {
  const SigningKey k = key_of(1);
  const Key32 a = k.public_key();
  struct Case {
    V1Action action;
    const char* log;
  } cases[] = {
      {V1Action{V1Action::Handle{std::nullopt}}, "action 0: no handle to release"},
      {V1Action{V1Action::AddKey{StoredKey::ed25519(a), KeyRole{KeyRole::Full{}}}},
       "action 0: the account's own key needs no registration"},
      {V1Action{V1Action::RemoveKey{StoredKey::ed25519(filled<32>(9))}}, "action 0: key not registered"},
      {V1Action{V1Action::SetRecovery{{}, 1, 0}}, "action 0: threshold must be 0 with no guardians"},
      {V1Action{V1Action::ApproveRecovery{filled<32>(9), StoredKey::ed25519(a)}},
       "action 0: the account has no recovery set"},
      {V1Action{V1Action::CancelRecovery{}}, "action 0: no pending recovery"},
      {V1Action{V1Action::FinishRecovery{filled<32>(9)}}, "action 0: no recovery agreed for the account"},
  };
  AccountLedger l;
  l.routes = ledger_action_routes(nullptr);
  l.fund(a, 1'000'000);
  for (const Case& c : cases) EXPECT_EQ(l.apply(k, {c.action}), (V1TxResult{1, c.log})) << c.log;
  // And a success through the assembled table: a handle is set and its fee burned.
  l.fund(a, 2'000'000'000);
  EXPECT_EQ(l.apply(k, {V1Action{V1Action::Handle{to_bytes("alice")}}}), (V1TxResult{0, ""}));
  EXPECT_EQ(account_for_handle(l.c, as_bytes("alice")).value(), a);
}

}  // namespace
}  // namespace pb
