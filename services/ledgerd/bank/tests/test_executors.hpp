#pragma once
// Block executors for tests of block application: the ledger's own where this build has them, and
// stand-ins for the steps whose code is not in this build yet (each named below). A stand-in is
// deterministic, so two ledgers given the same blocks still agree.

#include <functional>

#include "ledgerd/bank/bank.hpp"

namespace pb::testing {

// The stand-in "ZST1" executor accepts an envelope whose fifth byte is 'y' (feeding "Z" and the
// envelope's length) and objects "storage request refused" to any other.
inline constexpr std::string_view kStandInStorageObjection = "storage request refused";
// The stand-in "ZPC1" executor refuses every call with this text after charging 1,000 units.
inline constexpr std::string_view kStandInProgramCallRefusal = "program calls are not in this build";

inline BlockExecutors test_block_executors(const std::function<void(PendingExecutors&)>& adjust = {}) {
  PendingExecutors e;
  e.storage_clock_seconds = [](db::Connection& conn) -> Result<uint64_t> {
    auto st = PB_TRY(conn.cached("SELECT seconds FROM storage_clock WHERE id=1"));
    if (!PB_TRY(st.step())) return fail("storage clock missing");
    const int64_t seconds = PB_TRY(st.column_int64(0));
    if (seconds < 0) return fail("storage clock negative");
    return static_cast<uint64_t>(seconds);
  };
  // Stand-in: no lease can be opened without the storage request executor.
  e.run_due_leases = [](db::Connection&, uint64_t, uint64_t, const Hash32&, EffectsHasher&) -> Status { return {}; };
  // Stand-in: no storage deal can be opened without the storage program.
  e.settle_storage_rounds = [](db::Connection&, uint64_t, const Hash32&, EffectsHasher&, SupplyTotals&) -> Status {
    return {};
  };
  e.execute_storage_request = [](db::Connection&, const Hash32&, ByteView tx, uint64_t,
                                 EffectsHasher* hasher) -> Result<std::optional<std::string>> {
    if (tx.size() < 5 || tx[4] != 'y') return std::optional<std::string>(kStandInStorageObjection);
    if (hasher) hasher->feed_u8('Z').feed_be64(tx.size());
    return std::optional<std::string>();
  };
  e.apply_program_call = [](db::Connection&, const Hash32&, ByteView, SupplyTotals&, uint64_t& budget,
                            EffectsHasher&) -> Result<TxResult> {
    budget -= std::min<uint64_t>(budget, 1'000);
    return TxResult{std::string(kStandInProgramCallRefusal), 1};
  };
  e.run_program = [](db::Connection&, const Key32&, const ProgramRequest&, uint64_t) -> Result<ProgramOutcome> {
    return ProgramOutcome{"program runs are not in this build", 7, 0, {}};
  };
  if (adjust) adjust(e);
  return ledger_block_executors(std::move(e));
}

}  // namespace pb::testing
