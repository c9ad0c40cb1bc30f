// Deployed programs against an in-memory ledger.
//
// CallLatency: one run_program call of a deployed program, everything included: the program
// account read from SQL, the ELF load and verification, the input, the run, the write-back and the
// flush. "return" only returns; "counter" changes one account (so every call writes a row);
// "padded" is "return" in a 64 KiB image, to show what loading costs by size.
//
// BlockInstructions: whole "ZPC1" transactions applied as a block does, inside one SQLite write
// transaction (rolled back after each block, outside the timing): 34 calls of a counting loop with
// the largest compute limit, which fill the block's compute budget. The counter "insns" is the
// guest instructions executed per second, everything a transaction costs included.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/ed25519.hpp"
#include "formats/program_call.hpp"
#include "ledgerd/programs/program_call.hpp"
#include "ledgerd/programs/run_program.hpp"
#include "ledgerd/programs/testing/sample_programs.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/check.hpp"

namespace pb {
namespace {

namespace sp = pb::testing::programs;

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

Key32 filled(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

db::Connection ledger() {
  auto c = db::Connection::open_memory();
  check(c.has_value(), "in-memory database");
  check(create_core_schema(*c).has_value(), "core schema");
  return std::move(*c);
}

void deploy(db::Connection& c, const Key32& address, const Bytes& code) {
  auto r = run_program(c, Key32{}, ProgramRunKind{ProgramRunKind::Deploy{code, address}}, 10'000'000);
  check(r && r->code == 0, "deploy");
}

void call_latency(benchmark::State& state, const Bytes& code, bool with_account) {
  db::Connection c = ledger();
  const Key32 program = filled(0x70), account = filled(0x23);
  deploy(c, program, code);
  std::vector<std::pair<Key32, uint8_t>> accounts;
  if (with_account) {
    auto st = c.prepare("INSERT INTO accounts(public,balance,nonce,owner,data) VALUES(?1,'0','0',?2,X'00')");
    check(st && st->bind_blob(1, account) && st->bind_blob(2, program) && st->run(), "account");
    accounts.emplace_back(account, 1);
  }
  const ProgramRunKind kind{ProgramRunKind::Call{program, accounts, {}}};
  for (auto _ : state) {
    auto r = run_program(c, Key32{}, kind, 200'000);
    check(r && r->code == 0, "call");
    benchmark::DoNotOptimize(r->used);
  }
  state.counters["image_bytes"] = static_cast<double>(code.size());
}

void BM_CallLatency_Return(benchmark::State& s) { call_latency(s, sp::return_program(0), false); }
void BM_CallLatency_Counter(benchmark::State& s) { call_latency(s, sp::counter_program(), true); }
void BM_CallLatency_Padded64KiB(benchmark::State& s) { call_latency(s, sp::padded_program(7'900), false); }
BENCHMARK(BM_CallLatency_Return)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallLatency_Counter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallLatency_Padded64KiB)->Unit(benchmark::kMicrosecond);

void BM_BlockInstructions(benchmark::State& state) {
  constexpr size_t kTxs = 34;
  constexpr uint32_t kLimit = kMaxProgramComputeLimit;
  // Fills the limit: 20,000 to start, 4 + 2 × iterations instructions.
  constexpr int32_t kIterations = (kLimit - 20'000 - 4) / 2;
  const Hash32 network = filled(0x01);
  db::Connection c = ledger();
  const SigningKey key = SigningKey::from_seed(filled(7));
  check(store_account(c, key.public_key(), 1'000'000'000, 0).has_value(), "fund");
  const Key32 program = filled(0x70);
  deploy(c, program, sp::loop_program(kIterations));
  std::vector<Bytes> txs;
  for (uint64_t seq = 0; seq < kTxs; ++seq) {
    auto raw = encode_program_call(ProgramCallTx{ProgramCall{program, {}, {}}, key.public_key(), seq, 500, kLimit},
                                   network, key);
    check(raw.has_value(), "sign");
    txs.push_back(std::move(*raw));
  }
  uint64_t instructions = 0;
  for (auto _ : state) {
    check(c.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    SupplyTotals totals{uint128{1} << 100, 0};
    uint64_t remaining = BLOCK_COMPUTE_BUDGET;
    EffectsHasher hasher;
    for (const Bytes& tx : txs) {
      auto r = apply_program_call(c, network, tx, totals, remaining, hasher);
      check(r && r->code == 0, "program call");
    }
    instructions += (BLOCK_COMPUTE_BUDGET - remaining) - kTxs * 20'000;
    benchmark::DoNotOptimize(hasher.finalize());
    state.PauseTiming();
    check(c.execute_batch("ROLLBACK").has_value(), "rollback");
    state.ResumeTiming();
  }
  state.counters["insns"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.counters["txs"] =
      benchmark::Counter(static_cast<double>(kTxs * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockInstructions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
