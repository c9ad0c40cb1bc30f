#include "ledgerd/admission/admission.hpp"

#include <optional>
#include <variant>

#include "formats/program_call.hpp"
#include "formats/solana_transfer.hpp"
#include "formats/storage_envelope.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/bank/solana_transfer.hpp"
#include "ledgerd/engine/tx_kind.hpp"
#include "ledgerd/programs/program_call.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/storage/leases.hpp"
#include "ledgerd/storage/requests.hpp"
#include "ledgerd/v1/check.hpp"
#include "ledgerd/v1/signatures.hpp"
#include "vm/program_loader.hpp"

namespace pb {

namespace {

constexpr size_t kPrefixBytes = 4;
constexpr size_t kMaxSnapshotRows = 1 << 17;

template <class T>
CheckOutcome outcome_of(Checked<T> checked) {
  if (!checked) return CheckOutcome::failed(std::move(checked.error()));
  if (!*checked) return CheckOutcome::rejected(std::move(checked->error().message));
  return CheckOutcome::accepted();
}

// Everything below runs on a connection its caller holds, inside one read transaction, so every
// read of a check sees the same committed state.

// Where a check reads what does not change within its read transaction: the v1 rows, the fee
// parameters and the ledger clock. A check of its own reads them afresh; the voter's checks share
// them for as long as their snapshot lasts.
struct SnapshotReads {
  V1Rows& rows;
  BlockFeeParams& fees;
  std::optional<uint64_t>& clock;
};

CheckOutcome check_v1(const Bank& bank, db::Connection& conn, SnapshotReads& reads, ByteView tx,
                      const V1Decoded<V1Transaction>& decoded, Signatures signatures) {
  // The clock comes first: without it no v1 transaction can be judged, malformed ones included.
  if (!reads.clock) {
    auto now = storage_clock_seconds(conn);
    if (!now) return CheckOutcome::failed(std::move(now.error()));
    reads.clock = *now;
  }
  if (!decoded) return CheckOutcome::rejected("invalid v1 transaction");
  return outcome_of(check_v1_transaction(conn, reads.rows, reads.fees, bank.genesis.network, tx, *decoded, *reads.clock,
                                         ADMISSION_COMPUTE_BUDGET, CheckMode::Check, signatures));
}

CheckOutcome check_program_call(db::Connection& conn, const Result<ProgramCallTx>& decoded) {
  if (!decoded) return CheckOutcome::rejected("invalid program transaction");
  if (const auto* deploy = std::get_if<ProgramDeploy>(&decoded->body)) {
    // A refusal prints its own line (from whichever thread checks); the program is not kept.
    if (!vm::load_program(ByteView(deploy->code))) return CheckOutcome::rejected("program does not load");
  }
  auto payer = load_account(conn, decoded->signer);
  if (!payer) return CheckOutcome::failed(std::move(payer.error()));
  if (!*payer) return CheckOutcome::rejected("unknown payer");
  if (decoded->sequence != (*payer)->nonce) return CheckOutcome::rejected("wrong sequence");
  if (decoded->fee != PROGRAM_CALL_FEE) return CheckOutcome::rejected("wrong fee");
  // The fee is also the least balance the payer must hold.
  if ((*payer)->balance < PROGRAM_CALL_FEE) return CheckOutcome::rejected("insufficient funds for the fee");
  return CheckOutcome::accepted();
}

// A dry run: with no block hasher it writes nothing, and the read transaction around it is rolled
// back by the caller whatever happens.
CheckOutcome check_storage_request(const Bank& bank, db::Connection& conn,
                                   const Result<storage_envelope::Signed>& envelope) {
  auto now = storage_clock_seconds(conn);
  if (!now) return CheckOutcome::failed(std::move(now.error()));
  return outcome_of(execute_storage_request(conn, bank.genesis.network, envelope, *now, nullptr));
}

// What the check of each kind needs that depends on the transaction alone: decoded, and signatures
// verified (costly, so done before any connection is held).
struct Prepared {
  TxKind kind;
  std::optional<V1Decoded<V1Transaction>> v1;
  Signatures v1_signatures = Signatures::unchecked;  // verified here, so the check does not again
  std::optional<std::expected<SolanaTransferTx, SolanaTransferError>> solana;
  std::optional<Result<ProgramCallTx>> program_call;
  std::optional<Result<storage_envelope::Signed>> envelope;
};

// `id`, when given, is the plain BLAKE3 hash of `tx` (a queued transaction's id).
Prepared prepare(const Bank& bank, ByteView tx, const Hash32* id = nullptr) {
  Prepared p{tx_kind(tx), {}, Signatures::unchecked, {}, {}, {}};
  const Hash32& network = bank.genesis.network;
  switch (p.kind) {
    case TxKind::V1:
      p.v1 = decode_v1_transaction(tx);
      // Verified signatures are remembered, so the check under the lock finds them at once. One
      // meant for another network is refused before its signatures are looked at.
      if (*p.v1 && (*p.v1)->network == network)
        p.v1_signatures = verify_v1_signatures(tx, **p.v1, id) ? Signatures::verified : Signatures::invalid;
      break;
    case TxKind::SolanaTransfer: p.solana = parse_solana_transfer(tx.subspan(kPrefixBytes)); break;
    case TxKind::ProgramCall: p.program_call = decode_program_call(tx, network); break;
    case TxKind::StorageRequest: p.envelope = read_storage_envelope(tx, network); break;
    case TxKind::Retired: break;
  }
  return p;
}

// The ledger part of a check on `conn`, which must already be inside a read transaction.
CheckOutcome check_in_transaction(const Bank& bank, db::Connection& conn, SnapshotReads& reads, ByteView tx,
                                  const Prepared& p) {
  switch (p.kind) {
    case TxKind::V1: return check_v1(bank, conn, reads, tx, *p.v1, p.v1_signatures);
    case TxKind::SolanaTransfer: return outcome_of(check_solana_transfer(conn, *p.solana));
    case TxKind::ProgramCall: return check_program_call(conn, *p.program_call);
    case TxKind::StorageRequest: return check_storage_request(bank, conn, *p.envelope);
    case TxKind::Retired: break;
  }
  die("unhandled transaction kind");
}

// One check in a read transaction of its own, rolled back whatever happens (a failed ROLLBACK does
// not change the answer); the connection is left in autocommit mode.
CheckOutcome check_once(const Bank& bank, db::Connection& conn, ByteView tx, const Prepared& p) {
  if (auto begun = conn.run_cached("BEGIN DEFERRED"); !begun) return CheckOutcome::failed(std::move(begun.error()));
  SqlRows rows(conn);
  BlockFeeParams fees(conn);
  std::optional<uint64_t> clock;
  SnapshotReads reads{rows, fees, clock};
  CheckOutcome outcome = check_in_transaction(bank, conn, reads, tx, p);
  if (conn.in_transaction()) (void)conn.run_cached("ROLLBACK");
  return outcome;
}

}  // namespace

CheckOutcome check_transaction(Bank& bank, ByteView tx) {
  if (tx_kind(tx) == TxKind::Retired) return CheckOutcome::rejected(std::string(kRetiredTxMessage));
  const Prepared p = prepare(bank, tx);
  auto guard = bank.read_lock.lock();
  if (!guard) return CheckOutcome::failed(std::move(guard.error()));
  // A voter's snapshot left open on this connection gives way: this check reads what is committed now.
  if (bank.read_conn.in_transaction()) (void)bank.read_conn.execute_batch("ROLLBACK");
  return check_once(bank, bank.read_conn, tx, p);
}

CheckOutcome check_transaction(Bank& bank, ReadPool& reads, ByteView tx) {
  if (tx_kind(tx) == TxKind::Retired) return CheckOutcome::rejected(std::string(kRetiredTxMessage));
  const Prepared p = prepare(bank, tx);
  auto lease = reads.lease();
  if (!lease) return CheckOutcome::failed(std::move(lease.error()));
  return check_once(bank, lease->conn(), tx, p);
}

namespace {

CheckOutcome check_in_snapshot(Bank& bank, ByteView tx, const Hash32* id) {
  if (tx_kind(tx) == TxKind::Retired) return CheckOutcome::rejected(std::string(kRetiredTxMessage));
  const Prepared p = prepare(bank, tx, id);
  auto guard = bank.read_lock.lock();
  if (!guard) return CheckOutcome::failed(std::move(guard.error()));
  db::Connection& conn = bank.read_conn;
  const uint64_t commits = bank.commits.load(std::memory_order_relaxed);
  if (conn.in_transaction() && bank.snapshot_commits != commits) (void)conn.execute_batch("ROLLBACK");
  AdmissionSnapshot& kept = bank.admission_snapshot;
  // Bounded by the entries a check adds (a few) times the checks of one block, which the mempool
  // bounds; forgetting them is always safe.
  if (!conn.in_transaction() || kept.rows.size() > kMaxSnapshotRows) kept.forget();
  if (!conn.in_transaction()) {
    if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) {
      return CheckOutcome::failed(std::move(begun.error()));
    }
    bank.snapshot_commits = commits;
  }
  SnapshotReads reads{kept.rows, kept.fees, kept.clock};
  CheckOutcome outcome = check_in_transaction(bank, conn, reads, tx, p);
  // A check that could not be made may have left the transaction in any state: the next one
  // starts afresh.
  if (outcome.failure() && conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return outcome;
}

}  // namespace

CheckOutcome check_transaction_in_snapshot(Bank& bank, ByteView tx) { return check_in_snapshot(bank, tx, nullptr); }

CheckOutcome check_transaction_in_snapshot(Bank& bank, const SharedTx& tx) {
  return check_in_snapshot(bank, ByteView(*tx), &tx.id());
}

bool admission_check_tx(Bank& bank, const SharedTx& tx) {
  return check_transaction_in_snapshot(bank, tx).is_accepted();
}

void prepare_transaction(const Hash32& network, ByteView tx) {
  if (tx_kind(tx) != TxKind::V1) return;
  auto v1 = decode_v1_transaction(tx);
  if (v1 && v1->network == network) (void)verify_v1_signatures(tx, *v1);
}

}  // namespace pb
