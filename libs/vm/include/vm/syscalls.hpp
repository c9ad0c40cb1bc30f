#pragma once
// The seven system calls through which a program reaches anything outside its own memory. Each
// is priced in compute units drawn from the run's one budget (the SyscallContext); every cost is
// computed with checked arithmetic, and a cost that overflows 64 bits exceeds any budget.
//
// The interpreter has charged the instructions counted so far before a handler runs and reloads
// its budget afterwards; a handler charges only its own costs, translates its pointer arguments
// through the run's memory map (after charging, so a bad pointer has paid) and leaves r0 or a
// SyscallError in the Vm's result. Refusals by the account store are values in r0, not failures.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "vm/executable.hpp"
#include "vm/interpreter.hpp"
#include "vm/syscall_context.hpp"

namespace pb::vm {

// r1 address, r2 length: appends a copy of the bytes to the run's event list; r0 = 0.
void zolt_syscall_log(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// r1 address, r2 length, r3 address of the 32-byte result; r0 = 0.
void zolt_syscall_sha256(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// r1 signature (64 bytes), r2 public key (32 bytes), r3 message address, r4 message length;
// r0 = 0 when the signature is valid, 1 when it is not.
void zolt_syscall_ed25519_verify(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// r1 key, r2 output address, r3 output capacity: copies min(data length, r3) bytes of the
// account's data; r0 = 0, or 5 (AccountNotFound).
void zolt_syscall_get_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// The log body under its own base cost: events and log lines share the one list, in call order.
void zolt_syscall_emit_event(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// r1 key, r2 data, r3 length, r4 writable flag; r0 = 0, or 7 (GenericError) for an existing key.
void zolt_syscall_create_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
// r1 key, r2 data, r3 length; r0 = 0, 3 (AccessDenied) or 5 (AccountNotFound).
void zolt_syscall_put_account(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);

struct SyscallRow {
  std::string_view name;
  SyscallHandler handler;
  uint64_t base_cost;
};

// The seven system calls in registration order; the row index is the index of the base cost.
inline constexpr std::array<SyscallRow, 7> SYSCALLS{{
    {"zolt_syscall_log", &zolt_syscall_log, SYSCALL_BASE_COSTS[0]},
    {"zolt_syscall_sha256", &zolt_syscall_sha256, SYSCALL_BASE_COSTS[1]},
    {"zolt_syscall_ed25519_verify", &zolt_syscall_ed25519_verify, SYSCALL_BASE_COSTS[2]},
    {"zolt_syscall_get_account", &zolt_syscall_get_account, SYSCALL_BASE_COSTS[3]},
    {"zolt_syscall_emit_event", &zolt_syscall_emit_event, SYSCALL_BASE_COSTS[4]},
    {"zolt_syscall_create_account", &zolt_syscall_create_account, SYSCALL_BASE_COSTS[5]},
    {"zolt_syscall_put_account", &zolt_syscall_put_account, SYSCALL_BASE_COSTS[6]},
}};

// Plain Ed25519 verification (RFC 8032, no context, no pre-hash) in its cofactorless form, as
// programs see it: the public key must be a canonical encoding of a curve point (y below the
// field prime; x = 0 only with a clear sign bit), S must be below the group order, and the
// encoding of [S]B - [k]A must equal the R bytes. Unlike the agreement's strict check it accepts
// keys and R of small order. Never fails: anything unverifiable is simply invalid.
bool ed25519_verify_bytes(ByteView public_key, ByteView message, ByteView signature);

}  // namespace pb::vm
