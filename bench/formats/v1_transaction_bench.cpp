// Decoding and hashing v1 transactions: what every voter does with each submitted transaction,
// several times over. The target is below 1 µs on one core for a one-transfer transaction.

#include <benchmark/benchmark.h>

#include "formats/builtins.hpp"
#include "formats/v1_transaction.hpp"
#include "v1_samples.hpp"

namespace {

using namespace pb;

void decode_and_hash(benchmark::State& state, const Bytes& raw) {
  for (auto _ : state) {
    auto tx = decode_v1_transaction(raw);
    if (!tx) state.SkipWithError("sample does not decode");
    Hash32 h = v1_tx_hash(*tx);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_DecodeHashOneTransfer(benchmark::State& state) {
  static const Bytes raw = v1_samples::encode_signed(v1_samples::one_transfer_transaction());
  decode_and_hash(state, raw);
}
BENCHMARK(BM_DecodeHashOneTransfer);

void BM_DecodeHashLargest(benchmark::State& state) {
  static const Bytes raw = v1_samples::encode_signed(v1_samples::largest_transaction());
  decode_and_hash(state, raw);
}
BENCHMARK(BM_DecodeHashLargest);

void BM_DecodeOneTransfer(benchmark::State& state) {
  static const Bytes raw = v1_samples::encode_signed(v1_samples::one_transfer_transaction());
  for (auto _ : state) benchmark::DoNotOptimize(decode_v1_transaction(raw));
}
BENCHMARK(BM_DecodeOneTransfer);

void BM_HashOneTransfer(benchmark::State& state) {
  static const V1Transaction tx = v1_samples::one_transfer_transaction();
  for (auto _ : state) benchmark::DoNotOptimize(v1_tx_hash(tx));
}
BENCHMARK(BM_HashOneTransfer);

// A hostile input stops at the size rule, however long it is.
void BM_RejectOversized(benchmark::State& state) {
  static const Bytes raw(kMaxV1TransactionSize + 1, 0x01);
  for (auto _ : state) benchmark::DoNotOptimize(decode_v1_transaction(raw));
}
BENCHMARK(BM_RejectOversized);

void BM_DecodeTokenTransfer(benchmark::State& state) {
  static const Bytes data =
      encode_token_instruction({TokenInstruction::Transfer{v1_samples::filled<32>(1), v1_samples::filled<32>(2), 5}});
  for (auto _ : state) benchmark::DoNotOptimize(decode_token_instruction(data));
}
BENCHMARK(BM_DecodeTokenTransfer);

}  // namespace
