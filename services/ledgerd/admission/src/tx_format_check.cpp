#include "ledgerd/admission/tx_format_check.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "formats/program_call.hpp"
#include "formats/solana_transfer.hpp"
#include "formats/storage_envelope.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/admission/admission.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "ledgerd/v1/signatures.hpp"

namespace pb {
namespace {

// Where a v1 transaction's network begins: after its version byte.
constexpr size_t kV1NetworkOffset = 1;

}  // namespace

unsigned screen_pool_threads(unsigned processors) {
  return processors == 0 ? 1 : std::min(processors, MAX_SCREEN_THREADS);
}

TxFormatCheck::TxFormatCheck(const Hash32& network, unsigned threads)
    // One slot is the calling thread's: it works in the arena while it waits for the answer.
    : network_(network), threads_(threads), arena_(static_cast<int>(threads), 1) {}

Result<std::unique_ptr<TxFormatCheck>> TxFormatCheck::create(const Hash32& network) {
  return create(network, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<TxFormatCheck>> TxFormatCheck::create(const Hash32& network, unsigned processors) {
  std::unique_ptr<TxFormatCheck> check(new TxFormatCheck(network, screen_pool_threads(processors)));
  try {
    check->arena_.initialize();
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("starting the transaction screening pool"));
  }
  return check;
}

bool TxFormatCheck::accepts(ByteView tx) const { return accepts(tx, nullptr); }

bool TxFormatCheck::accepts(const SharedTx& tx) const { return accepts(ByteView(*tx), &tx.id()); }

bool TxFormatCheck::accepts(ByteView tx, const Hash32* id) const {
  switch (tx_kind(tx)) {
    case TxKind::StorageRequest: return read_storage_envelope(tx, network_).has_value();
    case TxKind::ProgramCall: return decode_program_call(tx, network_).has_value();
    case TxKind::SolanaTransfer: return parse_solana_transfer(tx.subspan(4)).has_value();
    case TxKind::V1: {
      // A queued transaction is screened again at every gather. The signature cache holds only
      // bytes that decoded and verified; with the network, which a v1 transaction carries right
      // after its version byte, seen to be this one, the answer is known without decoding again.
      if (id != nullptr && tx.size() > kV1NetworkOffset + network_.size() &&
          std::equal(network_.begin(), network_.end(), tx.begin() + kV1NetworkOffset) &&
          verified_tx_cache().contains(*id))
        return true;
      const auto decoded = decode_v1_transaction(tx);
      return decoded && decoded->network == network_ && verify_v1_signatures(tx, *decoded, id);
    }
    case TxKind::Retired: return false;
  }
  return false;
}

bool TxFormatCheck::accepts_all(std::span<const Bytes> txs) const {
  if (txs.size() < PARALLEL_SCREEN_THRESHOLD) {
    return std::all_of(txs.begin(), txs.end(), [&](const Bytes& tx) { return accepts(ByteView(tx)); });
  }
  std::atomic<bool> refused = false;
  const auto screen = [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (refused.load(std::memory_order_relaxed)) return;
      if (!accepts(ByteView(txs[i]))) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  // Chunks of two transactions, all of them stealable: a signature costs tens of microseconds, so
  // the tasks cost nothing beside it, and on a busy machine a thread that loses its processor holds
  // back at most its current chunk rather than a large share of the proposal.
  arena_.execute(
      [&] { tbb::parallel_for(tbb::blocked_range<size_t>(0, txs.size(), 2), screen, tbb::simple_partitioner()); });
  return !refused.load();
}

std::vector<SharedTx> select_txs(const TxFormatCheck& check, size_t cap, std::span<const SharedTx> candidates) {
  std::vector<SharedTx> kept;
  kept.reserve(std::min(cap, candidates.size()));
  for (const SharedTx& tx : candidates) {
    if (kept.size() >= cap) break;
    if (check.accepts(tx)) kept.push_back(tx);
  }
  return kept;
}

bool check_block_txs(const TxFormatCheck& check, size_t cap, std::span<const Bytes> txs) {
  if (txs.size() > cap) return false;
  return check.accepts_all(txs);
}

TxScreenSlots admission_screen_slots(std::shared_ptr<Bank> bank, std::shared_ptr<const TxFormatCheck> check) {
  PB_CHECK(bank != nullptr && check != nullptr, "the screen needs a bank and a format check");
  const size_t cap = bank->block_tx_cap();
  TxScreenSlots slots;
  slots.select_txs = [check, cap](std::span<const SharedTx> candidates) { return select_txs(*check, cap, candidates); };
  slots.check_block_txs = [check, cap](const std::vector<Bytes>& txs) { return check_block_txs(*check, cap, txs); };
  slots.check_tx = [bank](const SharedTx& tx) { return admission_check_tx(*bank, tx); };
  slots.prepare_tx = [network = bank->genesis.network](ByteView tx) { prepare_transaction(network, tx); };
  return slots;
}

}  // namespace pb
