#pragma once
// The ledger's single entry point for deployed programs: a deploy stores an sBPF image as the data
// of a new account owned by SBPF_LOADER_ID; a call loads that image afresh, runs it in the virtual
// machine with a compute budget against the ledger's accounts, and writes back the data of the
// accounts a successful run created or changed. Balances and nonces never change inside a run, and
// the log and event output of programs is dropped.
//
// Everything here runs on the block's write connection, inside the block's transaction, on the
// main thread; it takes no lock and keeps nothing between runs. It feeds no effects record: the
// caller records the outcome.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"
#include "vm/account_store.hpp"

namespace pb {

// "ZOLT sBPF loader v1" and 13 zero bytes: the owner of every deployed program account.
inline constexpr Key32 SBPF_LOADER_ID = [] {
  constexpr std::string_view kName = "ZOLT sBPF loader v1";
  Key32 id{};
  for (size_t i = 0; i < kName.size(); ++i) id[i] = static_cast<uint8_t>(kName[i]);
  return id;
}();

// Deploy price per byte of the ELF image, charged without running anything.
inline constexpr uint64_t DEPLOY_UNITS_PER_BYTE = 10;

// What a run is asked to do: a call {program, accounts with their writable flags in the
// transaction's order (duplicates allowed), data} or a deploy {code, address}. The address of a
// deploy is the caller's to compute (v1 and program-call transactions derive it differently).
using ProgramRunKind = ProgramRequest;

// What a run reports when no internal error occurred.
struct ProgramRunOutcome {
  std::string log;    // empty after a call, the address in lower-case hex after a deploy, else the failure
  uint32_t code = 0;  // 0 success, 1 failure
  uint64_t used = 0;  // compute units consumed, never above the budget
  // The accounts the run created or changed with their new contents, ascending; empty after a failure.
  std::map<Key32, vm::VmAccount> written;
  bool operator==(const ProgramRunOutcome&) const = default;
};

// The ledger's side of a run's account store: reads accounts from SQL (each once, the run's cached
// store remembers them) and keeps what a successful run hands back in an overlay until the flush.
//
// AccountSource::load has no error outcome, so a database error there is kept (sticky) in the
// store; run_program checks it on every exit once the store exists and turns it into an internal
// error, so that no voter takes an unreadable account as an absent one.
class BankAccountStore final : public vm::AccountSource {
 public:
  BankAccountStore(db::Connection& conn, const Key32& program_id) : conn_(conn), program_id_(program_id) {}

  std::optional<vm::VmAccount> load(const Key32& key) override;
  // Inserts every account into the overlay, replacing an entry with the same id.
  void commit(std::map<Key32, vm::VmAccount> accounts) override;

  db::Connection& connection() { return conn_; }
  const Key32& program_id() const { return program_id_; }
  const std::map<Key32, vm::VmAccount>& overlay() const { return overlay_; }
  // Takes the overlay out, leaving it empty.
  std::map<Key32, vm::VmAccount> take_overlay() { return std::exchange(overlay_, {}); }

 private:
  db::Connection& conn_;
  Key32 program_id_{};
  // At most the accounts of one successful run, which its compute budget bounds.
  std::map<Key32, vm::VmAccount> overlay_;
};

// One account as a run of `program_id` sees it: balance, owner (all zero for an empty stored
// owner), data, and writable when the stored owner is `program_id` and not all zero. None when
// there is no row. Fails with "invalid stored owner" (an owner neither empty nor 32 bytes),
// "invalid stored balance" (with the parse error as cause) or an SQL error.
Result<std::optional<vm::VmAccount>> load_program_account(db::Connection& conn, const Key32& program_id,
                                                          const Key32& id);

// Empties the store's overlay into `accounts` in ascending id order: an existing row keeps its
// balance, nonce and owner and gets the new data; a new row gets balance and nonce "0" and the
// store's program as owner. The first SQL error stops the flush; the entries not yet written are
// dropped.
Status flush_account_overlay(BankAccountStore& store);

// Deploys or calls a program with `budget` compute units; `signer` only marks input accounts as
// signers. Every refusal of the program or its inputs is an outcome with code 1 that changed no
// account; an error is internal (SQL, a stored value that does not read back) and must fail the
// block. A successful deploy inserts the program account; a successful call writes the data of the
// accounts in `written`; nothing else is written.
Result<ProgramRunOutcome> run_program(db::Connection& conn, const Key32& signer, const ProgramRunKind& kind,
                                      uint64_t budget);

// run_program in the form the v1 action executor takes: the outcome's log as message, its code as
// status, and the ids of `written` (ascending) as the accounts the run touched.
RunProgram program_runner();

}  // namespace pb
