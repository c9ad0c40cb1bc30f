#include "vm/testing/asm.hpp"

namespace pb::vm::testing {

void append(Bytes& out, const Insn& i) {
  out.push_back(i.opcode);
  out.push_back(static_cast<uint8_t>((i.dst & 0x0f) | (i.src << 4)));
  const auto off = static_cast<uint16_t>(i.off);
  out.push_back(static_cast<uint8_t>(off));
  out.push_back(static_cast<uint8_t>(off >> 8));
  const auto imm = static_cast<uint32_t>(i.imm);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(imm >> (8 * k)));
}

Bytes encode(std::initializer_list<Insn> insns) {
  Bytes out;
  for (const Insn& i : insns) append(out, i);
  return out;
}

Bytes encode(const std::vector<Insn>& insns) {
  Bytes out;
  for (const Insn& i : insns) append(out, i);
  return out;
}

}  // namespace pb::vm::testing
