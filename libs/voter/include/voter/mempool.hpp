#pragma once
// The mempool: transactions accepted from transaction frames, waiting until a finalized block
// carries them. It decides what the voter offers its host for the next own proposal, remembers
// which transactions proposals not yet delivered already carry (so they are not proposed twice),
// and forgets transactions once delivered or once the host stops accepting them.
//
// A transaction's identity here is its id, the plain BLAKE3 hash of its bytes, which SharedTx
// carries. The bytes are held once, shared, and never copied per offer. Main thread only; no locks.
//
// Under load the pool holds thousands of transactions while every block touches about a thousand,
// so the bookkeeping is kept per transaction rather than rebuilt per block: forgetting leaves a
// gap in the queue (closed as the front passes it, or by compaction once gaps outnumber the
// queued), and the claimed set is counted up and down as proposals are noted and released. No
// operation but the recheck, which must ask the host about each, walks the whole pool.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "agreement/message.hpp"
#include "agreement/shared_tx.hpp"
#include "voter/digest_set.hpp"
#include "voter/host.hpp"

namespace pb {

// The pool holds at most 20,000 transactions and at most 64 MiB of them as held_tx_bytes counts
// them; at either bound an arriving transaction is refused without asking the host, and the queued
// ones stay (the same rule for both bounds). 64 MiB is eight blocks of the largest size, while an
// honest committee has two or three proposals in flight, so proposals stay full at full load;
// 20,000 transactions of 80 KiB would hold 1.6 GB. Small transactions reach the count first
// (20,000 of 1 KiB take 25 MiB).
inline constexpr size_t kMempoolLimit = 20000;
inline constexpr size_t kMempoolBytes = 64ull << 20;
// What one waiting transaction costs besides its bytes: the shared holder with its id and control
// block, the allocations' headers, its queue place and its index entry.
inline constexpr size_t kHeldTxOverhead = 256;
// The bytes a queued transaction is counted as, in the mempool and in the run loop's inbox.
inline size_t held_tx_bytes(const SharedTx& tx) { return tx->size() + kHeldTxOverhead; }
// This many unclaimed transactions are offered at once, without waiting for the gather time.
inline constexpr size_t kOfferCount = 1000;

class Mempool {
 public:
  // A pool bounded at kMempoolLimit transactions and byte_limit bytes (tests choose smaller ones).
  explicit Mempool(size_t byte_limit = kMempoolBytes) : byte_limit_(byte_limit) {}

  // Queued transactions.
  size_t size() const { return queued_; }
  // held_tx_bytes of every queued transaction, and the bound it stays within.
  size_t bytes() const { return bytes_; }
  size_t byte_limit() const { return byte_limit_; }
  bool empty() const { return queued_ == 0; }
  // The queued ids in queue order, oldest first.
  std::vector<Hash32> queued_ids() const;
  // The bytes of a queued id, or none.
  const SharedTx* find(const Hash32& id) const;
  // The wall-clock time (Unix ms) a queued id was admitted, or none.
  std::optional<uint64_t> first_seen(const Hash32& id) const;
  // Whether a proposal noted in flight, of an iteration claims count for, and not yet released
  // carries the id (queued or not).
  bool claimed(const Hash32& id) const;
  // Claims of proposals at or below this iteration count (see mempool_claim_through).
  uint64_t claims_through() const { return claims_through_; }
  // The ids noted per iteration; lists may repeat ids and name ids that are not queued.
  const std::map<uint64_t, std::vector<Hash32>>& in_flight() const { return in_flight_; }
  // The highest block iteration delivered so far; in_flight holds none at or below it.
  uint64_t delivered_floor() const { return delivered_floor_; }

 private:
  friend bool mempool_admit(Mempool&, EngineHost&, SharedTx, uint64_t);
  friend std::vector<SharedTx> mempool_offer(Mempool&, EngineHost&, uint64_t, uint64_t);
  friend void note_in_flight(Mempool&, uint64_t, std::span<const Hash32>);
  friend void mempool_remove_delivered(Mempool&, uint64_t, std::span<const Hash32>);
  friend void mempool_recheck(Mempool&, EngineHost&);
  friend bool mempool_claim_through(Mempool&, uint64_t);
  friend bool mempool_recheck_one(Mempool&, EngineHost&, const Hash32&);

  static constexpr uint64_t kNotQueued = UINT64_MAX;

  // One place of the queue; empty (no tx) once its transaction is forgotten.
  struct Place {
    SharedTx tx;
    uint64_t first_seen = 0;
    bool claimed = false;
  };
  // What is known of an id: where it is queued (a place number) and how many noted entries of
  // in_flight name it. An id neither queued nor claimed has no entry.
  struct Known {
    uint64_t place = kNotQueued;
    uint32_t claims = 0;
  };

  Place& place(uint64_t number) { return places_[number - base_]; }
  // Forgets the transaction queued at place number; its entry goes unless claims keep it.
  void forget(uint64_t number);
  // Closes the gaps at the front, and all gaps once they outnumber the queued transactions.
  void tidy();
  // Drops every in_flight list at or below the delivered floor, releasing its claims.
  void release_through_floor();
  // Counts the claims of one in_flight list; true when a queued transaction became claimed.
  bool count_claims(std::span<const Hash32> ids);

  std::vector<Place> places_;  // places_[i] is place number base_ + i; numbers follow arrival
  uint64_t base_ = 0;
  size_t front_ = 0;  // index of the first place that may hold a transaction
  size_t queued_ = 0;
  size_t bytes_ = 0;
  size_t byte_limit_;
  size_t gaps_ = 0;  // empty places at or behind front_
  FlatDigestMap<Known> known_;
  std::map<uint64_t, std::vector<Hash32>> in_flight_;
  uint64_t delivered_floor_ = 0;
  uint64_t claims_through_ = 0;
};

// Admits a transaction at wall-clock time now_ms (Unix ms, 0 before 1970): false, without asking
// the host, while 20,000 are queued or when its held_tx_bytes would take the pool past its byte
// limit; false when the host refuses it or it is queued already.
bool mempool_admit(Mempool& pool, EngineHost& host, SharedTx tx, uint64_t now_ms);

// The new proposable list: the host's select_txs over the unclaimed queued transactions (oldest
// first) when 1,000 or more are waiting or the oldest has waited gather_ms, else over nothing. The
// host is asked in every case and its answer replaces the proposable list even when empty.
std::vector<SharedTx> mempool_offer(Mempool& pool, EngineHost& host, uint64_t gather_ms, uint64_t now_ms);

// Records that a proposal of this iteration carries the transactions with these ids (in block
// order), unless the iteration is at or below the delivered floor. Repeats are appended again.
// The claims count (keep the transactions from being offered) only once the iteration is at or
// below claims_through: a proposal for an iteration the voter has not reached claims nothing yet.
void note_in_flight(Mempool& pool, uint64_t iteration, std::span<const Hash32> tx_ids);
// The same for a proposal whose ids are not known yet (hashes its transactions).
void note_in_flight(Mempool& pool, const Proposal& proposal);

// Lets the claims of proposals up to this iteration (the voter's current one) count. True when a
// claim of a queued transaction started to count, so the offer changes. Never lowers the bound.
bool mempool_claim_through(Mempool& pool, uint64_t iteration);

// Forgets the transactions (by id) of a block of this iteration just handed to the host, raises
// the delivered floor to the iteration and releases every claim at or below the floor.
void mempool_remove_delivered(Mempool& pool, uint64_t iteration, std::span<const Hash32> tx_ids);
// The same for a block whose ids are not known yet (hashes its transactions).
void mempool_remove_delivered(Mempool& pool, const Block& block);

// Asks the host again about every queued transaction, in queue order, once each, and forgets those
// it refuses. in_flight is left as it is.
void mempool_recheck(Mempool& pool, EngineHost& host);
// The recheck of one id: true keeps it; false when the host refuses it (it is forgotten) or it is
// not queued.
bool mempool_recheck_one(Mempool& pool, EngineHost& host, const Hash32& id);

}  // namespace pb
