#pragma once
// The static check of a program's text, run once on every load before the program can run. The
// interpreter relies on what it guarantees: whole instructions, only the version's opcodes, no
// register above r10, r10 written only by stores (and add64 r10, imm from V1), jumps inside the
// text (inside their function from V3), complete lddw pairs, no immediate division by zero, no
// immediate shift of the full width, and from V3 well-formed functions, static calls to function
// starts and registered system calls.

#include "vm/errors.hpp"
#include "vm/executable.hpp"

namespace pb::vm {

// Success, or the first failing check as VmError::VerifierError. Reads the text, the version and
// the loader's system calls; changes nothing.
VmStatus verify_bytecode(const Executable& executable);

// The same checks over a bare text, for callers that have no Executable.
std::expected<void, VerifierError> verify_text(ByteView text, SbpfVersion version, const SyscallRegistry& syscalls);

}  // namespace pb::vm
