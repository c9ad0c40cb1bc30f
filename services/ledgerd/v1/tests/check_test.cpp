/*
 * Runs check_v1_transaction against a small ledger and pins down both its verdicts and the order
 * in which its rules answer. CheckFixture builds the ledger and keys, a test changes the ledger or
 * the transaction, signing comes last, and check turns the nested result into one string to
 * compare. Many table cases break two rules at once, so the expected message shows which rule is
 * reached first. The later tests call the helpers for spending limits, stored roles, key counts
 * and table creation directly.
 */
#include "ledgerd/v1/check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ledgerd/state/values.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "v1_fixture.hpp"

namespace pb {
namespace {

using namespace pb::testing;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDay = 86'400;
// Dividing by kDay gives day 100 with 500 seconds left over, which is why the spending rows
// inserted below use day 100 for today and day 99 for an earlier day.
constexpr uint64_t kNow = 100 * kDay + 500;

// A ledger with a funded account A (own key), a sponsor S, a registered Full key and a registered
// spending key of A, and the transaction being varied.
struct CheckFixture {
  db::Connection c = v1_ledger();
  // stranger is not registered on an account by the fixture, so its signature can verify and still
  // be refused as an unregistered key.
  SigningKey a = key_of(1), s = key_of(2), full = key_of(3), spender = key_of(4), stranger = key_of(5);
  Key32 to = filled<32>(0x77);
  // The empty recipient list means any recipient is allowed, as the case within limits shows. The
  // daily limit is below twice the per-transaction limit, so the two can be hit separately.
  SpendingLimits limits{.per_tx_limit = 1'000, .daily_limit = 1'500, .recipients = {}, .expiry = std::nullopt};

  // Uses PB_CHECK because the ASSERT macros of GoogleTest return from the function, which a
  // constructor does not permit.
  CheckFixture() {
    PB_CHECK(store_account(c, a.public_key(), 1'000'000, 0).has_value(), "fund");
    PB_CHECK(store_account(c, s.public_key(), 1'000'000, 0).has_value(), "fund");
    register_key(c, a.public_key(), full.public_key(), KeyRole{KeyRole::Full{}});
    register_key(c, a.public_key(), spender.public_key(), KeyRole{limits});
  }
  // Replaces the spending key's role. A full key is stored with an empty role blob, so the delete
  // leaves full keys alone but drops spending keys of every account. Spending rows are not
  // touched.
  void set_limits(const SpendingLimits& l) {
    ASSERT_TRUE(c.execute_batch("DELETE FROM account_keys WHERE role<>X''"));
    register_key(c, a.public_key(), spender.public_key(), KeyRole{l});
  }
  void exec(std::string_view sql) { ASSERT_TRUE(c.execute_batch(sql)) << sql; }

  // Signs with the own key of A (and S when sponsored) unless `signers` says otherwise.
  enum class By { Own, Full, Spender, Stranger };
  // Must be the last step on a transaction, since a field changed after signing makes the
  // signature invalid. Old signatures are cleared first, so signing again replaces them. The
  // account's authorization goes in first and the sponsor's second, so tx.sponsor has to be set
  // before the call.
  static void sign(V1Transaction& tx, By by, const CheckFixture& f, bool spender_sponsors = false) {
    tx.signatures.clear();
    switch (by) {
      case By::Own: tx.signatures.push_back(own_auth(f.a, tx)); break;
      case By::Full: tx.signatures.push_back(registered_auth(f.a.public_key(), f.full, tx)); break;
      case By::Spender: tx.signatures.push_back(registered_auth(f.a.public_key(), f.spender, tx)); break;
      case By::Stranger: tx.signatures.push_back(registered_auth(f.a.public_key(), f.stranger, tx)); break;
    }
    if (tx.sponsor) {
      // The sponsor S also registered the spending key in the sponsor case.
      tx.signatures.push_back(spender_sponsors ? registered_auth(f.s.public_key(), f.spender, tx) : own_auth(f.s, tx));
    }
  }

  // Flattens two levels of result: a failed outer value means the check itself could not be
  // carried out and gets the prefix "internal: ", while an inner error is a rule that refused the
  // transaction. Keeping them apart lets tests tell corrupt ledger data from a bad transaction.
  std::string check(const V1Transaction& tx, uint64_t time = kNow, uint64_t budget = BLOCK_COMPUTE_BUDGET,
                    CheckMode mode = CheckMode::Check) {
    auto r = check_v1_transaction(c, kNetwork, v1_samples::encode_signed(tx), tx, time, budget, mode);
    if (!r) return "internal: " + r.error().text();
    return *r ? "ok" : r->error().message;
  }
  // The same with the signatures judged by the caller first, as admission does.
  std::string check_judged(const V1Transaction& tx) {
    const Bytes raw = v1_samples::encode_signed(tx);
    // A new cache per call means the verdict comes from this transaction's signatures and not from
    // an earlier call.
    VerifiedTxCache fresh;
    const Signatures judged = verify_v1_signatures(fresh, raw, tx) ? Signatures::verified : Signatures::invalid;
    // Built after the case has changed the ledger, so a fee parameter inserted by setup is already
    // in place.
    BlockFeeParams fees(c);
    SqlRows rows(c);
    auto r =
        check_v1_transaction(c, rows, fees, kNetwork, raw, tx, kNow, BLOCK_COMPUTE_BUDGET, CheckMode::Check, judged);
    if (!r) return "internal: " + r.error().text();
    return *r ? "ok" : r->error().message;
  }
};

struct Case {
  const char* what;
  // A setup that signs before its last change does so on purpose, to leave a signature that no
  // longer matches.
  std::function<void(CheckFixture&, V1Transaction&)> setup;  // changes ledger and tx, then signs
  std::string expected;
};

void own(CheckFixture& f, V1Transaction& tx) { CheckFixture::sign(tx, CheckFixture::By::Own, f); }
void spend(CheckFixture& f, V1Transaction& tx) { CheckFixture::sign(tx, CheckFixture::By::Spender, f); }

// The paired faults fix this order: network and expiry before signatures, then spending key rules,
// compute limit, sequence, and fees. Within the spending rules, recipients and an overflowing sum
// come before key expiry, and key expiry before the per-transaction limit. Moving a rule in the
// check changes which message a doubly wrong transaction gets, and a case here fails.
TEST(V1Check, RejectionsAndWhichRuleWins) {
  using By = CheckFixture::By;
  const Case cases[] = {
      {"plain transfer", own, "ok"},
      {"wrong network",
       [](auto& f, auto& tx) {
         tx.network[0] ^= 1;
         own(f, tx);
       },
       "wrong network"},
      {"network before signatures",
       [](auto& f, auto& tx) {
         own(f, tx);
         // Changed after signing, so the network and the signature are both wrong and the network
         // must answer.
         tx.network[0] ^= 1;
       },
       "wrong network"},
      {"expired",
       [](auto& f, auto& tx) {
         tx.expiry = kNow - 1;
         own(f, tx);
       },
       "expired"},
      {"expiry equal to time",
       [](auto& f, auto& tx) {
         // The expiry is inclusive: a transaction is still accepted at its expiry time and refused
         // one second later.
         tx.expiry = kNow;
         own(f, tx);
       },
       "ok"},
      {"expired before signatures",
       [](auto& f, auto& tx) {
         own(f, tx);
         tx.expiry = kNow - 1;
       },
       "expired"},
      {"bad signature",
       [](auto& f, auto& tx) {
         own(f, tx);
         // The fee is still acceptable as a value; only the signature stops matching, because it
         // covers max_fee.
         tx.max_fee += 1;
       },
       "invalid authorization"},
      {"own key removed",
       [](auto& f, auto& tx) {
         auto st = f.c.prepare("INSERT INTO primary_removed(account) VALUES(?1)");
         ASSERT_TRUE(st && st->bind_blob(1, f.a.public_key()) && st->run());
         own(f, tx);
       },
       "this key was removed from the account"},
      {"registered full key", [](auto& f, auto& tx) { CheckFixture::sign(tx, By::Full, f); }, "ok"},
      {"key not registered", [](auto& f, auto& tx) { CheckFixture::sign(tx, By::Stranger, f); },
       "key not registered for the account"},
      {"spending key sponsors (all transfers)",
       [](auto& f, auto& tx) {
         // The spending key is registered on S too, so the refusal comes from its role and not
         // from a missing registration.
         register_key(f.c, f.s.public_key(), f.spender.public_key(), KeyRole{f.limits});
         tx.sponsor = f.s.public_key();
         CheckFixture::sign(tx, By::Own, f, true);
       },
       "a spending key cannot sponsor"},
      {"spending key with a non-transfer",
       [](auto& f, auto& tx) {
         tx.actions.push_back(V1Action{V1Action::Handle{std::nullopt}});
         spend(f, tx);
       },
       "a spending key may only transfer"},
      {"spending key within limits",
       [](auto& f, auto& tx) {
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1'000}}};
         spend(f, tx);
       },
       "ok"},
      {"recipient not allowed",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {filled<32>(0x66)}, std::nullopt});
         spend(f, tx);
       },
       "recipient not allowed for this spending key"},
      {"self-transfer checked against the list",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {f.to}, std::nullopt});
         // The first transfer goes to an allowed recipient, so only the transfer back to A can
         // cause the refusal. Sending to oneself gets no exemption from the list.
         tx.actions.push_back(V1Action{V1Action::Transfer{f.a.public_key(), 1}});
         spend(f, tx);
       },
       "recipient not allowed for this spending key"},
      {"recipient beats expiry",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {filled<32>(0x66)}, kNow - 1});
         spend(f, tx);
       },
       "recipient not allowed for this spending key"},
      {"spending key expired",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {}, kNow - 1});
         spend(f, tx);
       },
       "spending key expired"},
      {"spending key expiring now",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {}, kNow});
         spend(f, tx);
       },
       "ok"},
      {"over the per-transaction limit",
       [](auto& f, auto& tx) {
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1'001}}};
         spend(f, tx);
       },
       "over the per-transaction limit"},
      {"expiry beats a total above the limit",
       [](auto& f, auto& tx) {
         f.set_limits({1'000, 1'500, {}, kNow - 1});
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1'001}}};
         spend(f, tx);
       },
       "spending key expired"},
      {"overflowing sum beats expiry and the daily limit",
       [](auto& f, auto& tx) {
         f.set_limits({kMax, 1, {}, kNow - 1});
         // Two amounts of 2^63 add up to 2^64, which wraps to 0 in 64 bits and would pass every
         // limit. The per-transaction limit is the largest u64, so only overflow detection can
         // produce this message.
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1ull << 63}}, V1Action{V1Action::Transfer{f.to, 1ull << 63}}};
         spend(f, tx);
       },
       "over the per-transaction limit"},
      {"over the daily limit",
       [](auto& f, auto& tx) {
         // Selecting from account_keys copies the account and key exactly as they are stored, and
         // the role filter picks the spending key. With 600 already spent, 901 more makes 1,501,
         // one over the daily limit of 1,500.
         f.exec(
             "INSERT INTO spending(account,key,day,spent) SELECT account,key,100,'600' FROM account_keys WHERE "
             "role<>X''");
         tx.actions = {V1Action{V1Action::Transfer{f.to, 901}}};
         spend(f, tx);
       },
       "over the daily limit"},
      {"daily limit reached exactly",
       [](auto& f, auto& tx) {
         f.exec(
             "INSERT INTO spending(account,key,day,spent) SELECT account,key,100,'600' FROM account_keys WHERE "
             "role<>X''");
         // 600 + 900 = 1,500, so reaching the limit is allowed and only passing it is refused.
         tx.actions = {V1Action{V1Action::Transfer{f.to, 900}}};
         spend(f, tx);
       },
       "ok"},
      {"an earlier day counts as nothing",
       [](auto& f, auto& tx) {
         // Day 99 has used the whole 1,500. If it were carried into day 100, the total would be
         // 2,500 and the transfer would fail.
         f.exec(
             "INSERT INTO spending(account,key,day,spent) SELECT account,key,99,'1500' FROM account_keys WHERE "
             "role<>X''");
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1'000}}};
         spend(f, tx);
       },
       "ok"},
      {"spending limits before the compute limit",
       [](auto& f, auto& tx) {
         tx.compute_limit = 1'400'001;
         tx.actions = {V1Action{V1Action::Transfer{f.to, 1'001}}};
         spend(f, tx);
       },
       "over the per-transaction limit"},
      {"compute limit 1,400,000",
       [](auto& f, auto& tx) {
         tx.compute_limit = 1'400'000;
         own(f, tx);
       },
       "ok"},
      {"compute limit 1,400,001",
       [](auto& f, auto& tx) {
         tx.compute_limit = 1'400'001;
         own(f, tx);
       },
       "compute limit too high"},
      {"compute limit before sequence",
       [](auto& f, auto& tx) {
         tx.compute_limit = 1'400'001;
         // Also outside the window for a lane whose next is 0, so both rules are broken.
         tx.sequence = 5'000;
         own(f, tx);
       },
       "compute limit too high"},
      {"wrong sequence before the fee",
       [](auto& f, auto& tx) {
         tx.sequence = 5'000;
         tx.max_fee = 0;
         own(f, tx);
       },
       "wrong sequence"},
      {"fee overflow (base)",
       [](auto& f, auto& tx) {
         // The base fee is this value times the number of signatures. One signature would still
         // fit in 64 bits, so the sponsor is needed to double it past the maximum.
         f.exec("INSERT INTO chain_params(name,value) VALUES('fee_per_signature','18446744073709551615')");
         tx.sponsor = f.s.public_key();
         own(f, tx);
       },
       "fee overflow"},
      {"fee overflow (compute)",
       [](auto& f, auto& tx) {
         tx.compute_price = kMax;
         // Raised to the maximum so that the comparison with the base fee passes and the check
         // gets as far as computing the worst fee.
         tx.max_fee = kMax;
         own(f, tx);
       },
       "fee overflow"},
      {"max fee below base fee with two signers",
       [](auto& f, auto& tx) {
         tx.sponsor = f.s.public_key();
         // Two signatures at 500 each make a base fee of 1,000, so 999 is one short.
         tx.max_fee = 999;
         tx.compute_price = 0;
         own(f, tx);
       },
       "max fee below the base fee"},
      {"max fee equal to the base fee with two signers",
       [](auto& f, auto& tx) {
         tx.sponsor = f.s.public_key();
         tx.max_fee = 1'000;
         tx.compute_price = 0;
         own(f, tx);
       },
       "ok"},
      {"max fee below base beats overflow of the worst fee",
       [](auto& f, auto& tx) {
         // One signature costs 500, so 499 fails before the price is multiplied by the compute
         // limit, which would overflow.
         tx.max_fee = 499;
         tx.compute_price = kMax;
         own(f, tx);
       },
       "max fee below the base fee"},
      {"payer without an account",
       [](auto& f, auto& tx) {
         f.exec("DELETE FROM accounts");
         own(f, tx);
       },
       "fee payer cannot pay the fee"},
  };
  for (const Case& c : cases) {
    // Each case gets its own ledger, so deleted accounts or inserted rows do not leak into the
    // next one.
    CheckFixture f;
    V1Transaction tx = transfer_tx(f.a.public_key(), f.to, 5);
    c.setup(f, tx);
    EXPECT_EQ(f.check(tx), c.expected) << c.what;
    // Signatures found valid or invalid beforehand answer at the same step.
    EXPECT_EQ(f.check_judged(tx), c.expected) << c.what << " (judged first)";
  }
}

// Check mode accepts a window of 1,024 sequences starting at the lane's next value, while Deliver
// mode accepts only the next value itself.
TEST(V1Check, SequenceWindow) {
  CheckFixture f;
  auto set_next = [&](std::string_view next) {
    auto st = f.c.prepare(
        "INSERT INTO lanes(account,lane,next) VALUES(?1,3,?2) ON CONFLICT(account,lane) DO UPDATE SET "
        "next=excluded.next");
    ASSERT_TRUE(st && st->bind_blob(1, f.a.public_key()) && st->bind_text(2, next) && st->run());
  };
  // Builds and signs a new transaction for each call, since lane and sequence are set before
  // signing. The default lane matches the one set_next writes.
  auto at = [&](uint64_t seq, CheckMode mode, uint16_t lane = 3) {
    V1Transaction tx = transfer_tx(f.a.public_key(), f.to, 5);
    tx.lane = lane;
    tx.sequence = seq;
    own(f, tx);
    return f.check(tx, kNow, BLOCK_COMPUTE_BUDGET, mode);
  };
  EXPECT_EQ(at(0, CheckMode::Deliver), "ok");  // a lane without a row has next 0
  EXPECT_EQ(at(1, CheckMode::Deliver), "wrong sequence");
  set_next("5");
  for (auto [seq, expected] : std::vector<std::pair<uint64_t, std::string>>{
           {4, "wrong sequence"}, {5, "ok"}, {1'028, "ok"}, {1'029, "wrong sequence"}}) {
    EXPECT_EQ(at(seq, CheckMode::Check), expected) << seq;
  }
  EXPECT_EQ(at(5, CheckMode::Deliver), "ok");
  EXPECT_EQ(at(6, CheckMode::Deliver), "wrong sequence");
  EXPECT_EQ(at(0, CheckMode::Deliver, 4), "ok");  // lanes are independent

  // Adding 1,023 to this value would wrap to 1,012, and a wrapped upper bound would refuse even
  // the next sequence itself.
  set_next(decimal_text(kMax - 10));  // the window stops below the largest u64
  EXPECT_EQ(at(kMax - 10, CheckMode::Check), "ok");
  EXPECT_EQ(at(kMax - 1, CheckMode::Check), "ok");
  EXPECT_EQ(at(kMax, CheckMode::Check), "wrong sequence");

  // The next value is stored as text, so a non-number can get into the row. It must surface as an
  // internal error and not as a wrong sequence.
  set_next("five");
  const std::string broken = at(5, CheckMode::Check);
  EXPECT_NE(broken.find("internal: invalid stored lane"), std::string::npos) << broken;
}

TEST(V1Check, ComputeBudgetAndPayerBoundaries) {
  CheckFixture f;
  V1Transaction tx = transfer_tx(f.a.public_key(), f.to, 5);
  tx.compute_limit = 2'000;
  tx.compute_price = 3;
  tx.max_fee = 6'000;  // worst fee 6,500: the payer needs min(6,500, 6,000)
  own(f, tx);
  // The budget passed in caps the compute limit as well: 2,000 fits exactly, and 1,999 gives the
  // same message as the fixed maximum.
  EXPECT_EQ(f.check(tx, kNow, 2'000, CheckMode::Deliver), "ok");
  EXPECT_EQ(f.check(tx, kNow, 1'999, CheckMode::Deliver), "compute limit too high");

  // A balance of 6,000 covers the capped fee with nothing left for the transfer of 5, yet the
  // check passes: it looks at the fee only, not at the amount being sent. The signed transaction
  // can be reused because only the ledger changes.
  ASSERT_TRUE(store_account(f.c, f.a.public_key(), 6'000, 0));
  EXPECT_EQ(f.check(tx), "ok");
  ASSERT_TRUE(store_account(f.c, f.a.public_key(), 5'999, 0));
  EXPECT_EQ(f.check(tx), "fee payer cannot pay the fee");

  // The sponsor pays, not the account; price 0 makes the worst fee the base fee.
  V1Transaction sponsored = transfer_tx(f.a.public_key(), f.to, 5);
  sponsored.sponsor = f.s.public_key();
  sponsored.compute_price = 0;
  own(f, sponsored);
  // A has nothing, so success depends on the sponsor's balance alone. Two signatures cost 1,000,
  // which S can just pay here and misses by one below.
  ASSERT_TRUE(store_account(f.c, f.a.public_key(), 0, 0));
  ASSERT_TRUE(store_account(f.c, f.s.public_key(), 1'000, 0));
  EXPECT_EQ(f.check(sponsored), "ok");
  ASSERT_TRUE(store_account(f.c, f.s.public_key(), 999, 0));
  EXPECT_EQ(f.check(sponsored), "fee payer cannot pay the fee");
}

TEST(V1Check, SpendingRowAndStoredRoles) {
  CheckFixture f;
  V1Transaction tx = transfer_tx(f.a.public_key(), f.to, 300);
  tx.actions.push_back(V1Action{V1Action::Transfer{filled<32>(0x78), 200}});
  spend(f, tx);
  f.exec("INSERT INTO spending(account,key,day,spent) SELECT account,key,100,'600' FROM account_keys WHERE role<>X''");
  auto row = check_spending_limits(f.c, tx, f.limits, kNow);
  ASSERT_TRUE(row && *row);
  // The returned row carries the day's new total, not just this transaction: 600 stored + 300 +
  // 200 = 1,100.
  EXPECT_EQ(**row, (SpendingRow{100, StoredKey::ed25519(f.spender.public_key()), 1'100}));

  // An own-key first authorization never carries a spending role.
  V1Transaction by_own = tx;
  own(f, by_own);
  // The outer result succeeds and the inner one holds a rejection, so a call with the wrong kind
  // of authorization is refused like a rule and not reported as an internal error.
  auto guard = check_spending_limits(f.c, by_own, f.limits, kNow);
  ASSERT_TRUE(guard);
  ASSERT_FALSE(*guard);
  EXPECT_EQ(guard->error().message, "spending key missing");

  // Stored role blobs: round trip, no-expiry marker, and bad lengths as internal errors.
  const SpendingLimits l{7, 8, {filled<32>(9)}, std::nullopt};
  const Bytes blob = encode_stored_role(KeyRole{l});
  // Two limits and the expiry take 8 bytes each, and a recipient takes 32: 24 + 32 = 56. A missing
  // expiry is written as eight 0xff bytes at offset 16.
  EXPECT_EQ(blob.size(), 56u);
  EXPECT_EQ(Bytes(blob.begin() + 16, blob.begin() + 24), Bytes(8, 0xff));
  EXPECT_EQ(decode_stored_role(blob).value(), KeyRole{l});
  EXPECT_EQ(decode_stored_role({}).value(), KeyRole{KeyRole::Full{}});
  // Valid spending roles are 24 bytes plus a multiple of 32. These lengths fall short of the fixed
  // part or cut a recipient; 0 is left out because an empty blob means a full key.
  for (size_t n : {1u, 23u, 25u, 55u}) {
    auto bad = decode_stored_role(Bytes(n, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid stored role");
  }
  f.exec("UPDATE account_keys SET role=X'0102' WHERE role<>X''");
  // rfind starting at position 0 tests for the prefix. The transaction is still signed by the
  // spending key, so checking it has to read the damaged role.
  EXPECT_EQ(f.check(tx).rfind("internal: ", 0), 0u);
}

TEST(V1Check, FullKeyCount) {
  CheckFixture f;
  const Key32 a = f.a.public_key();
  EXPECT_EQ(count_full_keys(f.c, a).value(), 2u);  // own key and the registered Full key
  // Leaves the spending key registered, and the count of 1 shows that it is not counted as a full
  // key.
  f.exec("DELETE FROM account_keys WHERE role=X''");
  EXPECT_EQ(count_full_keys(f.c, a).value(), 1u);
  auto st = f.c.prepare("INSERT INTO primary_removed(account) VALUES(?1)");
  ASSERT_TRUE(st && st->bind_blob(1, a) && st->run());
  EXPECT_TRUE(own_key_removed(f.c, a).value());
  EXPECT_EQ(count_full_keys(f.c, a).value(), 0u);
  // This account has no rows at all. An own key counts until a primary_removed row says otherwise,
  // so the answer is 1 and not 0.
  EXPECT_EQ(count_full_keys(f.c, filled<32>(0x55)).value(), 1u);
}

TEST(V1Check, TablesAreIdempotent) {
  db::Connection c = v1_ledger();
  ASSERT_TRUE(c.execute_batch("INSERT INTO lanes(account,lane,next) VALUES(X'01',0,'4')"));
  // v1_ledger has already created the tables, as the insert above needs them. A second run must
  // succeed and keep the existing row.
  ASSERT_TRUE(create_v1_tables(c));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM lanes").value(), 1);
  EXPECT_EQ(
      c.query_int64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                    "('lanes','account_keys','primary_removed','handles','recovery','recovery_pending','spending')")
          .value(),
      7);
}

}  // namespace
}  // namespace pb
