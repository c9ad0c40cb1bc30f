// Benchmarks of the records every applied block writes: the block reply (encoded once per block,
// decoded when a block is delivered again), the agreement rows of a full block, and the sync
// source answering one request of 256 stored blocks.
//
// Blocks carry 3,000 transactions of 250 bytes (the block cap without the large-blocks profile);
// the recording runs on a WAL file whose agreement_txs already holds 300,000 rows, inside a
// transaction that is rolled back, so each iteration measures the same work.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/hash.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/engine/block_sync.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

Block make_block(uint64_t height, size_t txs, size_t tx_size) {
  Block b;
  b.iteration = height;
  b.proposer = static_cast<uint16_t>(height % 4);
  b.time = 1'700'000'000'000 + height * 400;
  for (size_t i = 0; i < txs; ++i) {
    Bytes tx(tx_size);
    const Hash32 seed = blake3(ByteView(be64_bytes(height * 1'000'000 + i)));
    for (size_t k = 0; k < tx_size; ++k) tx[k] = seed[k % 32] ^ static_cast<uint8_t>(k);
    tx[0] = 0x01;
    b.txs.push_back(std::move(tx));
  }
  return b;
}

BlockOutcome make_outcome(size_t txs) {
  BlockOutcome o;
  for (size_t i = 0; i < txs; ++i)
    o.results.push_back(i % 10 == 0 ? TxResult{"insufficient balance for the fee", 1} : TxResult{"", 0});
  o.app_hash = Bytes(32, 0xAB);
  return o;
}

Certificate make_certificate(uint64_t iteration) {
  Certificate c;
  c.iteration = iteration;
  for (uint16_t v = 0; v < 3; ++v) {
    c.votes.push_back({v, Sig64{}});
    c.finals.push_back({v, Sig64{}});
  }
  return c;
}

db::Connection ledger_file(const std::string& name) {
  const std::string dir = "/tmp/pb-block-records-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto c = db::Connection::open(dir + "/" + name, db::OpenMode::ReadWrite);
  if (!c) die(c.error().text());
  return std::move(*c);
}

void BM_EncodeReply(benchmark::State& state) {
  const BlockOutcome o = make_outcome(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encode_block_reply(o));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeReply)->Arg(3000)->Arg(32768);

void BM_DecodeReply(benchmark::State& state) {
  const Bytes reply = encode_block_reply(make_outcome(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto r = decode_block_reply(reply);
    if (!r) die(r.error().text());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeReply)->Arg(3000)->Arg(32768);

void BM_RecordBlock(benchmark::State& state) {
  db::Connection conn = ledger_file("record.sqlite3");
  check(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
  for (uint64_t h = 1; h <= 100; ++h) {
    const Block b = make_block(h, 3000, 250);
    check(record_agreement_block(conn, h, b, block_hash(b), make_outcome(3000), make_certificate(h)), "fill");
  }
  check(conn.execute_batch("COMMIT"), "commit");
  const Block b = make_block(101, 3000, 250);
  const Hash32 hash = block_hash(b);
  const BlockOutcome o = make_outcome(3000);
  const Certificate cert = make_certificate(101);
  for (auto _ : state) {
    check(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
    check(record_agreement_block(conn, 101, b, hash, o, cert), "record");
    state.PauseTiming();
    check(conn.execute_batch("ROLLBACK"), "rollback");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_RecordBlock)->Unit(benchmark::kMillisecond);

void BM_BlocksAfter(benchmark::State& state) {
  const size_t txs = static_cast<size_t>(state.range(0));
  db::Connection conn = ledger_file("sync.sqlite3");
  check(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
  for (uint64_t h = 1; h <= 256; ++h) {
    const Block b = make_block(h, txs, 250);
    check(record_agreement_block(conn, h, b, block_hash(b), make_outcome(txs), make_certificate(h)), "fill");
  }
  check(conn.execute_batch("COMMIT"), "commit");
  PoisonMutex lock("bank lock unavailable");
  for (auto _ : state) {
    auto blocks = blocks_after(lock, conn, 0, 256);
    if (blocks.size() != 256) die("sync source lost blocks");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetItemsProcessed(state.iterations() * 256 * static_cast<int64_t>(txs));
}
BENCHMARK(BM_BlocksAfter)->Arg(10)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
