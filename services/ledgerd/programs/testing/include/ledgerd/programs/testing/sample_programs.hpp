#pragma once
// Small deployable programs for tests and benchmarks, built as real ELF files (the strict layout,
// instruction set version 3, system calls by their static keys), so that they go through the same
// loading and verification as any submitted program.
//
// The input a program finds at r1: the account count (u64), then for the first account a record
// whose key lies at offset 16 and whose data starts at offset 96.

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "vm/executable.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace pb::testing::programs {

using vm::testing::Insn;
using vm::testing::op;

inline Insn mov(uint8_t dst, int32_t imm) { return vm::testing::mov64_imm(dst, imm); }
inline Insn mov_reg(uint8_t dst, uint8_t src) { return vm::testing::mov64_reg(dst, src); }
inline Insn add(uint8_t dst, int32_t imm) { return vm::testing::add64_imm(dst, imm); }
inline Insn ret() { return vm::testing::return_insn(); }
inline Insn syscall(const char* name) { return vm::testing::syscall_insn(vm::murmur3_32(std::string_view(name))); }
inline Insn load8(uint8_t dst, uint8_t src, int16_t off) { return op(0x9c, dst, src, off); }
inline Insn store8_imm(uint8_t dst, int16_t off, int32_t imm) { return op(0x97, dst, 0, off, imm); }
inline Insn store1_imm(uint8_t dst, int16_t off, int32_t imm) { return op(0x27, dst, 0, off, imm); }

inline Bytes elf_of(const std::vector<Insn>& text) {
  vm::testing::StrictProgram p;
  p.text = vm::testing::encode(text);
  return vm::testing::build_strict(p).elf.bytes;
}

// Every program's first instruction moves the frame (add r10, 0), as the strict layout requires.

// Returns r0 at once (3 instructions).
inline Bytes return_program(int32_t r0) { return elf_of({add(10, 0), mov(0, r0), ret()}); }

// Sets the first data byte of the first input account to 0x77 and returns r0 (4 instructions).
inline Bytes write_program(int32_t r0) { return elf_of({add(10, 0), store1_imm(1, 96, 0x77), mov(0, r0), ret()}); }

// The account CREATED_KEY makes: four times the bytes 11 11 11 11 00 00 00 00.
inline Key32 created_key() {
  Key32 k{};
  for (size_t w = 0; w < 4; ++w)
    for (size_t i = 0; i < 4; ++i) k[8 * w + i] = 0x11;
  return k;
}

// With no input accounts: creates created_key() with the data "abcd", writable, and returns the
// system call's answer (0, or 7 when the account exists). With accounts: sets the first data byte
// of the first one to 0x77 and returns 0.
inline Bytes account_program() {
  return elf_of({
      add(10, 0),                              // 0: a function starts by moving the frame
      load8(2, 1, 0),                          // 1: r2 = the account count
      op(0x55, 2, 0, 13, 0),                   // 2: jne r2, 0, +13 (to 16)
      store8_imm(10, -32, 0x11111111),         // 3..6: the key on the stack
      store8_imm(10, -24, 0x11111111),         //
      store8_imm(10, -16, 0x11111111),         //
      store8_imm(10, -8, 0x11111111),          //
      store8_imm(10, -40, 0x64636261),         // 7: "abcd" and four zero bytes
      mov_reg(1, 10),                          // 8: r1 = the key
      add(1, -32),                             // 9
      mov_reg(2, 10),                          // 10: r2 = the data
      add(2, -40),                             // 11
      mov(3, 4),                               // 12: length 4
      mov(4, 1),                               // 13: writable
      syscall("zolt_syscall_create_account"),  // 14
      ret(),                                   // 15
      store1_imm(1, 96, 0x77),                 // 16
      mov(0, 0),                               // 17
      ret(),                                   // 18
  });
}

// Adds 1 to the first data byte of the first input account (which must be writable) and returns
// 0: every run changes the account (6 instructions).
inline Bytes counter_program() {
  return elf_of({add(10, 0), op(0x2c, 2, 1, 96), add(2, 1), op(0x2f, 1, 2, 96), mov(0, 0), ret()});
}

// Returns 0 after jumping over `padding` (at most 32,767) instructions that never run: a larger
// image to load (4 instructions run).
inline Bytes padded_program(int16_t padding) {
  std::vector<Insn> text{add(10, 0), vm::testing::ja(padding)};
  text.resize(text.size() + static_cast<size_t>(padding), mov(0, 0));
  text.push_back(mov(0, 0));
  text.push_back(ret());
  return elf_of(text);
}

// Counts r2 down from `iterations` (at most 2^31 - 1) and returns 0: 4 + 2 × iterations instructions.
inline Bytes loop_program(int32_t iterations) {
  return elf_of({add(10, 0), mov(2, iterations), add(2, -1), op(0x55, 2, 0, -2, 0), mov(0, 0), ret()});
}

}  // namespace pb::testing::programs
