#pragma once
// The host interface: the table of ten operations through which the voter core reaches the system
// whose blocks it orders (the ledger's bank, or the stand-alone voter's printer), and the records
// those operations exchange.
//
// Every operation is called from the one thread that runs the voter, one call at a time, so a host
// needs no locking against the voter; the one exception is the optional transaction preparer
// (tx_preparer), which the connection readers call concurrently. A host may also apply blocks after
// apply_block returns (durable_height says how far it got). No operation returns an error: a
// refusal is a result (false, none, an empty list, not yet, disabled), and a host that cannot apply
// a finalized block ends the process itself.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agreement/block.hpp"
#include "agreement/certificate.hpp"
#include "agreement/checkpoint.hpp"
#include "agreement/shared_tx.hpp"
#include "common/bytes.hpp"

namespace pb {

// A finalized block as the host keeps it: without the proposal's signature, with the certificate
// when one was recorded for it.
struct StoredBlock {
  Block block;
  std::optional<Certificate> certificate;
  bool operator==(const StoredBlock&) const = default;
};

// The committee of one rotation period. Stakes may hold zeros, repeats and any order: installing
// the committee drops zero stakes, sorts by voter id and keeps the first of repeated ids.
struct RotatedCommittee {
  std::vector<std::pair<uint16_t, uint64_t>> stakes;
  std::vector<std::pair<uint16_t, Key32>> keys;
  std::vector<std::pair<uint16_t, std::string>> addresses;  // "host:port"
  bool operator==(const RotatedCommittee&) const = default;
};

// How committees rotate: a new one every period_length iterations, of committee_size voters. Both
// at least 1.
struct RotationParams {
  uint64_t period_length = 0;
  uint16_t committee_size = 0;
  bool operator==(const RotationParams&) const = default;
};

// The host's roots for a height's checkpoint: ready (three roots, which become roots 1 to 3 of the
// record; root 0 is the block hash, added by the voter), not yet (ask again later), or disabled
// (this host signs no checkpoints).
struct CheckpointRoots {
  enum class State { ready, not_yet, disabled };
  State state = State::disabled;
  std::array<Hash32, 3> roots{};

  static CheckpointRoots ready(const std::array<Hash32, 3>& roots) { return {State::ready, roots}; }
  static CheckpointRoots not_yet() { return {State::not_yet, {}}; }
  static CheckpointRoots disabled() { return {State::disabled, {}}; }
  bool operator==(const CheckpointRoots&) const = default;
};

// Work a host may do on a transaction as it arrives from a peer, on that connection's reader thread,
// before the run loop sees it: typically filling a cache so that the run loop's check_tx is cheap.
// Called concurrently from every reader, so it must be thread-safe, and it may be called after the
// host is gone, so it must hold (or share ownership of) whatever it touches. Its work must not
// decide anything: check_tx stays the only judge of a transaction.
using TxPreparer = std::function<void(ByteView tx)>;

// The ten operations, in slot order, and the optional preparer.
class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // 0. Chooses the next own proposal's transactions from the candidates (oldest first): only
  // transactions from the candidates, in the order the proposal will carry them. Called with an
  // empty list too; the answer replaces the proposable list either way.
  virtual std::vector<SharedTx> select_txs(std::span<const SharedTx> candidates) = 0;
  // 1. Whether a received proposal's transactions are acceptable; false drops the proposal.
  virtual bool check_block_txs(const std::vector<Bytes>& txs) = 0;
  // 2. Whether one transaction may wait in the mempool (also asked again on every recheck). Its id
  // is the plain BLAKE3 hash of its bytes, which the host may use instead of hashing them again.
  virtual bool check_tx(const SharedTx& tx) = 0;
  // 3. Applies the finalized block at height (1, 2, 3, ... without gaps), or ends the process. A
  // height at or below the last one applied (handed over again after a restart) does nothing.
  virtual void apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) = 0;
  // 4. Asked once at start: none for one fixed committee of all peers.
  virtual std::optional<RotationParams> rotation_params() = 0;
  // 5. The committee of a period (asked for 2, 3, ... in turn); none while it cannot tell yet.
  virtual std::optional<RotatedCommittee> committee_for_period(uint64_t period) = 0;
  // 6. The committees already held for periods 2, 3, ... consecutively, in period order.
  virtual std::vector<RotatedCommittee> stored_committees() = 0;
  // 7. Up to limit stored finalized blocks above height, ascending, ending with the first block that
  // brings the total of their transactions' bytes to max_bytes or more (so the blocks before the
  // last hold less than max_bytes, and one block comes whatever its size).
  virtual std::vector<StoredBlock> blocks_after(uint64_t height, uint64_t limit, uint64_t max_bytes) = 0;
  // 8. The roots for a delivered height's checkpoint.
  virtual CheckpointRoots checkpoint_roots(uint64_t height) = 0;
  // 9. Keeps a verified checkpoint record (the voter's own or another's). Never ends the process.
  virtual void store_checkpoint(uint16_t voter, const CheckpointBytes& record) = 0;

  // Asked once at start, before the first connection is read: the preparer the readers call on each
  // relayed transaction, or an empty function (the default) for none.
  virtual TxPreparer tx_preparer() { return {}; }

  // The height through which the blocks handed to apply_block are durably applied; the delivered
  // mark never passes it, and the mempool is checked again when it moves. A host that has applied
  // each block before apply_block returns keeps the default, which holds every height. Asked on
  // every pass, so it must not wait.
  virtual uint64_t durable_height() { return UINT64_MAX; }
  // Whether the host keeps every block it applied and lists them in blocks_after, so that a start
  // can deliver what it stored above a delivered mark that lagged; the voter then writes the mark
  // behind its run loop. Asked once, at start.
  virtual bool stores_delivered_blocks() const { return false; }
};

// The answers of a host that keeps no ledger: every transaction and proposal is acceptable, one
// fixed committee, nothing stored, checkpoints disabled. Such a host still chooses proposals and
// applies blocks its own way.
class StatelessHost : public EngineHost {
 public:
  bool check_block_txs(const std::vector<Bytes>&) override { return true; }
  bool check_tx(const SharedTx&) override { return true; }
  std::optional<RotationParams> rotation_params() override { return std::nullopt; }
  std::optional<RotatedCommittee> committee_for_period(uint64_t) override { return std::nullopt; }
  std::vector<RotatedCommittee> stored_committees() override { return {}; }
  std::vector<StoredBlock> blocks_after(uint64_t, uint64_t, uint64_t) override { return {}; }
  CheckpointRoots checkpoint_roots(uint64_t) override { return CheckpointRoots::disabled(); }
  void store_checkpoint(uint16_t, const CheckpointBytes&) override {}
};

}  // namespace pb
