#include "vm/verifier.hpp"

#include <gtest/gtest.h>

#include "vm/testing/asm.hpp"
#include "vm/testing/programs.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;
using VK = VerifierError::Kind;
constexpr SbpfVersion V0 = SbpfVersion::V0, V1 = SbpfVersion::V1, V2 = SbpfVersion::V2, V3 = SbpfVersion::V3,
                      V4 = SbpfVersion::V4;

constexpr uint32_t kLogKey = 0xdb1fe5fa;

void noop(Vm&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}

struct Case {
  const char* name;
  SbpfVersion version;
  Bytes text;
  std::optional<VerifierError> error;  // none: accepted
};

std::vector<Insn> cat(std::vector<Insn> a, const std::vector<Insn>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VerifierTest, EdgeList) {
  auto E = [](VK k, uint64_t i = 0) { return std::optional<VerifierError>(VerifierError::of(k, i)); };
  const std::vector<Case> cases = {
      {"12-byte text", V1, Bytes(12, 0), E(VK::ProgramLengthNotMultiple)},
      {"empty text", V1, Bytes(), E(VK::NoProgram)},
      {"add64 r10 in V0", V0, encode({add64_imm(10, 64), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"add64 r10, 64 in V1", V1, encode({add64_imm(10, 64), exit_insn()}), std::nullopt},
      {"add64 r10, -64 in V1", V1, encode({add64_imm(10, -64), exit_insn()}), std::nullopt},
      {"add64 r10, 8 in V1", V1, encode({add64_imm(10, 8), exit_insn()}), E(VK::UnalignedImmediate, 0)},
      {"add64 r10, 8 in V2", V2, encode({add64_imm(10, 8), exit_insn()}), E(VK::UnalignedImmediate, 0)},
      {"mov64 r10, 0", V1, encode({mov64_imm(10, 0), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"mov64 r10, 0 in V3", V3, encode({add64_imm(10, 0), mov64_imm(10, 0), return_insn()}), E(VK::CannotWriteR10, 1)},
      {"load into r10", V1, encode({op(0x79, 10, 1), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"load into r10 in V2", V2, encode({op(0x9c, 10, 1), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"store through r10", V1, encode({op(0x7b, 10, 1, -8), exit_insn()}), std::nullopt},
      {"store through r10 in V2", V2, encode({op(0x9f, 10, 1, -8), exit_insn()}), std::nullopt},
      {"jump with dst r10", V1, encode({op(0x15, 10, 0, 0, 0), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"exit with dst r10", V1, encode({op(0x95, 10)}), E(VK::CannotWriteR10, 0)},
      {"call with dst r10", V1, encode({op(0x85, 10, 0, 0, 1), exit_insn()}), E(VK::CannotWriteR10, 0)},
      {"src 11 dst 12", V1, encode({op(0xbf, 12, 11), exit_insn()}), E(VK::InvalidSourceRegister, 0)},
      {"src 11 on an immediate form", V1, encode({op(0xb7, 1, 11), exit_insn()}), E(VK::InvalidSourceRegister, 0)},
      {"dst 11", V1, encode({mov64_imm(11, 0), exit_insn()}), E(VK::InvalidDestinationRegister, 0)},
      {"lddw last", V1, encode({mov64_imm(0, 0), op(0x18, 0)}), E(VK::LDDWCannotBeLast)},
      {"lddw incomplete", V1, encode({op(0x18, 0), exit_insn()}), E(VK::IncompleteLDDW, 0)},
      {"lddw dst 11 at 4", V1,
       encode(
           cat({mov64_imm(0, 0), mov64_imm(0, 0), mov64_imm(0, 0), mov64_imm(0, 0)}, cat(lddw(11, 1), {exit_insn()}))),
       E(VK::InvalidDestinationRegister, 5)},
      {"lddw in V2", V2, encode(cat(lddw(0, 1), {exit_insn()})), VerifierError::unknown_opcode(0x18, 0)},
      {"jump into lddw", V1, encode(cat({ja(1)}, cat(lddw(0, 1), {exit_insn()}))),
       VerifierError::jump(VK::JumpToMiddleOfLDDW, 2, 0)},
      {"ja -2 at 0", V1, encode({ja(-2), exit_insn()}), VerifierError::jump(VK::JumpOutOfCode, UINT64_MAX, 0)},
      {"jump past the end", V1, encode({ja(1), exit_insn()}), VerifierError::jump(VK::JumpOutOfCode, 2, 0)},
      {"32-bit shift by 32", V1, encode({op(0x64, 1, 0, 0, 32), exit_insn()}),
       VerifierError::shift_overflow(32, 32, 0)},
      {"32-bit shift by 31", V1, encode({op(0x64, 1, 0, 0, 31), exit_insn()}), std::nullopt},
      {"64-bit shift by -1", V1, encode({op(0x77, 1, 0, 0, -1), exit_insn()}),
       VerifierError::shift_overflow(UINT64_MAX, 64, 0)},
      {"64-bit shift by 70 at 3", V2,
       encode({mov64_imm(1, 0), mov64_imm(1, 0), mov64_imm(1, 0), op(0xc7, 1, 0, 0, 70), exit_insn()}),
       VerifierError::shift_overflow(70, 64, 3)},
      {"le 8 in V1", V1, encode({op(0xd4, 1, 0, 0, 8), exit_insn()}), E(VK::UnsupportedLEBEArgument, 0)},
      {"be 8", V2, encode({op(0xdc, 1, 0, 0, 8), exit_insn()}), E(VK::UnsupportedLEBEArgument, 0)},
      {"le in V2", V2, encode({op(0xd4, 1, 0, 0, 16), exit_insn()}), VerifierError::unknown_opcode(0xd4, 0)},
      {"0x37 imm 0 in V1", V1, encode({op(0x37, 1, 0, 0, 0), exit_insn()}), E(VK::DivisionByZero, 0)},
      {"0x37 imm 0 in V2 is a store", V2, encode({op(0x37, 1, 0, 0, 0), exit_insn()}), std::nullopt},
      {"0x94 imm 0 in V0", V0, encode({op(0x94, 1, 0, 0, 0), exit_insn()}), E(VK::DivisionByZero, 0)},
      {"sdiv imm 0 in V2", V2, encode({op(0xd6, 1, 0, 0, 0), exit_insn()}), E(VK::DivisionByZero, 0)},
      {"callx imm 10 in V1", V1, encode({op(0x8d, 0, 0, 0, 10), exit_insn()}), E(VK::InvalidRegister, 0)},
      {"callx imm 9 in V1", V1, encode({op(0x8d, 0, 0, 0, 9), exit_insn()}), std::nullopt},
      {"callx src 10 in V2", V2, encode({op(0x8d, 0, 10), exit_insn()}), E(VK::InvalidRegister, 0)},
      {"0x8f in V1", V1, encode({op(0x8f, 1, 2), exit_insn()}), VerifierError::unknown_opcode(0x8f, 0)},
      {"0x06 in V0", V0, encode({op(0x06), exit_insn()}), VerifierError::unknown_opcode(0x06, 0)},
      {"0x06 in V2", V2, encode({op(0x06), exit_insn()}), VerifierError::unknown_opcode(0x06, 0)},
      {"0x06 in V4", V4, encode({add64_imm(10, 0), op(0x06), return_insn()}), VerifierError::unknown_opcode(0x06, 1)},
      {"V0 call is not checked", V1, encode({call_imm(12345), exit_insn()}), std::nullopt},
      {"V3 must start with a function", V3, encode({mov64_imm(0, 0), return_insn()}), E(VK::InvalidFunction, 0)},
      {"V3 function ends in syscall", V3, encode({add64_imm(10, 0), syscall_insn(kLogKey)}), E(VK::InvalidFunction, 1)},
      {"V3 function ends in ja", V3, encode({add64_imm(10, 0), return_insn(), ja(-2)}), std::nullopt},
      {"V3 jump into the next function", V3,
       encode({add64_imm(10, 0), ja(1), return_insn(), add64_imm(10, 0), return_insn()}),
       VerifierError::jump(VK::JumpOutOfCode, 3, 1)},
      {"V3 call to a function start", V3,
       encode({add64_imm(10, 0), op(0x85, 0, 0, 0, 1), return_insn(), add64_imm(10, 0), return_insn()}), std::nullopt},
      {"V3 call to a non-start", V3,
       encode({add64_imm(10, 0), op(0x85, 0, 0, 0, 0), return_insn(), add64_imm(10, 0), return_insn()}),
       E(VK::InvalidFunction, 2)},
      {"V3 call before the text", V3, encode({add64_imm(10, 0), op(0x85, 0, 0, 0, -3), return_insn()}),
       E(VK::InvalidFunction, UINT64_MAX)},
      {"V3 registered syscall", V3, encode({add64_imm(10, 0), syscall_insn(kLogKey), return_insn()}), std::nullopt},
      {"V3 unknown syscall", V3, encode({add64_imm(10, 0), syscall_insn(77), return_insn()}),
       E(VK::InvalidSyscall, 77)},
      {"return in V2", V2, encode({return_insn()}), VerifierError::unknown_opcode(0x9d, 0)},
  };
  auto loader = std::make_shared<Loader>();
  ASSERT_TRUE(loader->register_syscall("zolt_syscall_log", noop));
  for (const Case& c : cases) {
    auto r = verify_text(c.text, c.version, loader->syscalls);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().text();
    }
  }
}

TEST(VerifierTest, CarriedAsAVmError) {
  auto exe = executable_from_text(Bytes(), V1);
  auto r = verify_bytecode(*exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Verifier error: no program set, call prog_set() to load one");
  auto good = executable_from_text(encode({mov64_imm(0, 0), exit_insn()}), V1);
  EXPECT_TRUE(verify_bytecode(*good));
}

}  // namespace
}  // namespace pb::vm
