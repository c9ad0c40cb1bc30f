#pragma once
// Turning the bytes of an sBPF ELF file into an Executable. The version comes from e_flags:
// V3 and V4 files are checked against the fixed program-header layout (load_strict); V0 to V2
// files are loaded from their sections (load_lenient), their call sites and addresses patched in
// the Executable's private copy (relocate) and their read-only data gathered
// (build_read_only_region). Nothing here prints; every failure is a VmError::ElfError, and
// nothing partial is ever returned. The input bytes are never changed.

#include <memory>

#include "common/bytes.hpp"
#include "vm/elf_parser.hpp"
#include "vm/executable.hpp"

namespace pb::vm {

// Added to the ELF addresses of V0 to V2 files.
inline constexpr uint64_t MM_PROGRAM_START = 0x100000000;
// The highest guest address at which read-only data and the text may start.
inline constexpr uint64_t MM_STACK_START = 0x200000000;

using ElfResult = std::expected<std::unique_ptr<Executable>, ElfError>;

// The loader's settings and system calls are shared with the Executable; on failure the
// reference is dropped.
VmResult<std::unique_ptr<Executable>> from_elf(ByteView bytes, std::shared_ptr<const Loader> loader);

// The two paths, each on the Executable's aligned copy of the file (taken over by the result).
ElfResult load_strict(AlignedMemory copy, std::shared_ptr<const Loader> loader, SbpfVersion version);
ElfResult load_lenient(AlignedMemory copy, std::shared_ptr<const Loader> loader, SbpfVersion version);

// Patches relative calls of the text and the dynamic relocations in place and registers the
// functions they name. The parse must be over `bytes`.
std::expected<void, ElfError> relocate(std::span<uint8_t> bytes, const ParsedElf& elf, const Elf64SectionHeader& text,
                                       const SyscallRegistry& syscalls, FunctionTable& functions);

// The read-only data of a lenient file: a range of the copy when the candidate sections are
// consecutive with addresses equal to their offsets, else an own zero-filled buffer.
std::expected<ReadOnlyRegion, ElfError> build_read_only_region(const ParsedElf& elf);

}  // namespace pb::vm
