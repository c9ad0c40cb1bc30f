#include "vm/errors.hpp"

#include <gtest/gtest.h>

namespace pb::vm {
namespace {

using EK = ElfError::Kind;
using FK = ElfFormatError::Kind;
using VK = VerifierError::Kind;
using MK = VmError::Kind;

TEST(VmErrors, EveryVariantDisplaysItsText) {
  const std::vector<std::pair<VmError, std::string>> cases = {
      {VmError::elf(ElfError::with_text(EK::FailedToParse, "invalid file header")),
       "ELF error: Failed to parse ELF file: invalid file header"},
      {VmError::function_already_registered(7), "function #7 was already registered"},
      {VmError::of(MK::CallDepthExceeded), "exceeded max BPF to BPF call depth"},
      {VmError::of(MK::ExitRootCallFrame), "attempted to exit root call frame"},
      {VmError::of(MK::DivideByZero), "divide by zero at BPF instruction"},
      {VmError::of(MK::DivideOverflow), "division overflow at BPF instruction"},
      {VmError::of(MK::ExecutionOverrun), "attempted to execute past the end of the text segment at BPF instruction"},
      {VmError::of(MK::CallOutsideTextSegment), "callx attempted to call outside of the text segment"},
      {VmError::of(MK::ExceededMaxInstructions), "exceeded CUs meter at BPF instruction"},
      {VmError::of(MK::JitNotCompiled), "program has not been JIT-compiled"},
      {VmError::invalid_memory_region(3), "Invalid memory region at index 3"},
      {VmError::access_violation(AccessKind::Store, 0x400000010, 4, "input"),
       "Access violation in input section at address 0x400000010 of size 4"},
      {VmError::stack_access_violation(AccessKind::Load, 0x200002ff8, 8, 2),
       "Access violation in stack frame 2 at address 0x200002ff8 of size 8"},
      {VmError::stack_access_violation(AccessKind::Load, 0x1fffff000, 1, -1),
       "Access violation in stack frame -1 at address 0x1fffff000 of size 1"},
      {VmError::of(MK::InvalidInstruction), "invalid BPF instruction"},
      {VmError::of(MK::UnsupportedInstruction), "unsupported BPF instruction"},
      {VmError::exhausted_text_segment(9), "Compilation exhausted text segment at BPF instruction 9"},
      {VmError::libc_invocation_failed("mmap", {"a", "b"}, -12),
       "Libc calling mmap [\"a\", \"b\"] returned error code -12"},
      {VmError::verifier(VerifierError::of(VK::NoProgram)),
       "Verifier error: no program set, call prog_set() to load one"},
      {VmError::syscall(VmError::of(MK::ExceededMaxInstructions)),
       "Syscall error: exceeded CUs meter at BPF instruction"},
      {VmError::syscall_text("account store is unavailable"), "Syscall error: account store is unavailable"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text) << e.debug_name();
}

TEST(VmErrors, ElfErrorTexts) {
  const std::vector<std::pair<ElfError, std::string>> cases = {
      {ElfError::with_text(EK::FailedToParse, "x"), "Failed to parse ELF file: x"},
      {ElfError::of(EK::EntrypointOutOfBounds), "Entrypoint out of bounds"},
      {ElfError::of(EK::InvalidEntrypoint), "Invalid entrypoint"},
      {ElfError::with_text(EK::FailedToGetSection, ".text"), "Failed to get section .text"},
      {ElfError{EK::UnresolvedSymbol, "abc", 4, 0x120},
       "Unresolved symbol (abc) at instruction #4 (ELF file offset 0x120)"},
      {ElfError::with_text(EK::SectionNotFound, ".text"), "Section not found: .text"},
      {ElfError::of(EK::RelativeJumpOutOfBounds, 5), "Relative jump out of bounds at instruction #5"},
      {ElfError::of(EK::SymbolHashCollision, 0x1a2b), "Symbol hash collision 0x1a2b"},
      {ElfError::of(EK::WrongEndianess), "Incompatible ELF: wrong endianess"},
      {ElfError::of(EK::WrongAbi), "Incompatible ELF: wrong ABI"},
      {ElfError::of(EK::WrongMachine, 62), "Incompatible ELF: wrong machine"},
      {ElfError::of(EK::WrongClass), "Incompatible ELF: wrong class"},
      {ElfError::of(EK::NotOneTextSection),
       "Multiple or no text sections, consider removing llc option: -function-sections"},
      {ElfError::with_text(EK::WritableSectionNotSupported, ".bss"),
       "Found writable section (.bss) in ELF, read-write data not supported"},
      {ElfError::of(EK::AddressOutsideLoadableSection, 0x10),
       "Relocation failed, no loadable section contains virtual address 0x10"},
      {ElfError::of(EK::InvalidVirtualAddress, 0), "Relocation failed, invalid referenced virtual address 0x0"},
      {ElfError::of(EK::UnknownRelocation, 0), "Relocation failed, unknown type 0"},
      {ElfError::of(EK::FailedToReadRelocationInfo), "Failed to read relocation info"},
      {ElfError::of(EK::WrongType), "Incompatible ELF: wrong type"},
      {ElfError::of(EK::UnknownSymbol, 12), "Unknown symbol with index 12"},
      {ElfError::of(EK::ValueOutOfBounds), "Offset or value is out of bounds"},
      {ElfError::of(EK::UnsupportedSBPFVersion),
       "Detected sbpf_version required by the executable which are not enabled"},
      {ElfError::of(EK::InvalidProgramHeader), "Invalid ELF program header"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text) << e.debug_name();
}

TEST(VmErrors, ElfFormatErrorTextsAndConversion) {
  const std::vector<std::pair<ElfFormatError, std::string>> cases = {
      {ElfFormatError::of(FK::InvalidFileHeader), "invalid file header"},
      {ElfFormatError::of(FK::InvalidProgramHeader), "invalid program header"},
      {ElfFormatError::of(FK::InvalidSectionHeader), "invalid section header"},
      {ElfFormatError::of(FK::InvalidString), "invalid string"},
      {ElfFormatError::string_too_long(".abcdefghijklmno", 16),
       "Section or symbol name `.abcdefghijklmno` is longer than `16` bytes"},
      {ElfFormatError::of(FK::OutOfBounds), "value out of bounds"},
      {ElfFormatError::of(FK::InvalidSize), "invalid size"},
      {ElfFormatError::of(FK::Overlap), "values overlap"},
      {ElfFormatError::of(FK::SectionNotInOrder), "sections not in ascending order"},
      {ElfFormatError::of(FK::NoSectionNameStringTable), "no section name string table found"},
      {ElfFormatError::of(FK::InvalidDynamicSectionTable), "invalid dynamic section table"},
      {ElfFormatError::of(FK::InvalidRelocationTable), "invalid relocation table"},
      {ElfFormatError::of(FK::InvalidAlignment), "invalid alignment"},
      {ElfFormatError::of(FK::NoStringTable), "no string table"},
      {ElfFormatError::of(FK::NoDynamicStringTable), "no dynamic string table"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text) << e.debug_name();

  EXPECT_EQ(ElfError::from_format(ElfFormatError::of(FK::InvalidProgramHeader)),
            ElfError::of(EK::InvalidProgramHeader));
  EXPECT_EQ(ElfError::from_format(ElfFormatError::of(FK::OutOfBounds)), ElfError::of(EK::ValueOutOfBounds));
  EXPECT_EQ(ElfError::from_format(ElfFormatError::of(FK::Overlap)).text(), "Failed to parse ELF file: values overlap");
}

TEST(VmErrors, VerifierErrorTexts) {
  const std::vector<std::pair<VerifierError, std::string>> cases = {
      {VerifierError::of(VK::ProgramLengthNotMultiple), "program length must be a multiple of 8 octets"},
      {VerifierError::of(VK::ProgramTooLarge), "Deprecated"},
      {VerifierError::of(VK::NoProgram), "no program set, call prog_set() to load one"},
      {VerifierError::of(VK::DivisionByZero, 2), "division by 0 (insn #2)"},
      {VerifierError::of(VK::UnsupportedLEBEArgument, 3), "unsupported argument for LE/BE (insn #3)"},
      {VerifierError::of(VK::LDDWCannotBeLast), "LD_DW instruction cannot be last in program"},
      {VerifierError::of(VK::IncompleteLDDW, 4), "incomplete LD_DW instruction (insn #4)"},
      {VerifierError::of(VK::InfiniteLoop, 5), "infinite loop (insn #5)"},
      {VerifierError::jump(VK::JumpOutOfCode, UINT64_MAX, 0), "jump out of code to #18446744073709551615 (insn #0)"},
      {VerifierError::jump(VK::JumpToMiddleOfLDDW, 3, 1), "jump to middle of LD_DW at #3 (insn #1)"},
      {VerifierError::of(VK::InvalidSourceRegister, 6), "invalid source register (insn #6)"},
      {VerifierError::of(VK::CannotWriteR10, 7), "cannot write into register r10 (insn #7)"},
      {VerifierError::of(VK::InvalidDestinationRegister, 5), "invalid destination register (insn #5)"},
      {VerifierError::unknown_opcode(0x8f, 12), "unknown eBPF opcode 0x8f (insn #12)"},
      {VerifierError::shift_overflow(70, 64, 3), "Shift with overflow of 64-bit value by 70 (insn #3)"},
      {VerifierError::of(VK::InvalidRegister, 8), "Invalid register specified at instruction 8"},
      {VerifierError::of(VK::InvalidFunction, 9), "Invalid function at instruction 9"},
      {VerifierError::of(VK::InvalidSyscall, 1234), "Invalid syscall code 1234"},
      {VerifierError::of(VK::UnalignedImmediate, 1), "Unaligned immediate (insn #1)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text) << e.debug_name();
}

TEST(VmErrors, CausesAndTheInstructionLimitInsideASyscallError) {
  VmError elf = VmError::elf(ElfError::of(EK::WrongAbi));
  EXPECT_EQ(elf.cause(), "Incompatible ELF: wrong ABI");
  EXPECT_EQ(VmError::verifier(VerifierError::of(VK::NoProgram)).cause(), "no program set, call prog_set() to load one");
  EXPECT_FALSE(VmError::syscall_text("x").cause());
  EXPECT_FALSE(VmError::of(MK::DivideByZero).cause());

  EXPECT_TRUE(VmError::of(MK::ExceededMaxInstructions).is_instruction_limit());
  EXPECT_TRUE(VmError::syscall(VmError::of(MK::ExceededMaxInstructions)).is_instruction_limit());
  EXPECT_FALSE(VmError::syscall(VmError::access_violation(AccessKind::Load, 1, 1, "unknown")).is_instruction_limit());
  EXPECT_FALSE(VmError::syscall_text("event sink is unavailable").is_instruction_limit());
  ASSERT_NE(VmError::syscall(VmError::of(MK::DivideByZero)).syscall_inner(), nullptr);
  EXPECT_EQ(VmError::syscall_text("x").syscall_inner(), nullptr);
  EXPECT_EQ(debug_name(AccessKind::Store), "Store");
  EXPECT_EQ(VmError::of(MK::SyscallError).debug_name(), "SyscallError");
}

}  // namespace
}  // namespace pb::vm
