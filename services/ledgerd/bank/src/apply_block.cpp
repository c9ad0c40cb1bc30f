// The three phases of a block. The order of the steps inside execute_block is part of consensus:
// every voter feeds the same records into the effects hash in the same order.

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "ledgerd/bank/bank_host.hpp"
#include "ledgerd/bank/solana_transfer.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/fees.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/storage/requests.hpp"
#include "ledgerd/storage/settlement.hpp"
#include "ledgerd/v1/apply.hpp"

namespace pb {

namespace {

std::array<uint8_t, 16> be128_bytes(uint128 v) {
  std::array<uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

struct SavedHead {
  Bytes block;
  Bytes reply;
};

Result<SavedHead> load_saved_head(db::Connection& conn) {
  auto st = PB_TRY(conn.cached("SELECT block,reply FROM head WHERE id=1"));
  if (!PB_TRY(st.step())) return fail("bank has not received genesis");
  const ByteView block = PB_TRY(st.column_blob(0));
  SavedHead saved{Bytes(block.begin(), block.end()), {}};
  const ByteView reply = PB_TRY(st.column_blob(1));
  saved.reply.assign(reply.begin(), reply.end());
  return saved;
}

// One transaction by its kind. Rejections are results; an error refuses the block.
Result<TxResult> execute_transaction(Bank& bank, BlockFeeParams& fees, CachedRows& rows,
                                     const std::optional<Key32>& payout, ByteView tx, uint64_t height, uint64_t seconds,
                                     SupplyTotals& totals, uint64_t& budget, EffectsHasher& hasher) {
  db::Connection& conn = bank.write_conn;
  const Hash32& network = bank.genesis.network;
  const TxKind kind = tx_kind(tx);
  // Only the v1 applier knows which of its transactions can work on the kept rows; every other kind
  // reads and writes accounts with SQL of its own.
  if (kind != TxKind::V1) PB_TRY_VOID(rows.flush());
  switch (kind) {
    case TxKind::SolanaTransfer: return apply_solana_transfer(conn, tx, height, payout, totals, hasher);
    case TxKind::V1: {
      const V1TxResult r = PB_TRY(apply_v1_transaction(conn, fees, rows, payout, network, tx, seconds, totals, budget,
                                                       hasher, bank.executors.routes));
      return TxResult{r.log, r.code};
    }
    case TxKind::ProgramCall: return bank.executors.apply_program_call(conn, network, tx, totals, budget, hasher);
    case TxKind::StorageRequest: {
      const auto request = PB_TRY(execute_storage_request(conn, network, tx, seconds, &hasher));
      if (!request) return TxResult{request.error().message, 1};
      return TxResult{};
    }
    case TxKind::Retired: return TxResult{std::string(kRetiredTxMessage), 1};
  }
  PB_CHECK(false, "unknown transaction kind");
}

// Steps after the head checks, for a block that follows the head: everything the block changes,
// ending with the head row.
Result<BlockOutcome> run_block(Bank& bank, const HeadRow& head, uint64_t height, const Block& block,
                               const Hash32& hash) {
  db::Connection& conn = bank.write_conn;
  const uint64_t seconds = block.time / 1000;

  EffectsHasher hasher;
  hasher.feed(head.root).feed_be64(height).feed(hash);
  SupplyTotals totals = PB_TRY(load_supply(conn));

  PB_TRY_VOID(set_storage_clock(conn, seconds));
  PB_TRY_VOID(run_lease_pass(conn, seconds, height, hash, hasher, totals));
  PB_TRY_VOID(settle_storage_rounds(conn, seconds, hash, hasher, totals));
  const std::optional<Key32> payout = PB_TRY(payout_account(conn, block.proposer));
  // A run of transfers reads each account and lane once and writes it once, when the run ends.
  CachedRows rows(conn);

  BlockOutcome outcome;
  outcome.results.reserve(block.txs.size());
  uint64_t budget = BLOCK_COMPUTE_BUDGET;
  // Fixed at genesis: read by the first transaction that needs them, not by every one.
  BlockFeeParams fees(conn);
  for (const Bytes& tx : block.txs) {
    TxResult r = PB_TRY(execute_transaction(bank, fees, rows, payout, tx, height, seconds, totals, budget, hasher));
    // The reply codec refuses a log that is not UTF-8, and the stored reply is decoded again when
    // this block is delivered a second time: such a log would stop the ledger for good.
    PB_CHECK(is_valid_utf8(r.log), "a transaction result log is not UTF-8");
    outcome.results.push_back(std::move(r));
  }

  // Everything the transfers wrote reaches the tables before the block's end reads the changed accounts.
  PB_TRY_VOID(rows.flush());
  PB_TRY_VOID(record_recent_block(conn, height, hash));

  std::vector<ByteView> txs(block.txs.begin(), block.txs.end());
  std::vector<uint32_t> codes;
  codes.reserve(outcome.results.size());
  for (const TxResult& r : outcome.results) codes.push_back(r.code);
  const std::optional<StateRoots> roots = PB_TRY(commit_state(conn, height, txs, codes));
  if (roots) hasher.feed_u8('C').feed(roots->account_root).feed(roots->result_root);

  hasher.feed(be128_bytes(totals.supply)).feed(be128_bytes(totals.burned));
  const Hash32 app_hash = hasher.finalize();
  outcome.app_hash.assign(app_hash.begin(), app_hash.end());
  const Bytes reply = encode_block_reply(outcome);

  auto st = PB_TRY(conn.cached("UPDATE head SET height=?1,root=?2,block=?3,reply=?4,supply=?5,burned=?6 WHERE id=1"));
  PB_TRY_VOID(st.bind_int64(1, static_cast<int64_t>(height)));
  PB_TRY_VOID(st.bind_blob(2, app_hash));
  PB_TRY_VOID(st.bind_blob(3, hash));
  PB_TRY_VOID(st.bind_blob(4, reply));
  PB_TRY_VOID(st.bind_text(5, decimal_text(totals.supply)));
  PB_TRY_VOID(st.bind_text(6, decimal_text(totals.burned)));
  PB_TRY_VOID(st.run());
  return outcome;
}

// Steps 5 to 16: the head checks, then either the saved outcome of a block delivered again or the
// block run.
Result<ExecutedBlock> execute_in_transaction(Bank& bank, uint64_t height, const Block& block, const Hash32& hash) {
  db::Connection& conn = bank.write_conn;
  const std::optional<HeadRow> head = PB_TRY(load_head(conn));
  if (!head) return fail("bank has not received genesis");
  if (head->height == height) {
    const SavedHead saved = PB_TRY(load_saved_head(conn));
    if (saved.block != Bytes(hash.begin(), hash.end())) return fail("conflicting block at saved height");
    return ExecutedBlock{hash, PB_TRY(decode_block_reply(saved.reply)), true};
  }
  if (head->height + 1 != height) return fail("nonsequential height");
  if (block.txs.size() > bank.block_tx_cap()) return fail("too many transfers");
  return ExecutedBlock{hash, PB_TRY(run_block(bank, *head, height, block, hash)), false};
}

}  // namespace

Result<ExecutedBlock> execute_block(Bank& bank, uint64_t height, const Block& block) {
  PB_CHECK(height <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "block height above 2^63 - 1");
  const Hash32 hash = block_hash(block);
  auto guard = PB_TRY(bank.bank_lock.lock());
  db::Connection& conn = bank.write_conn;
  // A transaction left open by an interrupted block of this process is continued, not nested.
  if (!conn.in_transaction()) PB_TRY_VOID(conn.execute_batch("BEGIN IMMEDIATE"));
  auto executed = execute_in_transaction(bank, height, block, hash);
  if (executed) return executed;
  if (auto rolled = conn.execute_batch("ROLLBACK"); !rolled) {
    guard.mark_failed();
    return fail(std::move(rolled.error()).context("rolling back failed block"));
  }
  return executed;
}

Status record_block(Bank& bank, uint64_t height, const Block& block, const ExecutedBlock& executed,
                    const std::optional<Certificate>& certificate) {
  auto guard = PB_TRY(bank.bank_lock.lock());
  auto recorded = record_agreement_block(bank.write_conn, height, block, executed.hash, executed.outcome, certificate);
  // The transaction stays open with the block half recorded; nothing may use the connection again.
  if (!recorded) guard.mark_failed();
  return recorded;
}

Status commit_block(Bank& bank) {
  auto guard = PB_TRY(bank.bank_lock.lock());
  if (!bank.write_conn.in_transaction()) return {};
  auto committed = bank.write_conn.execute_batch("COMMIT");
  if (!committed) guard.mark_failed();
  return committed;
}

size_t accepted_results(const BlockOutcome& outcome) {
  size_t accepted = 0;
  for (const TxResult& r : outcome.results) accepted += r.code == 0 ? 1 : 0;
  return accepted;
}

std::string block_log_line(uint64_t height, const Block& block, const BlockOutcome& outcome, uint64_t delivered_ms) {
  return block_log_line(height, accepted_results(outcome), outcome.app_hash, block.time, block.txs.size(),
                        delivered_ms);
}

std::string block_log_line(uint64_t height, size_t accepted, ByteView app_hash, uint64_t block_time,
                           size_t transactions, uint64_t delivered_ms) {
  return fmt::format(R"({{"accepted":{},"app_hash":"{}","delivered_ms":{},"height":{},"time":{},"transactions":{}}})",
                     accepted, to_hex(app_hash), delivered_ms, height, block_time, transactions);
}

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace pb
