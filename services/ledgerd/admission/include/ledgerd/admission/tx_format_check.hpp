#pragma once
// The stateless screen of proposals: a transaction's encoding, network and signatures, nothing
// that needs the ledger (balances, sequences, fees, expiry, key roles, recent block hashes, whether
// a deployed program loads, the lease store). The voter fills its own proposals with it and judges
// received ones; whether a screened transaction succeeds is decided when its block is applied.
//
// One per process, kept with the bank for the life of the process. Received proposals of 128 or
// more transactions are screened on a oneTBB arena of min(processors, 8) threads, the calling
// thread being one of them; smaller ones stay on the calling thread.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "agreement/shared_tx.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/bank/bank.hpp"
#include "ledgerd/bank/bank_host.hpp"

namespace pb {

// Received proposals with at least this many transactions are screened in parallel.
inline constexpr size_t PARALLEL_SCREEN_THRESHOLD = 128;
// The most threads that screen one proposal.
inline constexpr unsigned MAX_SCREEN_THREADS = 8;

// The screen's thread count for a system reporting `processors`: 1 for 0, else at most 8.
unsigned screen_pool_threads(unsigned processors);

class TxFormatCheck {
 public:
  // With as many threads as the system's processor count allows; fails when the arena's threads
  // cannot be set up (the ledger service then gives up starting).
  static Result<std::unique_ptr<TxFormatCheck>> create(const Hash32& network);
  // For a given processor count (tests and benchmarks).
  static Result<std::unique_ptr<TxFormatCheck>> create(const Hash32& network, unsigned processors);

  TxFormatCheck(const TxFormatCheck&) = delete;
  TxFormatCheck& operator=(const TxFormatCheck&) = delete;

  // Pure and callable from any thread: false for anything that does not decode or verify, for
  // another network's transaction, and for every Retired transaction.
  bool accepts(ByteView tx) const;
  // The same for a queued transaction, whose id is the signature cache's key.
  bool accepts(const SharedTx& tx) const;

  // Whether every transaction passes: in order on the calling thread below the parallel
  // threshold, otherwise spread over the arena, stopping once a refusal is found. The answer does
  // not depend on which way it is found.
  bool accepts_all(std::span<const Bytes> txs) const;

  unsigned threads() const { return threads_; }
  const Hash32& network() const { return network_; }

 private:
  bool accepts(ByteView tx, const Hash32* id) const;
  TxFormatCheck(const Hash32& network, unsigned threads);
  Hash32 network_{};
  unsigned threads_;
  mutable tbb::task_arena arena_;
};

// The next own proposal: the candidates the screen accepts, in their order, up to `cap`; those
// after the cap is reached are not looked at.
std::vector<SharedTx> select_txs(const TxFormatCheck& check, size_t cap, std::span<const SharedTx> candidates);

// A received proposal: false when it has more than `cap` transactions (none is looked at) or when
// any is refused; an empty one passes.
bool check_block_txs(const TxFormatCheck& check, size_t cap, std::span<const Bytes> txs);

// The host's proposal-screening and admission slots over the bank (its transaction cap and read
// connection) and the process's screen.
TxScreenSlots admission_screen_slots(std::shared_ptr<Bank> bank, std::shared_ptr<const TxFormatCheck> check);

}  // namespace pb
