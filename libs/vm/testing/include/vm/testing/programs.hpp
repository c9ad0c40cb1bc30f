#pragma once
// Executables straight from a text, without an ELF file: the layout the loader would give.

#include <memory>

#include "common/bytes.hpp"
#include "vm/executable.hpp"

namespace pb::vm::testing {

// Versions 0 to 2: the text followed by rodata, all of it read-only at 0x100000000 and the text
// at its start. Versions 3 and 4: the text at address 0, rodata alone at 0x100000000. The entry
// function is registered at entry_pc below version 3.
std::unique_ptr<Executable> executable_from_text(ByteView text, SbpfVersion version, ByteView rodata = {},
                                                 uint64_t entry_pc = 0, std::shared_ptr<const Loader> loader = nullptr,
                                                 FunctionTable functions = {});

}  // namespace pb::vm::testing
