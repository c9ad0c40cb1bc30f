#pragma once
// The only way the system turns the bytes of a deployed or to-be-deployed program into a runnable
// Executable: its own acceptance rules on a general reading of the ELF file, a fresh Loader with
// the seven system calls, the ELF loading and the bytecode verifier. Every refusal is
// ProgramStatus::InvalidElf; nothing is cached between calls, and calls share no mutable state,
// so any thread may load at any time.

#include <expected>
#include <memory>

#include "common/bytes.hpp"
#include "vm/account_store.hpp"
#include "vm/elf_file.hpp"
#include "vm/executable.hpp"

namespace pb::vm {

using LoadResult = std::expected<std::unique_ptr<Executable>, ProgramStatus>;

// Loads and verifies a program. A refusal by the ELF loading or by the verifier prints one line
// on standard output ("🛑  Executable::from_elf failed: " or "🛑  sBPF verifier rejected ELF: "
// and the error's display text, with control characters, quotes, backslashes and bytes that are
// not UTF-8 escaped as \xNN, since the text can carry bytes of the submitted file); the earlier
// refusals print nothing.
LoadResult load_elf(ByteView bytes);

// For callers that need only the distinction between an acceptable program and a refusal.
LoadResult load_program(ByteView bytes);

// True when a dynamic symbol named exactly "entrypoint" is a function of the section at
// text_index whose value is e_entry.
bool has_entrypoint_symbol(const ElfFile& elf, uint64_t text_index, uint64_t e_entry);

// A Loader with the settings every load uses and the seven system calls registered, or null when
// two of their keys collide (never, for the fixed names).
std::shared_ptr<const Loader> make_program_loader();

}  // namespace pb::vm
