#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "admission_fixture.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "ledgerd/programs/testing/sample_programs.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/v1/signatures.hpp"

namespace pb::testing {
namespace {

const std::string kRetired(kRetiredTxMessage);

void poison(PoisonMutex& lock) {
  auto guard = lock.lock();
  ASSERT_TRUE(guard.has_value());
  guard->mark_failed();
}

TEST(Admission, RetiredTransactionsAreRefusedWithoutTheLock) {
  AdmissionLedger l;
  poison(l.bank().read_lock);
  for (const Bytes& tx : {Bytes{}, Bytes{0x02, 0x00, 0x00}, Bytes(200, 0x07), Bytes{'S', 'O', 'L'}}) {
    SCOPED_TRACE(tx.size());
    EXPECT_EQ(outcome_text(check_transaction(l.bank(), tx)), kRetired);
  }
  // Every other kind needs the lock, malformed or not.
  for (const Bytes& tx : {Bytes{0x01}, Bytes{'S', 'O', 'L', '1'}, Bytes{'Z', 'P', 'C', '1'}, Bytes{'Z', 'S', 'T', '1'},
                          v1_transfer(1, seed_key(0x55), 10, 0)}) {
    EXPECT_EQ(outcome_text(check_transaction(l.bank(), tx)), "failed: bank lock unavailable");
  }
}

TEST(Admission, V1ReadsTheClockBeforeDecoding) {
  AdmissionLedger l;
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), Bytes{0x01})), "invalid v1 transaction");
  ASSERT_TRUE(l.bank().write_conn.execute_batch("DELETE FROM storage_clock").has_value());
  const CheckOutcome o = check_transaction(l.bank(), Bytes{0x01});
  ASSERT_NE(o.failure(), nullptr);
  EXPECT_FALSE(l.bank().read_conn.in_transaction());
}

TEST(Admission, V1OutcomesInCheckMode) {
  AdmissionLedger l;
  const Key32 to = seed_key(0x55);
  l.chain.apply({v1_transfer(1, to, 10, 0)});  // lane 0 of A now expects sequence 1
  const struct {
    Bytes tx;
    std::string want;
  } cases[] = {
      {v1_transfer(1, to, 10, 1), "Accepted"},
      {v1_transfer(1, to, 10, 1 + 1023), "Accepted"},
      {v1_transfer(1, to, 10, 1 + 1024), "wrong sequence"},
      {v1_transfer(1, to, 10, 0), "wrong sequence"},
      {with_bad_signature(v1_transfer(1, to, 10, 1)), "invalid authorization"},
      {v1_transfer(9, to, 10, 0), "fee payer cannot pay the fee"},  // valid signature, no funds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(check_transaction(l.bank(), c.tx)), c.want);
  }
  EXPECT_FALSE(l.bank().read_conn.in_transaction());
}

TEST(Admission, SolanaTransfers) {
  AdmissionLedger l;
  l.chain.apply();
  const Key32 to = seed_key(0x55);
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), sol1(1, to, l.chain.hashes[1], 5))), "Accepted");
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), sol1(1, to, seed_key(0x99), 5))),
            "blockhash not found or too old");
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), Bytes{'S', 'O', 'L', '1', 0})), "not a supported Solana transfer");
  const Bytes once = sol1(2, to, l.chain.hashes[1], 6);
  l.chain.apply({once});
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), once)), "signature already processed");
}

TEST(Admission, ProgramCalls) {
  const SigningKey exact = signer_of(0x30), short_of = signer_of(0x31), a = signer_of(1);
  BankOptions o;
  o.extra_accounts = {{exact.public_key(), 500}, {short_of.public_key(), 499}};
  AdmissionLedger l(o);
  const struct {
    std::string name;
    Bytes tx;
    std::string want;
  } cases[] = {
      {"call", zpc1(a, call_body(), 0, 500), "Accepted"},
      {"balance exactly the fee", zpc1(exact, call_body(), 0, 500), "Accepted"},
      {"balance one short", zpc1(short_of, call_body(), 0, 500), "insufficient funds for the fee"},
      {"sequence one above", zpc1(a, call_body(), 1, 500), "wrong sequence"},
      {"fee 499", zpc1(a, call_body(), 0, 499), "wrong fee"},
      {"fee 501", zpc1(a, call_body(), 0, 501), "wrong fee"},
      {"unknown payer", zpc1(signer_of(0x32), call_body(), 0, 500), "unknown payer"},
      // Loading comes before the payer is looked for.
      {"deploy that does not load", zpc1(signer_of(0x32), ProgramDeploy{Bytes{0x7f, 'E', 'L', 'F'}}, 0, 500),
       "program does not load"},
      {"deploy", zpc1(a, ProgramDeploy{programs::return_program(0)}, 0, 500), "Accepted"},
      {"other network", zpc1(a, call_body(), 0, 500, seed_key(0x02)), "invalid program transaction"},
      {"bad signature", with_bad_signature(zpc1(a, call_body(), 0, 500)), "invalid program transaction"},
      {"truncated", Bytes{'Z', 'P', 'C', '1', 0}, "invalid program transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(check_transaction(l.bank(), c.tx)), c.want);
  }
  // An image the verifier refuses: the loader's line comes out from the checking thread.
  const Bytes refused = programs::elf_of({programs::add(10, 0), programs::op(0xff, 0, 0, 0), programs::ret()});
  ::testing::internal::CaptureStdout();
  const std::string text = outcome_text(check_transaction(l.bank(), zpc1(a, ProgramDeploy{refused}, 0, 500)));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "program does not load");
  EXPECT_EQ(printed.rfind("🛑  ", 0), 0u) << printed;
}

TEST(Admission, StorageDryRunWritesNothingAndLeavesAutocommit) {
  AdmissionLedger l;
  l.chain.apply();
  const uint64_t now = storage_clock_seconds(l.bank().write_conn).value();
  const auto snapshot = [&] {
    return std::tuple(query_int(l.bank(), "SELECT count(*) FROM storage_leases"),
                      query_int(l.bank(), "SELECT count(*) FROM storage2_deals"),
                      query_int(l.bank(), "SELECT coalesce(sum(CAST(nonce AS INTEGER)),0) FROM accounts"));
  };
  const auto before = snapshot();
  LeaseLedger builder;
  const Bytes refused = builder.cancel_request(seed_key(0x33), 0);
  const std::string accepted = outcome_text(check_transaction(l.bank(), zst1_open(l.bank(), now)));
  EXPECT_EQ(accepted, "Accepted");
  const std::string rejected = outcome_text(check_transaction(l.bank(), refused));
  EXPECT_NE(rejected, "Accepted");
  EXPECT_EQ(rejected.rfind("failed", 0), std::string::npos) << rejected;
  EXPECT_EQ(outcome_text(check_transaction(l.bank(), Bytes{'Z', 'S', 'T', '1', 'n'})),
            "invalid storage signature or encoding");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(l.bank().read_conn.in_transaction());
  // The read connection is read-only: a dry run that tried to write would have failed instead.
  ASSERT_TRUE(l.bank().write_conn.execute_batch("DELETE FROM storage_clock").has_value());
  EXPECT_NE(check_transaction(l.bank(), zst1_open(l.bank(), now)).failure(), nullptr);
  EXPECT_FALSE(l.bank().read_conn.in_transaction());
}

TEST(Admission, HostCheckTxIsTrueOnlyForAccepted) {
  AdmissionLedger l;
  auto check = TxFormatCheck::create(kBankNetwork, 2);
  ASSERT_TRUE(check.has_value());
  BankHost host(l.chain.bank, committed_height(l.bank()),
                admission_screen_slots(l.chain.bank, std::shared_ptr<const TxFormatCheck>(std::move(*check))),
                [](std::string_view) {});
  const Bytes good = v1_transfer(1, seed_key(0x55), 10, 0);
  EXPECT_TRUE(host.check_tx(SharedTx(good)));
  EXPECT_FALSE(host.check_tx(SharedTx(v1_transfer(1, seed_key(0x55), 10, 5'000))));
  EXPECT_FALSE(host.check_tx(SharedTx(Bytes{})));
  poison(l.bank().read_lock);
  EXPECT_FALSE(host.check_tx(SharedTx(good)));
}

// The voter's checks share one read transaction until a commit is made on the write connection;
// the JSON-RPC threads check on their own pooled connections. Every way gives the same answers.
TEST(Admission, VoterChecksShareASnapshotUntilTheNextCommit) {
  AdmissionLedger l;
  Bank& bank = l.bank();
  const Key32 to = seed_key(0x57);
  const Bytes first = v1_transfer(1, to, 11, 0);
  const Bytes second = v1_transfer(1, to, 11, 1);
  const Bytes cases[] = {first, second, with_bad_signature(first), Bytes{0x01}, Bytes{}, Bytes{'Z', 'P', 'C', '1'}};
  auto all_agree = [&] {
    for (const Bytes& tx : cases) {
      const std::string want = outcome_text(check_transaction(bank, tx));
      EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, tx)), want);
      EXPECT_EQ(outcome_text(check_transaction(bank, bank.reads, tx)), want);
    }
  };
  all_agree();
  EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, first)), "Accepted");
  EXPECT_TRUE(bank.read_conn.in_transaction()) << "the snapshot stays open between checks";

  l.chain.apply({first});  // committed: the next check must see lane 0 at sequence 1
  EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, first)), "wrong sequence");
  EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, second)), "Accepted");
  all_agree();

  bank.end_read_snapshot();
  EXPECT_FALSE(bank.read_conn.in_transaction());
  // Any commit on the write connection moves the snapshot on, not only a block's.
  EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, second)), "Accepted");
  ASSERT_TRUE(bank.write_conn.execute_batch("DELETE FROM storage_clock").has_value());
  EXPECT_NE(check_transaction_in_snapshot(bank, second).failure(), nullptr);
  EXPECT_FALSE(bank.read_conn.in_transaction()) << "a failed check starts afresh";

  {
    auto lease = bank.reads.lease();
    ASSERT_TRUE(lease.has_value());
    lease->mark_failed();
  }
  EXPECT_EQ(outcome_text(check_transaction(bank, bank.reads, second)), "failed: bank lock unavailable");
  EXPECT_EQ(outcome_text(check_transaction(bank, bank.reads, Bytes{})), kRetired);
  poison(bank.read_lock);
  EXPECT_EQ(outcome_text(check_transaction_in_snapshot(bank, second)), "failed: bank lock unavailable");
}

// The voter's readers hand relayed transactions to the host's preparer on their own threads; a
// v1 transaction that passes is then a cache hit for the run loop's check, and nothing else is
// remembered. The answers are the same with the preparer, without it, and for bytes never prepared.
TEST(Admission, PreparedTransactionsAreVerifiedOnceOnAnotherThread) {
  AdmissionLedger l;
  auto check = TxFormatCheck::create(kBankNetwork, 2);
  ASSERT_TRUE(check.has_value());
  TxScreenSlots slots = admission_screen_slots(l.chain.bank, std::shared_ptr<const TxFormatCheck>(std::move(*check)));
  TxScreenSlots without = slots;
  without.prepare_tx = nullptr;
  BankHost host(l.chain.bank, committed_height(l.bank()), slots, [](std::string_view) {});
  BankHost plain(l.chain.bank, committed_height(l.bank()), without, [](std::string_view) {});
  const TxPreparer prepare = host.tx_preparer();
  ASSERT_TRUE(prepare);
  EXPECT_FALSE(plain.tx_preparer());

  VerifiedTxCache& cache = verified_tx_cache();
  const Key32 to = seed_key(0x56);
  const Bytes good = v1_transfer(1, to, 4'321, 0);
  const Bytes bad = with_bad_signature(v1_transfer(1, to, 4'322, 0));
  const Bytes elsewhere = v1_transfer(1, to, 4'323, 0, seed_key(0x77));
  const Bytes unprepared = v1_transfer(1, to, 4'324, 0);
  const Bytes others[] = {Bytes{}, Bytes{0x01}, Bytes{0x02, 0x00, 0x00}, Bytes{'Z', 'P', 'C', '1'}};
  for (const Bytes* tx : {&good, &bad, &elsewhere, &unprepared}) ASSERT_FALSE(cache.contains(blake3(*tx)));

  const size_t before = cache.size();
  std::thread reader([&] {
    for (const Bytes* tx : {&good, &bad, &elsewhere}) prepare(*tx);
    for (const Bytes& tx : others) prepare(tx);
  });
  reader.join();
  EXPECT_TRUE(cache.contains(blake3(good)));
  EXPECT_FALSE(cache.contains(blake3(bad)));
  EXPECT_FALSE(cache.contains(blake3(elsewhere))) << "another network's signatures are not looked at";
  EXPECT_EQ(cache.size(), before + 1);

  for (BankHost* h : {&host, &plain}) {
    EXPECT_TRUE(h->check_tx(SharedTx(good)));
    EXPECT_FALSE(h->check_tx(SharedTx(bad)));
    EXPECT_FALSE(h->check_tx(SharedTx(elsewhere)));
    EXPECT_TRUE(h->check_tx(SharedTx(unprepared)));
    for (const Bytes& tx : others) EXPECT_FALSE(h->check_tx(SharedTx(tx)));
  }
}

}  // namespace
}  // namespace pb::testing
