#include "vm/verifier.hpp"

#include "vm/interpreter.hpp"
#include "vm/opcodes.hpp"

namespace pb::vm {

namespace {

using VK = VerifierError::Kind;
using Fail = std::unexpected<VerifierError>;

bool is_function_start(ByteView text, uint64_t i) { return text[i * 8] == 0x07 && (text[i * 8 + 1] & 0x0f) == 10; }

std::expected<void, VerifierError> check_lddw(ByteView text, uint64_t n, uint64_t i) {
  if (i + 1 >= n) return Fail(VerifierError::of(VK::LDDWCannotBeLast));
  if (text[(i + 1) * 8] != 0) return Fail(VerifierError::of(VK::IncompleteLDDW, i));
  return {};
}

std::expected<void, VerifierError> check_jump_target(ByteView text, uint64_t i, int16_t off, uint64_t start,
                                                     uint64_t end) {
  const int64_t t = static_cast<int64_t>(i) + off + 1;
  const uint64_t target = static_cast<uint64_t>(t);
  if (t < 0 || target < start || target >= end) return Fail(VerifierError::jump(VK::JumpOutOfCode, target, i));
  if (text[target * 8] == 0) return Fail(VerifierError::jump(VK::JumpToMiddleOfLDDW, target, i));
  return {};
}

bool is_division_by_immediate(SbpfVersion v, uint8_t opcode) {
  if (!new_encodings(v)) return opcode == 0x34 || opcode == 0x94 || opcode == 0x37 || opcode == 0x97;
  switch (opcode) {
    case 0x46:
    case 0x56:
    case 0x66:
    case 0x76:
    case 0xc6:
    case 0xd6:
    case 0xe6:
    case 0xf6: return true;
    default: return false;
  }
}

}  // namespace

std::expected<void, VerifierError> verify_text(ByteView text, SbpfVersion version, const SyscallRegistry& syscalls) {
  if (text.size() % 8 != 0) return Fail(VerifierError::of(VK::ProgramLengthNotMultiple));
  if (text.empty()) return Fail(VerifierError::of(VK::NoProgram));
  const uint64_t n = text.size() / 8;
  const bool v3 = static_syscalls(version);
  if (v3 && !is_function_start(text, 0)) return Fail(VerifierError::of(VK::InvalidFunction, 0));

  uint64_t fn_start = 0, fn_end = n;
  for (uint64_t i = 0; i < n; ++i) {
    const Instruction insn = fetch_instruction(text, i);
    if (v3 && is_function_start(text, i)) {
      fn_start = i;
      fn_end = i + 1;
      while (fn_end < n && !is_function_start(text, fn_end)) ++fn_end;
      const uint8_t last = text[(fn_end - 1) * 8];
      if (last != 0x05 && last != 0x9d) return Fail(VerifierError::of(VK::InvalidFunction, fn_end - 1));
    }

    const Op op = op_for(version, insn.opcode);
    if (op == Op::UNSUPPORTED) return Fail(VerifierError::unknown_opcode(insn.opcode, i));
    const uint64_t imm_u = static_cast<uint64_t>(static_cast<int64_t>(insn.imm));
    const uint32_t imm32 = static_cast<uint32_t>(insn.imm);
    switch (op) {
      case Op::LSH32_IMM:
      case Op::RSH32_IMM:
      case Op::ARSH32_IMM:
        if (imm32 > 31) return Fail(VerifierError::shift_overflow(imm_u, 32, i));
        break;
      case Op::LSH64_IMM:
      case Op::RSH64_IMM:
      case Op::ARSH64_IMM:
        if (imm32 > 63) return Fail(VerifierError::shift_overflow(imm_u, 64, i));
        break;
      case Op::ADD64_IMM:
        if (insn.dst == 10 && dynamic_stack_frames(version) && insn.imm % 64 != 0)
          return Fail(VerifierError::of(VK::UnalignedImmediate, i));
        break;
      case Op::LE:
      case Op::BE:
        if (insn.imm != 16 && insn.imm != 32 && insn.imm != 64)
          return Fail(VerifierError::of(VK::UnsupportedLEBEArgument, i));
        break;
      case Op::CALLX: {
        const uint64_t reg = new_encodings(version) ? insn.src : imm32;
        if (reg > 9) return Fail(VerifierError::of(VK::InvalidRegister, i));
        break;
      }
      case Op::CALL_REL: {
        const int64_t t = static_cast<int64_t>(i) + insn.imm + 1;
        if (t < 0 || static_cast<uint64_t>(t) >= n || !is_function_start(text, static_cast<uint64_t>(t)))
          return Fail(VerifierError::of(VK::InvalidFunction, static_cast<uint64_t>(t)));
        break;
      }
      case Op::SYSCALL:
        if (!syscalls.lookup(imm32)) return Fail(VerifierError::of(VK::InvalidSyscall, imm32));
        break;
      case Op::LDDW:
        if (auto r = check_lddw(text, n, i); !r) return r;
        break;
      default:
        if (op >= Op::JA && op <= Op::JSLE_REG) {
          const uint64_t start = v3 ? fn_start : 0, end = v3 ? fn_end : n;
          if (auto r = check_jump_target(text, i, insn.off, start, end); !r) return r;
        } else if (is_division_by_immediate(version, insn.opcode) && insn.imm == 0) {
          return Fail(VerifierError::of(VK::DivisionByZero, i));
        }
    }

    // Registers; an lddw reports the index of its second slot.
    const uint64_t at = op == Op::LDDW ? i + 1 : i;
    if (insn.src > 10) return Fail(VerifierError::of(VK::InvalidSourceRegister, at));
    if (insn.dst > 10) return Fail(VerifierError::of(VK::InvalidDestinationRegister, at));
    if (insn.dst == 10 && !is_store(op) && !(op == Op::ADD64_IMM && dynamic_stack_frames(version)))
      return Fail(VerifierError::of(VK::CannotWriteR10, at));
    if (op == Op::LDDW) ++i;
  }
  return {};
}

VmStatus verify_bytecode(const Executable& executable) {
  auto r = verify_text(executable.text(), executable.sbpf_version(), executable.loader().syscalls);
  if (!r) return std::unexpected(VmError::verifier(r.error()));
  return {};
}

}  // namespace pb::vm
