#include "vm/errors.hpp"

#include <fmt/format.h>

namespace pb::vm {

std::string_view debug_name(AccessKind kind) { return kind == AccessKind::Load ? "Load" : "Store"; }

// ---------------------------------------------------------------- ElfFormatError

std::string ElfFormatError::text() const {
  switch (kind) {
    case Kind::InvalidFileHeader: return "invalid file header";
    case Kind::InvalidProgramHeader: return "invalid program header";
    case Kind::InvalidSectionHeader: return "invalid section header";
    case Kind::InvalidString: return "invalid string";
    case Kind::StringTooLong: return fmt::format("Section or symbol name `{}` is longer than `{}` bytes", name, limit);
    case Kind::OutOfBounds: return "value out of bounds";
    case Kind::InvalidSize: return "invalid size";
    case Kind::Overlap: return "values overlap";
    case Kind::SectionNotInOrder: return "sections not in ascending order";
    case Kind::NoSectionNameStringTable: return "no section name string table found";
    case Kind::InvalidDynamicSectionTable: return "invalid dynamic section table";
    case Kind::InvalidRelocationTable: return "invalid relocation table";
    case Kind::InvalidAlignment: return "invalid alignment";
    case Kind::NoStringTable: return "no string table";
    case Kind::NoDynamicStringTable: return "no dynamic string table";
  }
  return "?";
}

std::string_view ElfFormatError::debug_name() const {
  static constexpr std::string_view names[] = {"InvalidFileHeader",
                                               "InvalidProgramHeader",
                                               "InvalidSectionHeader",
                                               "InvalidString",
                                               "StringTooLong",
                                               "OutOfBounds",
                                               "InvalidSize",
                                               "Overlap",
                                               "SectionNotInOrder",
                                               "NoSectionNameStringTable",
                                               "InvalidDynamicSectionTable",
                                               "InvalidRelocationTable",
                                               "InvalidAlignment",
                                               "NoStringTable",
                                               "NoDynamicStringTable"};
  return names[static_cast<size_t>(kind)];
}

// ---------------------------------------------------------------- ElfError

ElfError ElfError::from_format(const ElfFormatError& e) {
  switch (e.kind) {
    case ElfFormatError::Kind::InvalidProgramHeader: return of(Kind::InvalidProgramHeader);
    case ElfFormatError::Kind::OutOfBounds: return of(Kind::ValueOutOfBounds);
    default: return with_text(Kind::FailedToParse, e.text());
  }
}

std::string ElfError::text() const {
  switch (kind) {
    case Kind::FailedToParse: return "Failed to parse ELF file: " + text_field;
    case Kind::EntrypointOutOfBounds: return "Entrypoint out of bounds";
    case Kind::InvalidEntrypoint: return "Invalid entrypoint";
    case Kind::FailedToGetSection: return "Failed to get section " + text_field;
    case Kind::UnresolvedSymbol:
      return fmt::format("Unresolved symbol ({}) at instruction #{} (ELF file offset {:#x})", text_field, value,
                         offset);
    case Kind::SectionNotFound: return "Section not found: " + text_field;
    case Kind::RelativeJumpOutOfBounds: return fmt::format("Relative jump out of bounds at instruction #{}", value);
    case Kind::SymbolHashCollision: return fmt::format("Symbol hash collision {:#x}", value);
    case Kind::WrongEndianess: return "Incompatible ELF: wrong endianess";
    case Kind::WrongAbi: return "Incompatible ELF: wrong ABI";
    case Kind::WrongMachine: return "Incompatible ELF: wrong machine";
    case Kind::WrongClass: return "Incompatible ELF: wrong class";
    case Kind::NotOneTextSection:
      return "Multiple or no text sections, consider removing llc option: -function-sections";
    case Kind::WritableSectionNotSupported:
      return fmt::format("Found writable section ({}) in ELF, read-write data not supported", text_field);
    case Kind::AddressOutsideLoadableSection:
      return fmt::format("Relocation failed, no loadable section contains virtual address {:#x}", value);
    case Kind::InvalidVirtualAddress:
      return fmt::format("Relocation failed, invalid referenced virtual address {:#x}", value);
    case Kind::UnknownRelocation: return fmt::format("Relocation failed, unknown type {}", value);
    case Kind::FailedToReadRelocationInfo: return "Failed to read relocation info";
    case Kind::WrongType: return "Incompatible ELF: wrong type";
    case Kind::UnknownSymbol: return fmt::format("Unknown symbol with index {}", value);
    case Kind::ValueOutOfBounds: return "Offset or value is out of bounds";
    case Kind::UnsupportedSBPFVersion: return "Detected sbpf_version required by the executable which are not enabled";
    case Kind::InvalidProgramHeader: return "Invalid ELF program header";
  }
  return "?";
}

std::string_view ElfError::debug_name() const {
  static constexpr std::string_view names[] = {"FailedToParse",
                                               "EntrypointOutOfBounds",
                                               "InvalidEntrypoint",
                                               "FailedToGetSection",
                                               "UnresolvedSymbol",
                                               "SectionNotFound",
                                               "RelativeJumpOutOfBounds",
                                               "SymbolHashCollision",
                                               "WrongEndianess",
                                               "WrongAbi",
                                               "WrongMachine",
                                               "WrongClass",
                                               "NotOneTextSection",
                                               "WritableSectionNotSupported",
                                               "AddressOutsideLoadableSection",
                                               "InvalidVirtualAddress",
                                               "UnknownRelocation",
                                               "FailedToReadRelocationInfo",
                                               "WrongType",
                                               "UnknownSymbol",
                                               "ValueOutOfBounds",
                                               "UnsupportedSBPFVersion",
                                               "InvalidProgramHeader"};
  return names[static_cast<size_t>(kind)];
}

// ---------------------------------------------------------------- VerifierError

std::string VerifierError::text() const {
  switch (kind) {
    case Kind::ProgramLengthNotMultiple: return "program length must be a multiple of 8 octets";
    case Kind::ProgramTooLarge: return "Deprecated";
    case Kind::NoProgram: return "no program set, call prog_set() to load one";
    case Kind::DivisionByZero: return fmt::format("division by 0 (insn #{})", index);
    case Kind::UnsupportedLEBEArgument: return fmt::format("unsupported argument for LE/BE (insn #{})", index);
    case Kind::LDDWCannotBeLast: return "LD_DW instruction cannot be last in program";
    case Kind::IncompleteLDDW: return fmt::format("incomplete LD_DW instruction (insn #{})", index);
    case Kind::InfiniteLoop: return fmt::format("infinite loop (insn #{})", index);
    case Kind::JumpOutOfCode: return fmt::format("jump out of code to #{} (insn #{})", a, index);
    case Kind::JumpToMiddleOfLDDW: return fmt::format("jump to middle of LD_DW at #{} (insn #{})", a, index);
    case Kind::InvalidSourceRegister: return fmt::format("invalid source register (insn #{})", index);
    case Kind::CannotWriteR10: return fmt::format("cannot write into register r10 (insn #{})", index);
    case Kind::InvalidDestinationRegister: return fmt::format("invalid destination register (insn #{})", index);
    case Kind::UnknownOpCode: return fmt::format("unknown eBPF opcode {:#x} (insn #{})", a, index);
    case Kind::ShiftWithOverflow:
      return fmt::format("Shift with overflow of {}-bit value by {} (insn #{})", b, a, index);
    case Kind::InvalidRegister: return fmt::format("Invalid register specified at instruction {}", index);
    case Kind::InvalidFunction: return fmt::format("Invalid function at instruction {}", index);
    case Kind::InvalidSyscall: return fmt::format("Invalid syscall code {}", index);
    case Kind::UnalignedImmediate: return fmt::format("Unaligned immediate (insn #{})", index);
  }
  return "?";
}

std::string_view VerifierError::debug_name() const {
  static constexpr std::string_view names[] = {"ProgramLengthNotMultiple",
                                               "ProgramTooLarge",
                                               "NoProgram",
                                               "DivisionByZero",
                                               "UnsupportedLEBEArgument",
                                               "LDDWCannotBeLast",
                                               "IncompleteLDDW",
                                               "InfiniteLoop",
                                               "JumpOutOfCode",
                                               "JumpToMiddleOfLDDW",
                                               "InvalidSourceRegister",
                                               "CannotWriteR10",
                                               "InvalidDestinationRegister",
                                               "UnknownOpCode",
                                               "ShiftWithOverflow",
                                               "InvalidRegister",
                                               "InvalidFunction",
                                               "InvalidSyscall",
                                               "UnalignedImmediate"};
  return names[static_cast<size_t>(kind)];
}

// ---------------------------------------------------------------- VmError

VmError VmError::elf(ElfError e) {
  VmError v(Kind::ElfError);
  v.elf_ = std::move(e);
  return v;
}
VmError VmError::verifier(struct VerifierError e) {
  VmError v(Kind::VerifierError);
  v.verifier_ = e;
  return v;
}
VmError VmError::function_already_registered(uint64_t index) {
  VmError v(Kind::FunctionAlreadyRegistered);
  v.index_ = index;
  return v;
}
VmError VmError::invalid_memory_region(uint64_t index) {
  VmError v(Kind::InvalidMemoryRegion);
  v.index_ = index;
  return v;
}
VmError VmError::exhausted_text_segment(uint64_t index) {
  VmError v(Kind::ExhaustedTextSegment);
  v.index_ = index;
  return v;
}
VmError VmError::access_violation(AccessKind kind, uint64_t address, uint64_t size, std::string region) {
  VmError v(Kind::AccessViolation);
  v.access_ = kind;
  v.address_ = address;
  v.size_ = size;
  v.name_ = std::move(region);
  return v;
}
VmError VmError::stack_access_violation(AccessKind kind, uint64_t address, uint64_t size, int64_t frame) {
  VmError v(Kind::StackAccessViolation);
  v.access_ = kind;
  v.address_ = address;
  v.size_ = size;
  v.frame_ = frame;
  return v;
}
VmError VmError::libc_invocation_failed(std::string name, std::vector<std::string> args, int32_t code) {
  VmError v(Kind::LibcInvocationFailed);
  v.name_ = std::move(name);
  v.args_ = std::move(args);
  v.code_ = code;
  return v;
}
VmError VmError::syscall(VmError inner) {
  VmError v(Kind::SyscallError);
  v.syscall_ = std::make_shared<const SyscallFault>(SyscallFault{std::move(inner), {}});
  return v;
}
VmError VmError::syscall_text(std::string text) {
  VmError v(Kind::SyscallError);
  v.syscall_ = std::make_shared<const SyscallFault>(SyscallFault{std::nullopt, std::move(text)});
  return v;
}

const VmError* VmError::syscall_inner() const {
  if (kind_ != Kind::SyscallError || !syscall_ || !syscall_->vm) return nullptr;
  return &*syscall_->vm;
}

bool VmError::is_instruction_limit() const {
  if (kind_ == Kind::ExceededMaxInstructions) return true;
  const VmError* inner = syscall_inner();
  return inner && inner->kind_ == Kind::ExceededMaxInstructions;
}

std::string VmError::text() const {
  switch (kind_) {
    case Kind::ElfError: return "ELF error: " + elf_.text();
    case Kind::FunctionAlreadyRegistered: return fmt::format("function #{} was already registered", index_);
    case Kind::CallDepthExceeded: return "exceeded max BPF to BPF call depth";
    case Kind::ExitRootCallFrame: return "attempted to exit root call frame";
    case Kind::DivideByZero: return "divide by zero at BPF instruction";
    case Kind::DivideOverflow: return "division overflow at BPF instruction";
    case Kind::ExecutionOverrun: return "attempted to execute past the end of the text segment at BPF instruction";
    case Kind::CallOutsideTextSegment: return "callx attempted to call outside of the text segment";
    case Kind::ExceededMaxInstructions: return "exceeded CUs meter at BPF instruction";
    case Kind::JitNotCompiled: return "program has not been JIT-compiled";
    case Kind::InvalidMemoryRegion: return fmt::format("Invalid memory region at index {}", index_);
    case Kind::AccessViolation:
      return fmt::format("Access violation in {} section at address {:#x} of size {}", name_, address_, size_);
    case Kind::StackAccessViolation:
      return fmt::format("Access violation in stack frame {} at address {:#x} of size {}", frame_, address_, size_);
    case Kind::InvalidInstruction: return "invalid BPF instruction";
    case Kind::UnsupportedInstruction: return "unsupported BPF instruction";
    case Kind::ExhaustedTextSegment:
      return fmt::format("Compilation exhausted text segment at BPF instruction {}", index_);
    case Kind::LibcInvocationFailed: {
      std::string list = "[";
      for (size_t i = 0; i < args_.size(); ++i) {
        if (i) list += ", ";
        list += '"' + args_[i] + '"';
      }
      list += "]";
      return fmt::format("Libc calling {} {} returned error code {}", name_, list, code_);
    }
    case Kind::VerifierError: return "Verifier error: " + verifier_.text();
    case Kind::SyscallError: {
      std::string inner;
      if (syscall_) inner = syscall_->vm ? syscall_->vm->text() : syscall_->text;
      return "Syscall error: " + inner;
    }
  }
  return "?";
}

std::string_view VmError::debug_name() const {
  static constexpr std::string_view names[] = {"ElfError",
                                               "FunctionAlreadyRegistered",
                                               "CallDepthExceeded",
                                               "ExitRootCallFrame",
                                               "DivideByZero",
                                               "DivideOverflow",
                                               "ExecutionOverrun",
                                               "CallOutsideTextSegment",
                                               "ExceededMaxInstructions",
                                               "JitNotCompiled",
                                               "InvalidMemoryRegion",
                                               "AccessViolation",
                                               "StackAccessViolation",
                                               "InvalidInstruction",
                                               "UnsupportedInstruction",
                                               "ExhaustedTextSegment",
                                               "LibcInvocationFailed",
                                               "VerifierError",
                                               "SyscallError"};
  return names[static_cast<size_t>(kind_)];
}

std::optional<std::string> VmError::cause() const {
  if (kind_ == Kind::ElfError) return elf_.text();
  if (kind_ == Kind::VerifierError) return verifier_.text();
  return std::nullopt;
}

bool VmError::operator==(const VmError& o) const {
  if (kind_ != o.kind_) return false;
  if (kind_ == Kind::SyscallError) {
    const VmError* a = syscall_inner();
    const VmError* b = o.syscall_inner();
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a) return *a == *b;
    return (syscall_ ? syscall_->text : "") == (o.syscall_ ? o.syscall_->text : "");
  }
  return access_ == o.access_ && index_ == o.index_ && address_ == o.address_ && size_ == o.size_ &&
         frame_ == o.frame_ && code_ == o.code_ && name_ == o.name_ && args_ == o.args_ && elf_ == o.elf_ &&
         verifier_ == o.verifier_;
}

}  // namespace pb::vm
