#pragma once
// Block executors for tests of block application: the ledger's own where this build has them, and
// stand-ins for the steps whose code is not in this build yet (each named below). A stand-in is
// deterministic, so two ledgers given the same blocks still agree.

#include <functional>

#include "ledgerd/bank/bank.hpp"

namespace pb::testing {

// The stand-in "ZPC1" executor refuses every call with this text after charging 1,000 units.
inline constexpr std::string_view kStandInProgramCallRefusal = "program calls are not in this build";

inline BlockExecutors test_block_executors(const std::function<void(PendingExecutors&)>& adjust = {}) {
  PendingExecutors e;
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
