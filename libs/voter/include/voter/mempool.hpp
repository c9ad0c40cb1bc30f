#pragma once
// The mempool: transactions accepted from transaction frames, waiting until a finalized block
// carries them. It decides what the voter offers its host for the next own proposal, remembers
// which transactions proposals not yet delivered already carry (so they are not proposed twice),
// and forgets transactions once delivered or once the host stops accepting them.
//
// A transaction's identity here is the plain BLAKE3 hash of its bytes. The bytes are held once,
// shared, and never copied per offer. Main thread only; no locks.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "agreement/message.hpp"
#include "voter/digest_set.hpp"
#include "voter/host.hpp"

namespace pb {

inline constexpr size_t kMempoolLimit = 20000;
// This many unclaimed transactions are offered at once, without waiting for the gather time.
inline constexpr size_t kOfferCount = 1000;

struct Mempool {
  std::deque<Hash32> queue;              // admitted ids in arrival order, each at most once
  DigestMap<SharedTx> tx_by_id;          // the bytes of every queued id
  DigestMap<uint64_t> first_seen;        // wall-clock Unix ms of admission
  std::map<uint64_t, std::vector<Hash32>> in_flight;  // ids carried by undelivered proposals, by iteration
  uint64_t delivered_floor = 0;          // highest delivered block iteration; in_flight holds none at or below
};

// Admits a transaction at wall-clock time now_ms (Unix ms, 0 before 1970): false, without asking
// the host, while 20,000 are queued; false when the host refuses it or it is queued already.
bool mempool_admit(Mempool& pool, EngineHost& host, SharedTx tx, uint64_t now_ms);

// The new proposable list: the host's select_txs over the unclaimed queued transactions (oldest
// first) when 1,000 or more are waiting or the oldest has waited gather_ms, else over nothing. The
// host is asked in every case and its answer replaces the proposable list even when empty.
std::vector<SharedTx> mempool_offer(Mempool& pool, EngineHost& host, uint64_t gather_ms, uint64_t now_ms);

// Walks the queue front to back, skipping claimed ids.
class UnclaimedTxs {
 public:
  UnclaimedTxs(const std::deque<Hash32>& queue, const DigestSet& claimed) : queue_(queue), claimed_(claimed) {}
  // The next queued id that is not claimed, or none at the end.
  std::optional<Hash32> next_unclaimed_tx();

 private:
  const std::deque<Hash32>& queue_;
  const DigestSet& claimed_;
  size_t pos_ = 0;
};

// Records that the proposal's transactions are carried by a proposal of its block's iteration,
// unless that iteration is at or below the delivered floor. Repeats are appended again.
void note_in_flight(Mempool& pool, const Proposal& proposal);

// Forgets the transactions of a block just handed to the host, raises the delivered floor to its
// iteration and releases every claim at or below the floor.
void mempool_remove_delivered(Mempool& pool, const Block& block);

// Asks the host again about every queued transaction, in queue order, once each, and forgets those
// it refuses. in_flight is left as it is.
void mempool_recheck(Mempool& pool, EngineHost& host);
// The recheck of one id: true keeps it; false when the host refuses it (removed from tx_by_id) or
// it is not queued.
bool mempool_recheck_one(Mempool& pool, EngineHost& host, const Hash32& id);

}  // namespace pb
