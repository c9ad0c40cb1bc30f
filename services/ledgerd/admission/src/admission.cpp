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

template <class T>
CheckOutcome outcome_of(Checked<T> checked) {
  if (!checked) return CheckOutcome::failed(std::move(checked.error()));
  if (!*checked) return CheckOutcome::rejected(std::move(checked->error().message));
  return CheckOutcome::accepted();
}

// Everything below runs with the read lock held.

CheckOutcome check_v1(Bank& bank, ByteView tx, const V1Decoded<V1Transaction>& decoded) {
  // The clock comes first: without it no v1 transaction can be judged, malformed ones included.
  auto now = storage_clock_seconds(bank.read_conn);
  if (!now) return CheckOutcome::failed(std::move(now.error()));
  if (!decoded) return CheckOutcome::rejected("invalid v1 transaction");
  return outcome_of(check_v1_transaction(bank.read_conn, bank.genesis.network, tx, *decoded, *now,
                                         ADMISSION_COMPUTE_BUDGET, CheckMode::Check));
}

CheckOutcome check_program_call(Bank& bank, const Result<ProgramCallTx>& decoded) {
  if (!decoded) return CheckOutcome::rejected("invalid program transaction");
  if (const auto* deploy = std::get_if<ProgramDeploy>(&decoded->body)) {
    // A refusal prints its own line (from whichever thread checks); the program is not kept.
    if (!vm::load_program(ByteView(deploy->code))) return CheckOutcome::rejected("program does not load");
  }
  auto payer = load_account(bank.read_conn, decoded->signer);
  if (!payer) return CheckOutcome::failed(std::move(payer.error()));
  if (!*payer) return CheckOutcome::rejected("unknown payer");
  if (decoded->sequence != (*payer)->nonce) return CheckOutcome::rejected("wrong sequence");
  if (decoded->fee != PROGRAM_CALL_FEE) return CheckOutcome::rejected("wrong fee");
  // The fee is also the least balance the payer must hold.
  if ((*payer)->balance < PROGRAM_CALL_FEE) return CheckOutcome::rejected("insufficient funds for the fee");
  return CheckOutcome::accepted();
}

// A dry run inside one read transaction, so every read sees the same committed state; it is
// rolled back whatever happens, and a failed ROLLBACK does not change the answer.
CheckOutcome check_storage_request(Bank& bank, const Result<storage_envelope::Signed>& envelope) {
  db::Connection& conn = bank.read_conn;
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return CheckOutcome::failed(std::move(begun.error()));
  CheckOutcome outcome = [&] {
    auto now = storage_clock_seconds(conn);
    if (!now) return CheckOutcome::failed(std::move(now.error()));
    return outcome_of(execute_storage_request(conn, bank.genesis.network, envelope, *now, nullptr));
  }();
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return outcome;
}

}  // namespace

CheckOutcome check_transaction(Bank& bank, ByteView tx) {
  const TxKind kind = tx_kind(tx);
  if (kind == TxKind::Retired) return CheckOutcome::rejected(std::string(kRetiredTxMessage));

  // The pure part of each kind's check (decoding and signatures), before the lock.
  const Hash32& network = bank.genesis.network;
  std::optional<V1Decoded<V1Transaction>> v1;
  std::optional<std::expected<SolanaTransferTx, SolanaTransferError>> solana;
  std::optional<Result<ProgramCallTx>> program_call;
  std::optional<Result<storage_envelope::Signed>> envelope;
  switch (kind) {
    case TxKind::V1:
      v1 = decode_v1_transaction(tx);
      // Verified signatures are remembered, so the check under the lock finds them at once. One
      // meant for another network is refused before its signatures are looked at.
      if (*v1 && (*v1)->network == network) (void)verify_v1_signatures(tx, **v1);
      break;
    case TxKind::SolanaTransfer: solana = parse_solana_transfer(tx.subspan(kPrefixBytes)); break;
    case TxKind::ProgramCall: program_call = decode_program_call(tx, network); break;
    case TxKind::StorageRequest: envelope = read_storage_envelope(tx, network); break;
    case TxKind::Retired: break;
  }

  auto guard = bank.read_lock.lock();
  if (!guard) return CheckOutcome::failed(std::move(guard.error()));
  switch (kind) {
    case TxKind::V1: return check_v1(bank, tx, *v1);
    case TxKind::SolanaTransfer: return outcome_of(check_solana_transfer(bank.read_conn, *solana));
    case TxKind::ProgramCall: return check_program_call(bank, *program_call);
    case TxKind::StorageRequest: return check_storage_request(bank, *envelope);
    case TxKind::Retired: break;
  }
  die("unhandled transaction kind");
}

bool admission_check_tx(Bank& bank, ByteView tx) { return check_transaction(bank, tx).is_accepted(); }

}  // namespace pb
