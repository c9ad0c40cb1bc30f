#pragma once
// The one table of which operation each opcode byte performs in each version. The interpreter
// dispatches through it and the verifier accepts exactly the opcodes it maps to an operation, so
// the two cannot disagree on which opcodes exist.

#include <array>
#include <cstdint>

#include "vm/executable.hpp"

namespace pb::vm {

// clang-format off
#define PB_VM_OPS(X)                                                                              \
  X(UNSUPPORTED)                                                                                  \
  X(ADD32_IMM) X(ADD32_REG) X(ADD32_IMM_Z) X(ADD32_REG_Z)                                         \
  X(SUB32_IMM) X(SUB32_REG) X(SUB32_IMM_REV_Z) X(SUB32_REG_Z)                                     \
  X(MUL32_IMM) X(MUL32_REG) X(DIV32_IMM) X(DIV32_REG) X(MOD32_IMM) X(MOD32_REG) X(NEG32)          \
  X(OR32_IMM) X(OR32_REG) X(AND32_IMM) X(AND32_REG) X(XOR32_IMM) X(XOR32_REG)                     \
  X(LSH32_IMM) X(LSH32_REG) X(RSH32_IMM) X(RSH32_REG) X(ARSH32_IMM) X(ARSH32_REG)                 \
  X(MOV32_IMM) X(MOV32_REG) X(MOV32_REG_S) X(LE) X(BE)                                            \
  X(ADD64_IMM) X(ADD64_REG) X(SUB64_IMM) X(SUB64_IMM_REV) X(SUB64_REG)                            \
  X(MUL64_IMM) X(MUL64_REG) X(DIV64_IMM) X(DIV64_REG) X(MOD64_IMM) X(MOD64_REG) X(NEG64)          \
  X(OR64_IMM) X(OR64_REG) X(AND64_IMM) X(AND64_REG) X(XOR64_IMM) X(XOR64_REG)                     \
  X(LSH64_IMM) X(LSH64_REG) X(RSH64_IMM) X(RSH64_REG) X(ARSH64_IMM) X(ARSH64_REG)                 \
  X(MOV64_IMM) X(MOV64_REG) X(HOR64)                                                              \
  X(UHMUL64_IMM) X(UHMUL64_REG) X(UDIV32_IMM) X(UDIV32_REG) X(UDIV64_IMM) X(UDIV64_REG)           \
  X(UREM32_IMM) X(UREM32_REG) X(UREM64_IMM) X(UREM64_REG) X(LMUL32_IMM) X(LMUL32_REG)             \
  X(LMUL64_IMM) X(LMUL64_REG) X(SHMUL64_IMM) X(SHMUL64_REG) X(SDIV32_IMM) X(SDIV32_REG)           \
  X(SDIV64_IMM) X(SDIV64_REG) X(SREM32_IMM) X(SREM32_REG) X(SREM64_IMM) X(SREM64_REG)             \
  X(LD1) X(LD2) X(LD4) X(LD8) X(ST1_IMM) X(ST2_IMM) X(ST4_IMM) X(ST8_IMM)                         \
  X(ST1_REG) X(ST2_REG) X(ST4_REG) X(ST8_REG) X(LDDW)                                             \
  X(JA) X(JEQ_IMM) X(JEQ_REG) X(JGT_IMM) X(JGT_REG) X(JGE_IMM) X(JGE_REG) X(JSET_IMM) X(JSET_REG) \
  X(JNE_IMM) X(JNE_REG) X(JSGT_IMM) X(JSGT_REG) X(JSGE_IMM) X(JSGE_REG) X(JLT_IMM) X(JLT_REG)     \
  X(JLE_IMM) X(JLE_REG) X(JSLT_IMM) X(JSLT_REG) X(JSLE_IMM) X(JSLE_REG)                           \
  X(CALL_KEY) X(CALL_REL) X(CALLX) X(EXIT) X(SYSCALL)
// clang-format on

enum class Op : uint8_t {
#define PB_VM_OP_ENUM(name) name,
  PB_VM_OPS(PB_VM_OP_ENUM)
#undef PB_VM_OP_ENUM
      COUNT
};

using OpTable = std::array<std::array<Op, 256>, 5>;

namespace detail {
constexpr OpTable build_op_table() {
  OpTable t{};
  for (auto& row : t)
    for (auto& op : row) op = Op::UNSUPPORTED;
  for (int v = 0; v < 5; ++v) {
    auto& o = t[v];
    const bool v2 = v >= 2, v3 = v >= 3;
    // Every version.
    o[0x04] = v2 ? Op::ADD32_IMM_Z : Op::ADD32_IMM;
    o[0x0c] = v2 ? Op::ADD32_REG_Z : Op::ADD32_REG;
    o[0x14] = v2 ? Op::SUB32_IMM_REV_Z : Op::SUB32_IMM;
    o[0x1c] = v2 ? Op::SUB32_REG_Z : Op::SUB32_REG;
    o[0x44] = Op::OR32_IMM, o[0x4c] = Op::OR32_REG;
    o[0x54] = Op::AND32_IMM, o[0x5c] = Op::AND32_REG;
    o[0x64] = Op::LSH32_IMM, o[0x6c] = Op::LSH32_REG;
    o[0x74] = Op::RSH32_IMM, o[0x7c] = Op::RSH32_REG;
    o[0xa4] = Op::XOR32_IMM, o[0xac] = Op::XOR32_REG;
    o[0xb4] = Op::MOV32_IMM;
    o[0xbc] = v2 ? Op::MOV32_REG_S : Op::MOV32_REG;
    o[0xc4] = Op::ARSH32_IMM, o[0xcc] = Op::ARSH32_REG;
    o[0xdc] = Op::BE;
    o[0x07] = Op::ADD64_IMM, o[0x0f] = Op::ADD64_REG;
    o[0x17] = v2 ? Op::SUB64_IMM_REV : Op::SUB64_IMM;
    o[0x1f] = Op::SUB64_REG;
    o[0x47] = Op::OR64_IMM, o[0x4f] = Op::OR64_REG;
    o[0x57] = Op::AND64_IMM, o[0x5f] = Op::AND64_REG;
    o[0x67] = Op::LSH64_IMM, o[0x6f] = Op::LSH64_REG;
    o[0x77] = Op::RSH64_IMM, o[0x7f] = Op::RSH64_REG;
    o[0xa7] = Op::XOR64_IMM, o[0xaf] = Op::XOR64_REG;
    o[0xb7] = Op::MOV64_IMM, o[0xbf] = Op::MOV64_REG;
    o[0xc7] = Op::ARSH64_IMM, o[0xcf] = Op::ARSH64_REG;
    const uint8_t jumps[] = {0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x55, 0x5d, 0x65,
                             0x6d, 0x75, 0x7d, 0xa5, 0xad, 0xb5, 0xbd, 0xc5, 0xcd, 0xd5, 0xdd};
    const Op jump_ops[] = {Op::JA,       Op::JEQ_IMM,  Op::JEQ_REG,  Op::JGT_IMM,  Op::JGT_REG, Op::JGE_IMM,
                           Op::JGE_REG,  Op::JSET_IMM, Op::JSET_REG, Op::JNE_IMM,  Op::JNE_REG, Op::JSGT_IMM,
                           Op::JSGT_REG, Op::JSGE_IMM, Op::JSGE_REG, Op::JLT_IMM,  Op::JLT_REG, Op::JLE_IMM,
                           Op::JLE_REG,  Op::JSLT_IMM, Op::JSLT_REG, Op::JSLE_IMM, Op::JSLE_REG};
    for (int j = 0; j < 23; ++j) o[jumps[j]] = jump_ops[j];
    o[0x85] = v3 ? Op::CALL_REL : Op::CALL_KEY;
    o[0x8d] = Op::CALLX;
    o[0x95] = v3 ? Op::SYSCALL : Op::EXIT;
    if (v3) o[0x9d] = Op::EXIT;

    if (!v2) {
      o[0x24] = Op::MUL32_IMM, o[0x2c] = Op::MUL32_REG;
      o[0x34] = Op::DIV32_IMM, o[0x3c] = Op::DIV32_REG;
      o[0x84] = Op::NEG32;
      o[0x94] = Op::MOD32_IMM, o[0x9c] = Op::MOD32_REG;
      o[0xd4] = Op::LE;
      o[0x27] = Op::MUL64_IMM, o[0x2f] = Op::MUL64_REG;
      o[0x37] = Op::DIV64_IMM, o[0x3f] = Op::DIV64_REG;
      o[0x87] = Op::NEG64;
      o[0x97] = Op::MOD64_IMM, o[0x9f] = Op::MOD64_REG;
      o[0x61] = Op::LD4, o[0x69] = Op::LD2, o[0x71] = Op::LD1, o[0x79] = Op::LD8;
      o[0x62] = Op::ST4_IMM, o[0x6a] = Op::ST2_IMM, o[0x72] = Op::ST1_IMM, o[0x7a] = Op::ST8_IMM;
      o[0x63] = Op::ST4_REG, o[0x6b] = Op::ST2_REG, o[0x73] = Op::ST1_REG, o[0x7b] = Op::ST8_REG;
      o[0x18] = Op::LDDW;
    } else {
      o[0x2c] = Op::LD1, o[0x3c] = Op::LD2, o[0x8c] = Op::LD4, o[0x9c] = Op::LD8;
      o[0x27] = Op::ST1_IMM, o[0x37] = Op::ST2_IMM, o[0x87] = Op::ST4_IMM, o[0x97] = Op::ST8_IMM;
      o[0x2f] = Op::ST1_REG, o[0x3f] = Op::ST2_REG, o[0x8f] = Op::ST4_REG, o[0x9f] = Op::ST8_REG;
      o[0xf7] = Op::HOR64;
      o[0x36] = Op::UHMUL64_IMM, o[0x3e] = Op::UHMUL64_REG;
      o[0x46] = Op::UDIV32_IMM, o[0x4e] = Op::UDIV32_REG;
      o[0x56] = Op::UDIV64_IMM, o[0x5e] = Op::UDIV64_REG;
      o[0x66] = Op::UREM32_IMM, o[0x6e] = Op::UREM32_REG;
      o[0x76] = Op::UREM64_IMM, o[0x7e] = Op::UREM64_REG;
      o[0x86] = Op::LMUL32_IMM, o[0x8e] = Op::LMUL32_REG;
      o[0x96] = Op::LMUL64_IMM, o[0x9e] = Op::LMUL64_REG;
      o[0xb6] = Op::SHMUL64_IMM, o[0xbe] = Op::SHMUL64_REG;
      o[0xc6] = Op::SDIV32_IMM, o[0xce] = Op::SDIV32_REG;
      o[0xd6] = Op::SDIV64_IMM, o[0xde] = Op::SDIV64_REG;
      o[0xe6] = Op::SREM32_IMM, o[0xee] = Op::SREM32_REG;
      o[0xf6] = Op::SREM64_IMM, o[0xfe] = Op::SREM64_REG;
    }
  }
  return t;
}
}  // namespace detail

inline constexpr OpTable OP_TABLE = detail::build_op_table();

inline Op op_for(SbpfVersion version, uint8_t opcode) { return OP_TABLE[static_cast<size_t>(version)][opcode]; }

// Stores are the only instructions that may name r10 as destination.
inline bool is_store(Op op) { return op >= Op::ST1_IMM && op <= Op::ST8_REG; }

}  // namespace pb::vm
