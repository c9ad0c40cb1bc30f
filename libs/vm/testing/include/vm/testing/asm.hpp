#pragma once
// An instruction encoder for tests and benchmarks: 8-byte little-endian instructions (opcode,
// dst in the low and src in the high nibble, 16-bit offset, 32-bit immediate).

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/bytes.hpp"

namespace pb::vm::testing {

struct Insn {
  uint8_t opcode = 0;
  uint8_t dst = 0;
  uint8_t src = 0;
  int16_t off = 0;
  int32_t imm = 0;
};

void append(Bytes& out, const Insn& insn);
Bytes encode(std::initializer_list<Insn> insns);
Bytes encode(const std::vector<Insn>& insns);

inline Insn op(uint8_t opcode, uint8_t dst = 0, uint8_t src = 0, int16_t off = 0, int32_t imm = 0) {
  return Insn{opcode, dst, src, off, imm};
}

// A few named forms that tests use often; anything else through op().
inline Insn mov64_imm(uint8_t dst, int32_t imm) { return op(0xb7, dst, 0, 0, imm); }
inline Insn mov64_reg(uint8_t dst, uint8_t src) { return op(0xbf, dst, src); }
inline Insn add64_imm(uint8_t dst, int32_t imm) { return op(0x07, dst, 0, 0, imm); }
inline Insn add64_reg(uint8_t dst, uint8_t src) { return op(0x0f, dst, src); }
inline Insn ja(int16_t off) { return op(0x05, 0, 0, off); }
inline Insn jne_imm(uint8_t dst, int32_t imm, int16_t off) { return op(0x55, dst, 0, off, imm); }
inline Insn call_imm(int32_t imm) { return op(0x85, 0, 0, 0, imm); }
inline Insn exit_insn() { return op(0x95); }                                                     // exit below V3
inline Insn return_insn() { return op(0x9d); }                                                   // return from V3
inline Insn syscall_insn(uint32_t key) { return op(0x95, 0, 0, 0, static_cast<int32_t>(key)); }  // from V3

// lddw dst, value: two slots, the second with opcode 0 (below V2).
inline std::vector<Insn> lddw(uint8_t dst, uint64_t value) {
  return {op(0x18, dst, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(value))),
          op(0x00, 0, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(value >> 32)))};
}

// Builds a text from instructions and groups of instructions.
class TextBuilder {
 public:
  TextBuilder& add(const Insn& i) {
    insns_.push_back(i);
    return *this;
  }
  TextBuilder& add(const std::vector<Insn>& is) {
    insns_.insert(insns_.end(), is.begin(), is.end());
    return *this;
  }
  size_t size() const { return insns_.size(); }
  Bytes bytes() const { return encode(insns_); }

 private:
  std::vector<Insn> insns_;
};

}  // namespace pb::vm::testing
