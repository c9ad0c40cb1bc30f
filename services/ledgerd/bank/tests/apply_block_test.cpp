#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "chain_helpers.hpp"
#include "common/hash.hpp"
#include "formats/builtins.hpp"
#include "formats/derived_ids.hpp"
#include "ledgerd/bank/solana_transfer.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "platform/testing/temp_dir.hpp"
#include "v1_samples.hpp"

namespace pb::testing {
namespace {

TEST(ApplyBlock, EmptyBlockHashRecomputedByHand) {
  for (const bool commitment : {false, true}) {
    SCOPED_TRACE(commitment);
    Chain chain(open_bank(":memory:", BankOptions{.state_commitment = commitment}));
    const Hash32 genesis_root = chain.bank->genesis.genesis_root;
    const SupplyTotals before = *load_supply(chain.bank->write_conn);
    const Block b = chain.apply();

    Writer w;
    w.bytes(ByteView(genesis_root)).be64(1).bytes(ByteView(block_hash(b)));
    // The block opens storage round 1,700,000,001 / 60: its seed is recorded.
    w.u8('S').u8('r').be64(28'333'333);
    if (commitment) {
      auto st = chain.bank->write_conn.prepare("SELECT account_root,result_root FROM commitments WHERE height=1");
      ASSERT_TRUE(st && *st->step());
      w.u8('C').bytes(ByteView(*st->column_blob32(0))).bytes(ByteView(*st->column_blob32(1)));
    }
    w.bytes(ByteView(be128(before.supply))).bytes(ByteView(be128(before.burned)));
    const Hash32 expected = derive_key("ZOLT private bank block v1", std::move(w).take());
    EXPECT_EQ(head_root(*chain.bank), expected);

    // The empty block still moved the clock, recorded its recent block and was recorded itself.
    EXPECT_EQ(query_int(*chain.bank, "SELECT seconds FROM storage_clock WHERE id=1"), 1'700'000'001);
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM recent_blocks WHERE height=1"), 1);
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM storage2_rounds WHERE round=28333333"), 1);
    EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_blocks WHERE height=1 AND txs='[]'"), 1);
    EXPECT_EQ(chain.host.host.applied_height(), 1);
    ASSERT_EQ(chain.host.lines->size(), 1u);
    EXPECT_EQ(chain.last_outcome().app_hash, Bytes(expected.begin(), expected.end()));
    EXPECT_FALSE(chain.bank->write_conn.in_transaction());
  }
}

TEST(ApplyBlock, BlockLogLineIsExact) {
  Block b = make_block(7, Hash32{}, 1'700'000'000'999, {Bytes{}, Bytes{0x01}, Bytes{}});
  BlockOutcome o;
  o.results = {TxResult{"", 0}, TxResult{"x", 1}, TxResult{"", 0}};
  o.app_hash = Bytes(32, 0xab);
  EXPECT_EQ(block_log_line(12, b, o, 1'700'000'001'234),
            R"({"accepted":2,"app_hash":"abababababababababababababababababababababababababababababababab",)"
            R"("delivered_ms":1700000001234,"height":12,"time":1700000000999,"transactions":3})");

  // The printed line of an applied block: the same form with the wall clock.
  Chain chain(open_bank(":memory:"));
  chain.apply({Bytes{'x'}, Bytes{}});
  ASSERT_EQ(chain.host.lines->size(), 1u);
  const std::string hash = to_hex(head_root(*chain.bank));
  const std::regex line(R"(\{"accepted":0,"app_hash":")" + hash +
                        R"(","delivered_ms":[1-9][0-9]{12},"height":1,"time":1700000001000,"transactions":2\})");
  EXPECT_TRUE(std::regex_match(chain.host.lines->front(), line)) << chain.host.lines->front();
}

// The ledger's own printer: one whole line per block on standard output.
TEST(ApplyBlock, LinePrintedOnStandardOutput) {
  auto bank = open_bank(":memory:");
  BankHost host(bank, 0, TestHost::accept_all_screen());
  ::testing::internal::CaptureStdout();
  host.apply_block(1, make_block(1, Hash32{}, 1'700'000'000'500), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::regex line(R"(\{"accepted":0,"app_hash":")" + to_hex(head_root(*bank)) +
                        R"(","delivered_ms":[0-9]+,"height":1,"time":1700000000500,"transactions":0\}\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(ApplyBlock, ResultsByKind) {
  Chain chain(open_bank(":memory:"));
  chain.apply();  // block 1, so that a Solana transfer can name it
  const Key32 to = seed_key(0x77);
  const std::vector<Bytes> txs = {
      Bytes{},                                       // retired (empty)
      Bytes(200, 0x00),                              // retired (old 200-byte payment)
      v1_transfer(1, to, 1'000, 0),                  // v1
      sol1(2, to, chain.hashes[1], 2'000),           // SOL1
      zst1_open(*chain.bank, chain.time_ms / 1000),  // ZST1, accepted
      Bytes{'Z', 'S', 'T', '1', 'n'},                // ZST1, refused
      Bytes{'Z', 'P', 'C', '1'},                     // ZPC1, refused
  };
  chain.apply(txs);
  const BlockOutcome o = chain.last_outcome();
  ASSERT_EQ(o.results.size(), txs.size());
  EXPECT_EQ(o.results[0], (TxResult{std::string(kRetiredTxMessage), 1}));
  EXPECT_EQ(o.results[1], (TxResult{std::string(kRetiredTxMessage), 1}));
  EXPECT_EQ(o.results[2], (TxResult{"", 0}));
  EXPECT_EQ(o.results[3], (TxResult{"", 0}));
  EXPECT_EQ(o.results[4], (TxResult{"", 0}));
  EXPECT_EQ(o.results[5], (TxResult{"invalid storage signature or encoding", 1}));
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM storage_leases"), 1);
  EXPECT_EQ(o.results[6], (TxResult{"invalid program transaction", 1}));
  EXPECT_EQ(balance_of_id(*chain.bank, to), 3'000u);
  EXPECT_NE(chain.host.lines->back().find(R"("accepted":3,)"), std::string::npos);
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_txs"), 7);
}

TEST(ApplyBlock, TwoFreshLedgersAgreeOnEveryApplicationHash) {
  for (const bool commitment : {false, true}) {
    SCOPED_TRACE(commitment);
    TempDir dir;
    Chain first(open_bank(dir.file("a.sqlite3"), BankOptions{.state_commitment = commitment}));
    Chain second(open_bank(dir.file("b.sqlite3"), BankOptions{.state_commitment = commitment}));
    std::vector<Hash32> roots;
    const Key32 to = seed_key(0x55);
    // Blocks: empty; v1; SOL1, ZST1 and retired; the lease's first round opened with a program
    // call and a v1 transfer; the seed observed; the round settled unproved and the next opened.
    for (int i = 0; i < 6; ++i) {
      std::vector<Bytes> txs;
      uint64_t step_ms = 1'000;
      if (i == 1) txs = {v1_transfer(1, to, 10, 0), v1_transfer(2, to, 20, 0), v1_transfer(1, to, 30, 1)};
      if (i == 2)
        txs = {sol1(2, to, first.hashes[1], 40),
               sol1(1, seed_key(0x56), first.hashes[2], 50),
               zst1_open(*first.bank, first.time_ms / 1000),
               Bytes{'Z', 'S', 'T', '1', 'n'},
               Bytes(3, 0x07),
               Bytes{}};
      if (i == 3) {
        txs = {Bytes{'Z', 'P', 'C', '1', 0}, v1_transfer(2, to, 5, 1)};
        step_ms = 15'000;
      }
      if (i == 5) step_ms = 70'000;
      first.time_ms += step_ms - 1'000;
      second.time_ms += step_ms - 1'000;
      first.apply(txs);
      second.apply(txs);
      EXPECT_EQ(head_root(*first.bank), head_root(*second.bank)) << "height " << i + 1;
      EXPECT_EQ(first.last_outcome(), second.last_outcome());
      for (const TxResult& r : first.last_outcome().results) EXPECT_TRUE(r.code == 1 || r.log.empty());
      roots.push_back(head_root(*first.bank));
    }
    // The lease went through its first round: opened, observed, settled (R) and reopened.
    auto st = first.bank->write_conn.prepare("SELECT data FROM storage_leases");
    ASSERT_TRUE(st && *st->step());
    const Live lease = *parse_lease_text(*st->column_text(0));
    EXPECT_EQ(lease.round, 1);
    EXPECT_TRUE(lease.seed.has_value());
    EXPECT_EQ(std::set<Hash32>(roots.begin(), roots.end()).size(), roots.size());
    EXPECT_EQ(balance_of_id(*first.bank, to), 105u);
  }
}

TEST(ApplyBlock, BackgroundApplyLeavesWhatApplyingInLineLeaves) {
  TempDir dir;
  Chain in_line(open_bank(dir.file("a.sqlite3")));
  auto bank = open_bank(dir.file("b.sqlite3"));
  const Key32 to = seed_key(0x55);
  const auto block_at = [&](uint64_t h) {
    std::vector<Bytes> txs;
    if (h % 2 == 0) txs = {v1_transfer(1, to, 10 + h, h / 2 - 1), v1_transfer(2, to, 20, h / 2 - 1), Bytes{}};
    Block b = in_line.next(std::move(txs));
    in_line.host.host.apply_block(h, b, std::nullopt);
    in_line.hashes.push_back(block_hash(b));
    return b;
  };
  // The delivery time differs between the two; everything else in a block's line must not.
  const auto without_time = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = std::regex_replace(l, std::regex(R"("delivered_ms":[0-9]+)"), "");
    return lines;
  };
  // Only a host with a syncer commits without forcing the log itself; in line every commit does.
  EXPECT_EQ(query_int(*in_line.bank, "PRAGMA synchronous"), 2);
  {
    TestHost background(bank);
    background.host.start_background_apply();
    EXPECT_EQ(query_int(*bank, "PRAGMA synchronous"), 1);
    // Handed over one after the other without waiting: more than the queue holds.
    for (uint64_t h = 1; h <= 6; ++h) background.host.apply_block(h, block_at(h), std::nullopt);
    background.host.apply_block(3, in_line.next(), std::nullopt);  // at or below the handed-over height
    EXPECT_EQ(background.host.applied_height(), 6);
    background.host.drain();
    EXPECT_EQ(background.host.durable_height(), 6u);
    EXPECT_EQ(head_root(*bank), head_root(*in_line.bank));
    EXPECT_EQ(without_time(*background.lines), without_time(*in_line.host.lines));
    EXPECT_EQ(background.host.blocks_after(0, 10, 1 << 20), in_line.host.host.blocks_after(0, 10, 1 << 20));
    EXPECT_EQ(background.host.checkpoint_roots(6), CheckpointRoots::disabled());

    // Blocks still queued when the host goes are written before it is gone.
    for (uint64_t h = 7; h <= 9; ++h) background.host.apply_block(h, block_at(h), std::nullopt);
  }
  EXPECT_EQ(committed_height(*bank), 9);
  EXPECT_EQ(head_root(*bank), head_root(*in_line.bank));
  EXPECT_EQ(balance_of_id(*bank, to), balance_of_id(*in_line.bank, to));
}

TEST(ApplyBlock, BackgroundApplyQueuesCheckpointRecordsBehindTheBlocks) {
  TempDir dir;
  auto bank = open_bank(dir.file("b.sqlite3"), BankOptions{.state_commitment = true});
  Chain in_line(open_bank(dir.file("a.sqlite3"), BankOptions{.state_commitment = true}));
  TestHost background(bank);
  background.host.start_background_apply();
  const Block b = in_line.apply();
  background.host.apply_block(1, b, std::nullopt);
  CheckpointBytes record{};
  record[1] = 2;  // voter 2
  record[9] = 1;  // height 1
  background.host.store_checkpoint(2, record);
  background.host.drain();
  EXPECT_EQ(query_int(*bank, "SELECT count(*) FROM checkpoints WHERE height=1 AND voter=2"), 1);
  const CheckpointRoots roots = background.host.checkpoint_roots(1);
  EXPECT_EQ(roots, in_line.host.host.checkpoint_roots(1));
  EXPECT_EQ(roots.state, CheckpointRoots::State::ready);
  EXPECT_EQ(background.host.checkpoint_roots(2), CheckpointRoots::not_yet());
}

TEST(ApplyBlock, HeightAtOrBelowTheAppliedOneIsIgnored) {
  Chain chain(open_bank(":memory:"));
  const Block b1 = chain.apply();
  chain.apply();
  const Hash32 root = head_root(*chain.bank);
  chain.host.host.apply_block(1, b1, std::nullopt);
  chain.host.host.apply_block(2, make_block(99, Hash32{}, 1), std::nullopt);  // not even looked at
  EXPECT_EQ(head_root(*chain.bank), root);
  EXPECT_EQ(chain.host.lines->size(), 2u);
  EXPECT_EQ(chain.host.host.applied_height(), 2);
}

// Only reachable by a host that starts below the committed head (the voter hands a block over
// again after a restart): the saved reply is the outcome and nothing is executed again.
TEST(ApplyBlock, BlockDeliveredAgainAtTheSavedHeightIsNotExecutedAgain) {
  TempDir dir;
  const std::string path = dir.file("state.sqlite3");
  Chain chain(open_bank(path));
  chain.apply();
  const Block b2 = chain.apply({v1_transfer(1, seed_key(0x55), 10, 0), Bytes{}});
  const Hash32 root = head_root(*chain.bank);
  const uint64_t balance = balance_of_id(*chain.bank, seed_key(0x55));

  TestHost behind(chain.bank, 1);
  Certificate cert;
  cert.iteration = b2.iteration;
  cert.votes = {CertificateEntry{0, Sig64{}}};
  behind.host.apply_block(2, b2, cert);
  EXPECT_EQ(head_root(*chain.bank), root);
  EXPECT_EQ(balance_of_id(*chain.bank, seed_key(0x55)), balance);
  EXPECT_EQ(behind.host.applied_height(), 2);
  ASSERT_EQ(behind.lines->size(), 1u);
  EXPECT_NE(behind.lines->front().find(R"("accepted":1,"app_hash":")" + to_hex(root) + R"(")"), std::string::npos);
  EXPECT_NE(behind.lines->front().find(R"("height":2,)"), std::string::npos);
  // The agreement row was written again, now with this delivery's certificate.
  EXPECT_EQ(query_int(*chain.bank, "SELECT count(*) FROM agreement_blocks WHERE height=2 AND certificate IS NOT NULL"),
            1);
  EXPECT_FALSE(chain.bank->write_conn.in_transaction());
}

// Each fatal path ends the process with the exact line and leaves the committed head as it was,
// with no agreement row of the refused height. The bank is opened inside the dying process so
// that no connection crosses the fork.
struct FatalCase {
  const char* name;
  BankOptions options;
  std::function<void(BankHost&, const std::vector<Hash32>&)> apply;
  std::string message;
};

void fail_program_calls(BlockExecutors& e) {
  e.apply_program_call = [](db::Connection&, const Hash32&, ByteView, SupplyTotals&, uint64_t&,
                            EffectsHasher&) -> Result<TxResult> {
    return fail(Error("disk on fire").context("reading the program"));
  };
}

void answer_program_calls_in_latin1(BlockExecutors& e) {
  e.apply_program_call = [](db::Connection&, const Hash32&, ByteView, SupplyTotals&, uint64_t&,
                            EffectsHasher&) -> Result<TxResult> {
    return TxResult{"caf\xe9", 1};
  };
}

TEST(ApplyBlockDeathTest, FatalPathsLeaveThePreviousHead) {
  const auto filled_block = [](size_t n, const Hash32& parent, uint64_t time) {
    return make_block(10, parent, time, std::vector<Bytes>(n, Bytes{}));
  };
  const uint64_t t = 1'700'000'002'000;  // after block 1
  const std::vector<FatalCase> cases = {
      {"nonsequential",
       {},
       [&](BankHost& h, auto& hs) { h.apply_block(3, make_block(10, hs[1], t), std::nullopt); },
       "voterd: bank refused block 3: nonsequential height"},
      {"conflicting",
       {},
       [&](BankHost& h, auto&) { h.apply_block(1, make_block(11, Hash32{}, t), std::nullopt); },
       "voterd: bank refused block 1: conflicting block at saved height"},
      {"cap 3001",
       {},
       [&](BankHost& h, auto& hs) { h.apply_block(2, filled_block(3001, hs[1], t), std::nullopt); },
       "voterd: bank refused block 2: too many transfers"},
      {"cap 32769",
       {.short_blocks = true},
       [&](BankHost& h, auto& hs) { h.apply_block(2, filled_block(32769, hs[1], t), std::nullopt); },
       "voterd: bank refused block 2: too many transfers"},
      {"clock backwards",
       {},
       [&](BankHost& h, auto& hs) { h.apply_block(2, make_block(10, hs[1], 5'000), std::nullopt); },
       "voterd: bank refused block 2: storage clock moved backwards"},
      {"lock unavailable",
       {},
       [&](BankHost& h, auto& hs) {
         h.bank()->bank_lock.lock()->mark_failed();
         h.apply_block(2, make_block(10, hs[1], t), std::nullopt);
       },
       "voterd: bank refused block 2: bank lock unavailable"},
      // An executor's internal error after other transactions wrote: the whole block goes.
      {"executor error",
       {.adjust_executors = fail_program_calls},
       [&](BankHost& h, auto& hs) {
         h.apply_block(2, make_block(10, hs[1], t, {v1_transfer(1, seed_key(0x55), 10, 0), Bytes{'Z', 'P', 'C', '1'}}),
                       std::nullopt);
       },
       "voterd: bank refused block 2: reading the program: disk on fire"},
      // A result log that the stored reply could not hold is a broken invariant, not a refusal.
      {"log not UTF-8",
       {.adjust_executors = answer_program_calls_in_latin1},
       [&](BankHost& h, auto& hs) {
         h.apply_block(2, make_block(10, hs[1], t, {Bytes{'Z', 'P', 'C', '1'}}), std::nullopt);
       },
       "a transaction result log is not UTF-8"},
      // A damaged lease id is reported with the column reader's text, which names size and query.
      {"lease id not 32 bytes",
       {},
       [&](BankHost& h, auto& hs) {
         PB_CHECK(h.bank()->write_conn.execute_batch("INSERT INTO storage_leases VALUES(X'0102',0,0,'{}')").has_value(),
                  "damage");
         h.apply_block(2, make_block(10, hs[1], t), std::nullopt);
       },
       "voterd: bank refused block 2: SELECT id FROM storage_leases WHERE .*: invalid blob size 2 at index 0 "
       "\\(id\\), expected 32 bytes"},
      {"height overflow",
       {},
       [&](BankHost& h, auto& hs) { h.apply_block(uint64_t{1} << 63, make_block(10, hs[1], t), std::nullopt); },
       "^voterd: height overflow"},
  };
  for (const FatalCase& c : cases) {
    const int exit_code = std::string_view(c.name) == "log not UTF-8" ? -1 : 2;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("state.sqlite3");
    std::vector<Hash32> hashes{Hash32{}};
    Hash32 root;
    {
      Chain chain(open_bank(path, c.options));
      chain.apply();
      hashes = chain.hashes;
      root = head_root(*chain.bank);
    }
    // A host one height behind, so that the saved height can be delivered again.
    EXPECT_EXIT(
        {
          TestHost host(open_bank(path, c.options), 0);
          c.apply(host.host, hashes);
        },
        [&](int status) {
          return exit_code == -1 ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == exit_code;
        },
        c.message);
    auto bank = open_bank(path, c.options);
    EXPECT_EQ(committed_height(*bank), 1);
    EXPECT_EQ(head_root(*bank), root);
    EXPECT_EQ(query_int(*bank, "SELECT count(*) FROM agreement_blocks"), 1);
    EXPECT_EQ(query_int(*bank, "SELECT count(*) FROM agreement_blocks WHERE height=1"), 1);
    EXPECT_EQ(balance_of_id(*bank, seed_key(0x55)), 0u);
    EXPECT_EQ(query_int(*bank, "SELECT seconds FROM storage_clock"), 1'700'000'001);
  }
}

// A genesis supply near twice the largest balance, with the escrow program's account and the
// proposer's payout account close to the top. An escrow Open into the full pool is refused on its
// own, a transfer beside it succeeds, and the fee shares the payout account cannot take are burned:
// the block applies, identically on two ledgers, and supply + burned is still the genesis supply.
TEST(ApplyBlock, CreditsPastTheTopRefuseTheirTransactionOrBurn) {
  const BankOptions options{.extra_accounts = {{escrow_program_id(), UINT64_MAX - 10}, {kPayout, UINT64_MAX - 100}}};
  const SigningKey a = signer_of(1);
  V1Transaction open;
  open.network = kBankNetwork;
  open.account = a.public_key();
  open.max_fee = 10'000;
  open.compute_price = 1;
  open.compute_limit = 5'000;
  open.actions.push_back(V1Action{V1Action::Call{escrow_program_id(),
                                                 {},
                                                 encode_escrow_instruction(EscrowInstruction{EscrowInstruction::Open{
                                                     seed_key(0x0d), seed_key(0x30), seed_key(0x31), 1'000, 3'600}})}});
  open.signatures = {Authorization{Authorization::OwnEd25519{a.public_key(), a.sign(ByteView(v1_tx_hash(open)))}}};
  const Key32 to = seed_key(0x77);
  const std::vector<Bytes> txs = {v1_samples::encode_signed(open), v1_transfer(2, to, 1'000, 0)};

  std::vector<Hash32> roots;
  for (int ledger = 0; ledger < 2; ++ledger) {
    Chain chain(open_bank(":memory:", options));
    const SupplyTotals genesis = load_supply(chain.bank->write_conn).value();
    ASSERT_GT(genesis.supply, uint128{UINT64_MAX});
    chain.apply(txs);
    ASSERT_EQ(committed_height(*chain.bank), 1);
    const BlockOutcome o = chain.last_outcome();
    ASSERT_EQ(o.results.size(), 2u);
    EXPECT_EQ(o.results[0], (TxResult{"action 0: pool overflow", 1}));
    EXPECT_EQ(o.results[1], (TxResult{"", 0}));
    EXPECT_EQ(balance_of_id(*chain.bank, escrow_program_id()), UINT64_MAX - 10);
    EXPECT_EQ(balance_of_id(*chain.bank, a.public_key()), 5'000'000u - 2'500);  // 500 + 2,000 units
    EXPECT_EQ(balance_of_id(*chain.bank, to), 1'000u);
    EXPECT_EQ(balance_of_id(*chain.bank, kPayout), UINT64_MAX);  // 100 of its shares of 1,250 and 250

    const SupplyTotals totals = load_supply(chain.bank->write_conn).value();
    EXPECT_EQ(totals.burned, genesis.burned + (2'500 + 500 - 100));
    EXPECT_EQ(totals.supply + totals.burned, genesis.supply + genesis.burned);
    uint128 held = 0;  // every balance and the genesis bonds
    auto st = chain.bank->write_conn.prepare("SELECT balance FROM accounts UNION ALL SELECT bond FROM bonds").value();
    while (st.step().value()) held += parse_base_units(st.column_text(0).value()).value();
    EXPECT_EQ(held, totals.supply);
    roots.push_back(head_root(*chain.bank));
  }
  EXPECT_EQ(roots[0], roots[1]);
}

TEST(ApplyBlock, BlockCapsAreTakenWhole) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large);
    Chain chain(open_bank(":memory:", BankOptions{.short_blocks = large}));
    const size_t cap = large ? 32'768 : 3'000;
    std::vector<Bytes> txs(cap);
    for (size_t i = 0; i < cap; ++i) txs[i] = Bytes{0x02, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    chain.apply(std::move(txs));
    EXPECT_EQ(chain.last_outcome().results.size(), cap);
  }
}

}  // namespace
}  // namespace pb::testing
