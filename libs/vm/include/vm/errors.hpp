#pragma once
// The four error enumerations of the program virtual machine. Their display texts reach people
// through the loader's printed lines, so each text is fixed byte for byte; the variant numbers are
// the enumerators' values. A failed run never shows a text: the runner maps it to a status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::vm {

enum class AccessKind : uint8_t { Load = 0, Store = 1 };
std::string_view debug_name(AccessKind kind);

// Errors of the low-level ELF64 reader.
struct ElfFormatError {
  enum class Kind : uint8_t {
    InvalidFileHeader,
    InvalidProgramHeader,
    InvalidSectionHeader,
    InvalidString,
    StringTooLong,
    OutOfBounds,
    InvalidSize,
    Overlap,
    SectionNotInOrder,
    NoSectionNameStringTable,
    InvalidDynamicSectionTable,
    InvalidRelocationTable,
    InvalidAlignment,
    NoStringTable,
    NoDynamicStringTable,
  };
  Kind kind = Kind::InvalidFileHeader;
  std::string name;    // StringTooLong: the bytes found, invalid UTF-8 replaced by U+FFFD
  uint64_t limit = 0;  // StringTooLong: the window size

  static ElfFormatError of(Kind k) { return ElfFormatError{k, {}, 0}; }
  static ElfFormatError string_too_long(std::string found, uint64_t window) {
    return ElfFormatError{Kind::StringTooLong, std::move(found), window};
  }
  std::string text() const;
  std::string_view debug_name() const;
  bool operator==(const ElfFormatError&) const = default;
};

// Why an ELF file could not be turned into an Executable.
struct ElfError {
  enum class Kind : uint8_t {
    FailedToParse,
    EntrypointOutOfBounds,
    InvalidEntrypoint,
    FailedToGetSection,
    UnresolvedSymbol,
    SectionNotFound,
    RelativeJumpOutOfBounds,
    SymbolHashCollision,
    WrongEndianess,
    WrongAbi,
    WrongMachine,
    WrongClass,
    NotOneTextSection,
    WritableSectionNotSupported,
    AddressOutsideLoadableSection,
    InvalidVirtualAddress,
    UnknownRelocation,
    FailedToReadRelocationInfo,
    WrongType,
    UnknownSymbol,
    ValueOutOfBounds,
    UnsupportedSBPFVersion,
    InvalidProgramHeader,
  };
  Kind kind = Kind::FailedToParse;
  std::string text_field;  // FailedToParse, FailedToGetSection, SectionNotFound, WritableSectionNotSupported,
                           // UnresolvedSymbol (the symbol name)
  uint64_t value = 0;      // index, key, address, relocation type, symbol index or e_machine
  uint64_t offset = 0;     // UnresolvedSymbol: the file offset

  static ElfError of(Kind k, uint64_t value = 0) { return ElfError{k, {}, value, 0}; }
  static ElfError with_text(Kind k, std::string text) { return ElfError{k, std::move(text), 0, 0}; }
  // The conversion of a parser error that both load paths apply.
  static ElfError from_format(const ElfFormatError& e);
  std::string text() const;
  std::string_view debug_name() const;
  bool operator==(const ElfError&) const = default;
};

// Why the static check of the bytecode refused a program.
struct VerifierError {
  enum class Kind : uint8_t {
    ProgramLengthNotMultiple,
    ProgramTooLarge,
    NoProgram,
    DivisionByZero,
    UnsupportedLEBEArgument,
    LDDWCannotBeLast,
    IncompleteLDDW,
    InfiniteLoop,
    JumpOutOfCode,
    JumpToMiddleOfLDDW,
    InvalidSourceRegister,
    CannotWriteR10,
    InvalidDestinationRegister,
    UnknownOpCode,
    ShiftWithOverflow,
    InvalidRegister,
    InvalidFunction,
    InvalidSyscall,
    UnalignedImmediate,
  };
  Kind kind = Kind::ProgramLengthNotMultiple;
  uint64_t index = 0;  // the instruction index (or the key of InvalidSyscall)
  uint64_t a = 0;      // JumpOutOfCode / JumpToMiddleOfLDDW: target; UnknownOpCode: opcode; ShiftWithOverflow: amount
  uint64_t b = 0;      // ShiftWithOverflow: bit width

  static VerifierError of(Kind k, uint64_t index = 0) { return VerifierError{k, index, 0, 0}; }
  static VerifierError jump(Kind k, uint64_t target, uint64_t index) { return VerifierError{k, index, target, 0}; }
  static VerifierError unknown_opcode(uint8_t opcode, uint64_t index) {
    return VerifierError{Kind::UnknownOpCode, index, opcode, 0};
  }
  static VerifierError shift_overflow(uint64_t amount, uint64_t width, uint64_t index) {
    return VerifierError{Kind::ShiftWithOverflow, index, amount, width};
  }
  std::string text() const;
  std::string_view debug_name() const;
  bool operator==(const VerifierError&) const = default;
};

struct SyscallFault;

// What loading or running a program ends with.
class VmError {
 public:
  enum class Kind : uint8_t {
    ElfError,
    FunctionAlreadyRegistered,
    CallDepthExceeded,
    ExitRootCallFrame,
    DivideByZero,
    DivideOverflow,
    ExecutionOverrun,
    CallOutsideTextSegment,
    ExceededMaxInstructions,
    JitNotCompiled,
    InvalidMemoryRegion,
    AccessViolation,
    StackAccessViolation,
    InvalidInstruction,
    UnsupportedInstruction,
    ExhaustedTextSegment,
    LibcInvocationFailed,
    VerifierError,
    SyscallError,
  };

  VmError() = default;
  static VmError of(Kind k) { return VmError(k); }
  static VmError elf(ElfError e);
  static VmError verifier(VerifierError e);
  static VmError function_already_registered(uint64_t index);
  static VmError invalid_memory_region(uint64_t index);
  static VmError exhausted_text_segment(uint64_t index);
  static VmError access_violation(AccessKind kind, uint64_t address, uint64_t size, std::string region);
  static VmError stack_access_violation(AccessKind kind, uint64_t address, uint64_t size, int64_t frame);
  static VmError libc_invocation_failed(std::string name, std::vector<std::string> args, int32_t code);
  // A system call failed with an error of the machine (running out of units, a bad pointer).
  static VmError syscall(VmError inner);
  // A system call failed with a plain text error ("account store is unavailable").
  static VmError syscall_text(std::string text);

  Kind kind() const { return kind_; }
  std::string text() const;
  std::string_view debug_name() const;
  // The inner error's text for ElfError and VerifierError; none for every other variant.
  std::optional<std::string> cause() const;

  const ElfError* elf_error() const { return kind_ == Kind::ElfError ? &elf_ : nullptr; }
  const struct VerifierError* verifier_error() const { return kind_ == Kind::VerifierError ? &verifier_ : nullptr; }
  // For SyscallError: the inner error when it is a VmError, else null.
  const VmError* syscall_inner() const;
  // ExceededMaxInstructions itself or a SyscallError that wraps it: the run ran out of units.
  bool is_instruction_limit() const;

  AccessKind access_kind() const { return access_; }
  uint64_t address() const { return address_; }
  uint64_t size() const { return size_; }
  int64_t frame() const { return frame_; }
  const std::string& region() const { return name_; }
  uint64_t index() const { return index_; }

  bool operator==(const VmError& other) const;

 private:
  explicit VmError(Kind k) : kind_(k) {}

  Kind kind_ = Kind::ExceededMaxInstructions;
  AccessKind access_ = AccessKind::Load;
  uint64_t index_ = 0;
  uint64_t address_ = 0;
  uint64_t size_ = 0;
  int64_t frame_ = 0;
  int32_t code_ = 0;
  std::string name_;  // region name, or libc function name
  std::vector<std::string> args_;
  ElfError elf_;
  struct VerifierError verifier_;
  std::shared_ptr<const SyscallFault> syscall_;  // immutable, so copies may share it
};

// The owned inner error of a SyscallError: a VmError or a plain text.
struct SyscallFault {
  std::optional<VmError> vm;
  std::string text;
};

}  // namespace pb::vm
