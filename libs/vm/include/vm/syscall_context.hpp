#pragma once
// The per-run context the system calls share with the interpreter: the one budget of the run
// (instructions and system-call costs are drawn from the same remaining units), the event list
// and the account store.

#include <array>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "vm/account_store.hpp"
#include "vm/errors.hpp"
#include "vm/executable.hpp"

namespace pb::vm {

// Charged by the runner before the run starts.
inline constexpr uint64_t INVOKE_BASE_COST = 20000;

// The base cost of each system call, by its index in SYSCALLS (vm/syscalls.hpp).
inline constexpr std::array<uint64_t, 7> SYSCALL_BASE_COSTS{50, 2000, 5000, 200, 50, 5000, 4000};

struct SyscallContext {
  uint64_t hash_byte_cost = 8;
  uint64_t data_byte_cost = 10;
  std::array<uint64_t, 7> base_costs = SYSCALL_BASE_COSTS;
  // The run's one budget: compute limit minus INVOKE_BASE_COST at the start.
  uint64_t remaining = 0;
  // Both borrowed from the runner, which always supplies them; null means unavailable. The event
  // list grows only through paid system calls, so the budget bounds it.
  std::vector<Bytes>* events = nullptr;
  AccountStore* store = nullptr;

  // Charging a cost: a cost above the remaining units empties them and fails the call with
  // SyscallError(ExceededMaxInstructions); otherwise the units drop by the cost.
  VmStatus charge(uint64_t cost) {
    if (cost > remaining) {
      remaining = 0;
      return std::unexpected(VmError::syscall(VmError::of(VmError::Kind::ExceededMaxInstructions)));
    }
    remaining -= cost;
    return {};
  }
  // base + count × per_unit; a sum that overflows 64 bits exceeds any budget.
  VmStatus charge(uint64_t base, uint64_t count, uint64_t per_unit) {
    uint64_t product, total;
    if (__builtin_mul_overflow(count, per_unit, &product) || __builtin_add_overflow(base, product, &total)) {
      remaining = 0;
      return std::unexpected(VmError::syscall(VmError::of(VmError::Kind::ExceededMaxInstructions)));
    }
    return charge(total);
  }
  // The instructions counted since the last synchronisation: saturating, never a failure.
  void charge_instructions(uint64_t count) { remaining = count > remaining ? 0 : remaining - count; }
};

}  // namespace pb::vm
