// Proposal screening and transaction admission.
//
// Screening: check_block_txs of 3,000 and 32,768 distinct v1 transfers on 1, 2, 4 and 8 threads,
// the verified-transaction cache emptied before every pass, so each signature is verified as a
// fresh proposal's would be.
//
// Admission: check_transaction of distinct, acceptable v1 transfers (32 funded accounts, 1,024
// sequences each, all inside the check's window) from 1 and 16 client threads on one bank; the
// cache is emptied before each run, so every check verifies its signature.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "admission_fixture.hpp"
#include "ledgerd/v1/signatures.hpp"

namespace pb::testing {
namespace {

constexpr size_t kAccounts = 32;
constexpr size_t kPerAccount = 1'024;
constexpr uint8_t kFirstSeed = 100;

const std::vector<Bytes>& all_transfers() {
  static const std::vector<Bytes> txs = [] {
    std::vector<Bytes> out;
    out.reserve(kAccounts * kPerAccount);
    // Interleaved, so that any prefix spreads over the accounts.
    for (size_t seq = 0; seq < kPerAccount; ++seq)
      for (size_t a = 0; a < kAccounts; ++a)
        out.push_back(v1_transfer(static_cast<uint8_t>(kFirstSeed + a), seed_key(0x55), 1, seq));
    return out;
  }();
  return txs;
}

void BM_CheckBlockTxs(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto check = TxFormatCheck::create(kBankNetwork, static_cast<unsigned>(state.range(1))).value();
  const std::span<const Bytes> txs(all_transfers().data(), n);
  for (auto _ : state) {
    state.PauseTiming();
    verified_tx_cache().clear();
    state.ResumeTiming();
    if (!check_block_txs(*check, LARGE_BLOCK_TX_CAP, txs)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CheckBlockTxs)
    ->ArgsProduct({{3'000, 32'768}, {1, 2, 4, 8}})
    ->ArgNames({"txs", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct AdmissionBank {
  AdmissionLedger ledger;
  AdmissionBank() : ledger(funded()) {}
  static BankOptions funded() {
    BankOptions o;
    for (size_t a = 0; a < kAccounts; ++a)
      o.extra_accounts.emplace_back(signer_of(static_cast<uint8_t>(kFirstSeed + a)).public_key(), 1'000'000'000);
    return o;
  }
};

std::unique_ptr<AdmissionBank> admission_bank;
std::atomic<size_t> next_tx{0};

void admission_setup(const benchmark::State&) {
  if (!admission_bank) admission_bank = std::make_unique<AdmissionBank>();
  (void)all_transfers();
  verified_tx_cache().clear();
  next_tx = 0;
}

void BM_Admission(benchmark::State& state) {
  const std::vector<Bytes>& txs = all_transfers();
  Bank& bank = admission_bank->ledger.bank();
  for (auto _ : state) {
    const size_t i = next_tx.fetch_add(1) % txs.size();
    if (!check_transaction(bank, txs[i]).is_accepted()) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(state.iterations());
}
// A fixed number of checks per run, below the number of distinct transfers, so every one is fresh.
BENCHMARK(BM_Admission)
    ->Setup(admission_setup)
    ->Threads(1)
    ->Iterations(16'384)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Admission)
    ->Setup(admission_setup)
    ->Threads(16)
    ->Iterations(2'048)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The voter's own check after its connection readers verified the signatures (the relayed
// transfers' usual case), one after another on one read transaction per committed block, against
// the same check in a read transaction of its own.
void prepared_setup(const benchmark::State& state) {
  admission_setup(state);
  for (const Bytes& tx : all_transfers()) prepare_transaction(kBankNetwork, tx);
}

template <CheckOutcome (*Check)(Bank&, ByteView)>
void BM_PreparedCheck(benchmark::State& state) {
  const std::vector<Bytes>& txs = all_transfers();
  Bank& bank = admission_bank->ledger.bank();
  for (auto _ : state) {
    const size_t i = next_tx.fetch_add(1) % txs.size();
    if (!Check(bank, txs[i]).is_accepted()) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(state.iterations());
  bank.end_read_snapshot();
}
CheckOutcome check_alone(Bank& bank, ByteView tx) { return check_transaction(bank, tx); }
BENCHMARK(BM_PreparedCheck<check_alone>)
    ->Name("BM_PreparedCheck/own_transaction")
    ->Setup(prepared_setup)
    ->Iterations(16'384)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedCheck<check_transaction_in_snapshot>)
    ->Name("BM_PreparedCheck/voter_snapshot")
    ->Setup(prepared_setup)
    ->Iterations(16'384)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// JSON-RPC submissions on 16 threads through the read pool, beside nothing else.
void BM_PoolCheck(benchmark::State& state) {
  const std::vector<Bytes>& txs = all_transfers();
  Bank& bank = admission_bank->ledger.bank();
  for (auto _ : state) {
    const size_t i = next_tx.fetch_add(1) % txs.size();
    if (!check_transaction(bank, bank.reads, txs[i]).is_accepted()) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolCheck)
    ->Setup(prepared_setup)
    ->Threads(16)
    ->Iterations(1'024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pb::testing
