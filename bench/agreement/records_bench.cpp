// Block hashing, strict signature checks and message decoding: the per-block and per-message
// costs of agreement.
#include <benchmark/benchmark.h>

#include <random>

#include "agreement/block.hpp"
#include "agreement/message.hpp"
#include "common/ed25519.hpp"

namespace pb {
namespace {

Block block_of(size_t count, size_t size) {
  std::mt19937_64 rng(1);
  Block b{5, Hash32{}, 1, 1700000000000ull, {}};
  b.txs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Bytes tx(size);
    for (auto& x : tx) x = static_cast<uint8_t>(rng());
    b.txs.push_back(std::move(tx));
  }
  return b;
}

void BM_BlockHash(benchmark::State& state) {
  const Block b = block_of(static_cast<size_t>(state.range(0)), 200);
  for (auto _ : state) benchmark::DoNotOptimize(block_hash(b));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 200);
}
BENCHMARK(BM_BlockHash)->Arg(3000)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_StrictVerify(benchmark::State& state) {
  Seed32 seed{};
  seed[0] = 7;
  const SigningKey key = SigningKey::from_seed(seed);
  KeyTable keys{key.public_key()};
  const Hash32 digest = message_digest(Hash32{}, DigestKind::Vote, 9, Hash32{});
  const Sig64 sig = key.sign(digest);
  for (auto _ : state) {
    bool ok = verify_voter_signature(keys, 0, digest, sig);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrictVerify);

void BM_DecodeVote(benchmark::State& state) {
  const Bytes enc = encode_message(Vote{3, 99, Hash32{}, Sig64{}});
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(enc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeVote);

void BM_DecodeProposal(benchmark::State& state) {
  const Bytes enc = encode_message(Proposal{block_of(static_cast<size_t>(state.range(0)), 200), Sig64{}});
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(enc));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_DecodeProposal)->Arg(3000)->Arg(32768)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pb
