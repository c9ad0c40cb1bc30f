// Private-storage leases on a SQLite file with the full ledger schema:
// - the per-block lease pass when all 256 leases the store may hold are due in one block (each
//   round settled, the next opened, the lease rewritten);
// - one "ZST1" open request applied (envelope, both signatures, the signed record, the writes) and
//   its admission dry run.
// Each iteration runs inside a transaction rolled back outside the timing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "formats/storage_envelope.hpp"
#include "formats/storage_record.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/storage/requests.hpp"

namespace pb {
namespace {

namespace se = storage_envelope;

void ok(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr uint64_t kNow = 1'800'000'000;
const Hash32 kNet = [] {
  Hash32 h;
  h.fill(1);
  return h;
}();

Hash32 numbered(uint64_t i, uint8_t tag) {
  Writer w;
  w.u8(tag).be64(i);
  return blake3(ByteView(w.view()));
}

db::Connection lease_ledger(const char* name) {
  const char* d = std::getenv("PB_BENCH_DIR");
  const std::filesystem::path dir = std::filesystem::path(d ? d : "/tmp") / "pb-ledger-storage-bench";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / name).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  auto c = db::Connection::open(file, db::OpenMode::ReadWrite);
  if (!c) die("open: " + c.error().text());
  ok(create_ledger_schema(*c), "schema");
  ok(set_storage_clock(*c, kNow), "clock");
  return std::move(*c);
}

void BM_LeasePassWith256Due(benchmark::State& state) {
  static db::Connection c = [] {
    db::Connection c = lease_ledger("leases.sqlite3");
    EffectsHasher h;
    for (uint64_t i = 0; i < 256; ++i) {
      Live l;
      l.owner = numbered(i, 'o');
      l.provider = numbered(i, 'p');
      l.bytes = 4'000;
      l.period = 60;
      l.rounds = 64;
      l.expires = kNow + 3'000;
      l.rent = 240;
      l.held = 240 * 60;
      l.deposit = 1'000;
      l.round = 3;
      l.due = kNow;
      l.seed = numbered(i, 's');
      l.observed = l.full_window = true;
      l.issued_height = 7;
      ok(store_account(c, l.owner, 1, 0), "owner");
      ok(store_account(c, l.provider, 1, 0), "provider");
      ok(store_lease(c, numbered(i, 'l'), l, h), "lease");
    }
    return c;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = db::Transaction::begin(c).value();
    EffectsHasher h;
    SupplyTotals totals{~uint128{0} >> 1, 0};
    state.ResumeTiming();
    ok(run_lease_pass(c, kNow, 9, numbered(9, 'b'), h, totals), "pass");
    state.PauseTiming();
    ok(tx.rollback(), "rollback");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LeasePassWith256Due)->Unit(benchmark::kMillisecond);

struct OpenRequest {
  db::Connection c = lease_ledger("requests.sqlite3");
  SigningKey owner = SigningKey::from_seed(numbered(1, 'k'));
  SigningKey provider = SigningKey::from_seed(numbered(2, 'k'));
  Bytes raw;
  OpenRequest() {
    ok(store_account(c, owner.public_key(), 1'000'000'000, 0), "owner");
    ok(store_account(c, provider.public_key(), 1'000'000'000, 0), "provider");
    se::Lease t;
    t.provider = provider.public_key();
    t.pointer = numbered(1, 'q');
    t.root = numbered(2, 'q');
    t.bytes = 8'192;
    t.first = kNow + 10;
    t.period = 600;
    t.rounds = 64;
    t.deposit = 1'000;
    t.epoch = 1;
    t.epoch_days = 1;
    t.epoch_start = t.first + 600 * 64 - 86'400;
    const StorageRecord record{kNet, owner.public_key(), t.pointer, 1, t.first + 600 * 64, 1, std::nullopt, Hash32{}};
    const Bytes inner = encode_storage_record(record).value();
    t.record = to_hex(assemble_signed_storage_record(inner, owner.sign(storage_record_signing_message(inner))));
    const se::Request request{kNet, owner.public_key(), se::Open{t, std::nullopt}};
    const Bytes msg = storage_signing_message(request);
    raw = write_storage_envelope(se::Signed{request, to_hex(owner.sign(msg)), to_hex(provider.sign(msg))});
  }
};

void BM_OpenRequest(benchmark::State& state) {
  static OpenRequest r;
  const bool dry = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = db::Transaction::begin(r.c).value();
    EffectsHasher h;
    state.ResumeTiming();
    auto out = execute_storage_request(r.c, kNet, r.raw, kNow, dry ? nullptr : &h);
    state.PauseTiming();
    if (!out || !*out) die("open refused");
    ok(tx.rollback(), "rollback");
    state.ResumeTiming();
  }
  state.SetLabel(dry ? "dry run" : "applied");
}
BENCHMARK(BM_OpenRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pb
