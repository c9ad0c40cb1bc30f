// The storage program's heaviest paths, on a SQLite file with the full ledger schema:
// - a provider serving 10,000 deals proves one round: the four Prove instructions of one
//   transaction, each reading the provider's deals of the round and checking four chunk proofs
//   (the handler alone, and the whole signed transaction as a block applies it);
// - the first block after a gap of 10,000 rounds without blocks settles every round of the gap
//   (deals ending and pending deals expiring all along it).
// Every iteration runs inside a transaction that is rolled back outside the timing, so each one
// sees the same ledger. The database lives in a fresh folder under $PB_BENCH_DIR (default /tmp).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/ed25519.hpp"
#include "common/hash.hpp"
#include "formats/builtins.hpp"
#include "formats/chunk_proof.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/schema/schema.hpp"
#include "ledgerd/state/values.hpp"
#include "ledgerd/storage/deals.hpp"
#include "ledgerd/storage/settlement.hpp"
#include "ledgerd/storage/storage_program.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/check.hpp"
#include "v1_samples.hpp"

namespace pb {
namespace {

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

constexpr int64_t kRound = 30'000'000;
const Hash32 kNetwork = v1_samples::filled<32>(0x01);
const Key32 kPayout = v1_samples::filled<32>(0xee);
const Key32 kOwner = v1_samples::filled<32>(0x0a);

std::string fresh_db(const char* name) {
  const char* d = std::getenv("PB_BENCH_DIR");
  const std::filesystem::path dir = std::filesystem::path(d ? d : "/tmp") / "pb-ledger-storage-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return file.string();
}

db::Connection open_ledger(const char* name) {
  auto c = db::Connection::open(fresh_db(name), db::OpenMode::ReadWrite);
  if (!c) die("open: " + c.error().text());
  check(create_ledger_schema(*c), "schema");
  const VoterPayout payouts[] = {{0, kPayout}};
  check(store_fee_params(*c, 500, 10, payouts), "fees");
  return std::move(*c);
}

Bytes deal_object(uint64_t i) {
  Bytes b(700);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>((i * 31 + j) % 251);
  return b;
}

Hash32 numbered(uint64_t i, uint8_t tag) {
  Writer w;
  w.u8(tag).be64(i);
  return blake3(ByteView(w.view()));
}

void insert_deal(db::Connection& c, const Hash32& id, const Key32& provider, const Hash32& root, uint64_t price,
                 int64_t rounds, int64_t opened, std::optional<int64_t> start, std::optional<int64_t> end,
                 int64_t state) {
  auto st = c.cached(
                 "INSERT INTO storage2_deals(id,owner,provider,root,size,class,price,rounds,opened,start,end,state) "
                 "VALUES(?1,?2,?3,?4,700,0,?5,?6,?7,?8,?9,?10)")
                .value();
  check(st.bind_blob(1, id), "bind");
  check(st.bind_blob(2, kOwner), "bind");
  check(st.bind_blob(3, provider), "bind");
  check(st.bind_blob(4, root), "bind");
  check(st.bind_text(5, decimal_text(price)), "bind");
  check(st.bind_int64(6, rounds), "bind");
  check(st.bind_int64(7, opened), "bind");
  check(start ? st.bind_int64(8, *start) : st.bind_null(8), "bind");
  check(end ? st.bind_int64(9, *end) : st.bind_null(9), "bind");
  check(st.bind_int64(10, state), "bind");
  check(st.run(), "insert deal");
}

// A provider with 10,000 deals active in round kRound − 1, whose seed is stored; the ledger's clock
// is in kRound, when that round is proven.
struct ProvingLedger {
  static constexpr uint64_t kDeals = 10'000;
  db::Connection c = open_ledger("prove.sqlite3");
  SigningKey provider = SigningKey::from_seed(v1_samples::filled<32>(0x33));
  std::map<Hash32, uint64_t> object_of;  // deal id → object number
  Hash32 seed = numbered(1, 's');
  uint64_t time = static_cast<uint64_t>(kRound) * 60 + 5;
  ActionRoutes routes;

  ProvingLedger() {
    routes.storage = execute_storage_instruction;
    auto tx = db::Transaction::begin(c).value();
    for (uint64_t i = 0; i < kDeals; ++i) {
      const Hash32 id = numbered(i, 'd');
      insert_deal(c, id, provider.public_key(), ChunkTree::build(deal_object(i)).value().root(), 3, 100, kRound - 20,
                  kRound - 10, kRound + 90, 1);
      object_of[id] = i;
    }
    check(set_provider_deposit(c, provider.public_key(), 100'000'000'000), "deposit");
    check(store_account(c, storage_program_id(), 100'000'000'000 + kDeals * 100 * 3, 0), "pool");
    check(store_account(c, provider.public_key(), 1'000'000'000, 0), "provider");
    auto st = c.prepare("INSERT INTO storage2_rounds(round,seed) VALUES(?1,?2)").value();
    check(st.bind_int64(1, kRound - 1), "bind");
    check(st.bind_blob(2, seed), "bind");
    check(st.run(), "seed");
    check(tx.commit(), "commit");
  }

  std::vector<StorageInstruction> proof() {
    const std::vector<ProviderDeal> deals = provider_deals_in_round(c, provider.public_key(), kRound - 1).value();
    std::vector<StorageInstruction> out;
    for (uint8_t first = 0; first < 16; first += 4) {
      StorageInstruction::Prove prove{static_cast<uint64_t>(kRound - 1), {}};
      for (uint8_t k = first; k < first + 4; ++k) {
        const StorageChallengeWords w = storage_challenge_words(seed, provider.public_key(), k);
        const ProviderDeal& d = deals[w.deal_word % deals.size()];
        const Bytes obj = deal_object(object_of.at(d.id));
        const uint32_t chunk = static_cast<uint32_t>(w.chunk_word % 3);
        const size_t off = size_t{chunk} * 256;
        prove.openings.push_back(ProofOpening{d.id, chunk,
                                              Bytes(obj.begin() + off, obj.begin() + std::min(obj.size(), off + 256)),
                                              ChunkTree::build(obj).value().proof(chunk)});
      }
      out.push_back({std::move(prove)});
    }
    return out;
  }
};

ProvingLedger& proving() {
  static ProvingLedger ledger;
  return ledger;
}

void BM_ProveRoundOf10000Deals_Handler(benchmark::State& state) {
  ProvingLedger& l = proving();
  std::vector<Bytes> data;
  for (const StorageInstruction& ins : l.proof()) data.push_back(encode_storage_instruction(ins));
  V1Transaction tx;
  tx.account = l.provider.public_key();
  for (auto _ : state) {
    state.PauseTiming();
    auto db_tx = db::Transaction::begin(l.c).value();
    ExecContext ctx{l.c, tx, Hash32{}, l.time, 1'400'000, 0, {}, {}, 0, {}};
    state.ResumeTiming();
    for (const Bytes& d : data) {
      auto r = execute_storage_instruction(ctx, {}, d, 0);
      if (!r || !*r) die("prove failed");
    }
    state.PauseTiming();
    if (ctx.change_log.empty()) die("round not proven");
    check(db_tx.rollback(), "rollback");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProveRoundOf10000Deals_Handler)->Unit(benchmark::kMillisecond);

void BM_ProveRoundOf10000Deals_Transaction(benchmark::State& state) {
  ProvingLedger& l = proving();
  V1Transaction tx;
  tx.network = kNetwork;
  tx.account = l.provider.public_key();
  tx.max_fee = 500;
  tx.compute_limit = 40'000;
  for (const StorageInstruction& ins : l.proof())
    tx.actions.push_back(V1Action{V1Action::Call{storage_program_id(), {}, encode_storage_instruction(ins)}});
  tx.signatures = {
      Authorization{Authorization::OwnEd25519{l.provider.public_key(), l.provider.sign(ByteView(v1_tx_hash(tx)))}}};
  const Bytes raw = v1_samples::encode_signed(tx);
  for (auto _ : state) {
    state.PauseTiming();
    auto db_tx = db::Transaction::begin(l.c).value();
    SupplyTotals totals{1'000'000'000'000'000, 0};
    uint64_t budget = BLOCK_COMPUTE_BUDGET;
    EffectsHasher hasher;
    state.ResumeTiming();
    auto r = apply_v1_transaction(l.c, kNetwork, raw, l.time, kPayout, totals, budget, hasher, l.routes);
    state.PauseTiming();
    if (!r || r->code != 0) die("proof transaction failed: " + (r ? r->log : r.error().text()));
    check(db_tx.rollback(), "rollback");
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(raw.size()) + " bytes");
}
BENCHMARK(BM_ProveRoundOf10000Deals_Transaction)->Unit(benchmark::kMillisecond);

// The last block ran in round kRound; the next one comes 10,000 rounds later. Along the gap the
// 10,000 deals of 100 providers end, one in every round, none of their rounds proven, and 1,000
// pending deals expire; the rounds up to kRound have seeds, so the first settled round is slashed.
struct GapLedger {
  static constexpr int64_t kGap = 10'000;
  db::Connection c;

  // With `deals` false the tables hold nothing but the seeds and the settled mark: the cost of the
  // gap's rounds alone.
  explicit GapLedger(bool deals) : c(open_ledger(deals ? "gap.sqlite3" : "empty-gap.sqlite3")) {
    auto tx = db::Transaction::begin(c).value();
    if (deals) add_deals();
    for (int64_t r = kRound - 3; r <= kRound; ++r) {
      auto st = c.prepare("INSERT INTO storage2_rounds(round,seed) VALUES(?1,?2)").value();
      check(st.bind_int64(1, r), "bind");
      check(st.bind_blob(2, numbered(static_cast<uint64_t>(r), 's')), "bind");
      check(st.run(), "seed");
    }
    check(c.execute_batch("INSERT INTO storage2_state(id,settled) VALUES(1," + std::to_string(kRound - 2) + ")"),
          "settled");
    check(tx.commit(), "commit");
  }

  void add_deals() {
    uint64_t owed = 0;
    for (int64_t i = 0; i < kGap; ++i) {
      const Key32 provider = numbered(static_cast<uint64_t>(i % 100), 'p');
      const int64_t start = kRound - 5 + i / 2, end = kRound + 1 + i;
      insert_deal(c, numbered(static_cast<uint64_t>(i), 'd'), provider, Hash32{}, 2, end - start, start - 1, start, end,
                  1);
      owed += 2 * static_cast<uint64_t>(end - start);
    }
    for (int64_t i = 0; i < 1'000; ++i) {
      insert_deal(c, numbered(static_cast<uint64_t>(i), 'q'), numbered(0, 'p'), Hash32{}, 5, 4, kRound + i * 9,
                  std::nullopt, std::nullopt, 0);
      owed += 20;
    }
    for (uint64_t p = 0; p < 100; ++p) {
      check(set_provider_deposit(c, numbered(p, 'p'), 1'000'000'000), "deposit");
      owed += 1'000'000'000;
    }
    check(store_account(c, storage_program_id(), owed, 0), "pool");
  }
};

void BM_SettleGapOf10000Rounds(benchmark::State& state) {
  static GapLedger with_deals(true), empty(false);
  GapLedger& l = state.range(0) ? with_deals : empty;
  const uint64_t time = static_cast<uint64_t>(kRound + GapLedger::kGap) * 60;
  for (auto _ : state) {
    state.PauseTiming();
    auto db_tx = db::Transaction::begin(l.c).value();
    SupplyTotals totals{1'000'000'000'000'000, 0};
    EffectsHasher hasher;
    state.ResumeTiming();
    check(settle_storage_rounds(l.c, time, numbered(0, 'b'), hasher, totals), "settle");
    state.PauseTiming();
    check(db_tx.rollback(), "rollback");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SettleGapOf10000Rounds)->ArgName("deals")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pb
