#pragma once
// The metered interpreter. One run: created over an Executable, its memory map and its system-call
// context, stepped until it ends with r0 or a VmError, settled, dropped. Every instruction costs
// one unit of the run's budget; every memory access goes through the memory map.
//
// step() is the reference: one instruction per call, exactly as specified. run() is the fast loop
// (threaded dispatch, state in locals) used by the runner; it executes the same operations from
// the same source and must leave the run in the same state as stepping until step() returns false.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <vector>

#include "vm/errors.hpp"
#include "vm/executable.hpp"
#include "vm/memory_map.hpp"
#include "vm/syscall_context.hpp"

namespace pb::vm {

static_assert(std::endian::native == std::endian::little, "instructions are decoded in place as little-endian");

struct Instruction {
  uint8_t opcode = 0;
  uint8_t dst = 0;
  uint8_t src = 0;
  int16_t off = 0;
  int32_t imm = 0;
};

// The instruction at an index; the caller has checked that it lies wholly inside the text.
inline Instruction fetch_instruction(ByteView text, uint64_t index) {
  uint64_t w;
  std::memcpy(&w, text.data() + index * 8, 8);
  return Instruction{static_cast<uint8_t>(w), static_cast<uint8_t>((w >> 8) & 0xf),
                     static_cast<uint8_t>((w >> 12) & 0xf), static_cast<int16_t>(w >> 16),
                     static_cast<int32_t>(w >> 32)};
}

// The 64-bit immediate of the lddw at index: its own imm low, the next instruction's imm high.
inline uint64_t combine_lddw_imm(ByteView text, uint64_t index) {
  const Instruction lo = fetch_instruction(text, index), hi = fetch_instruction(text, index + 1);
  return uint64_t(static_cast<uint32_t>(lo.imm)) | uint64_t(static_cast<uint32_t>(hi.imm)) << 32;
}

struct CallFrame {
  std::array<uint64_t, 4> saved{};  // r6 to r9
  uint64_t frame_pointer = 0;
  uint64_t return_pc = 0;
};

// The outcome of a run: r0 at an exit at depth 0, or the error that ended it. Starts as 0.
using RunResult = std::expected<uint64_t, VmError>;

// The state of one run besides the registers; what a system call reaches.
struct Vm {
  Vm(SyscallContext& ctx, const MemoryMap& map, std::shared_ptr<const Loader> l)
      : context(ctx), memory(map), loader(std::move(l)), frames(loader->config.max_call_depth) {}

  uint64_t call_depth = 0;
  SyscallContext& context;
  // The units the run may execute as of the last synchronisation with the context, and the
  // instructions executed since.
  uint64_t budget = 0;
  uint64_t count = 0;
  RunResult result = 0;
  const MemoryMap& memory;
  std::shared_ptr<const Loader> loader;
  std::vector<CallFrame> frames;  // max_call_depth entries
};

class Interpreter {
 public:
  // r1 = the input address, r10 = the top of the stack, pc = the entry; budget = the context's
  // remaining units. The Executable, the map and the context must outlive the interpreter.
  Interpreter(const Executable& executable, const MemoryMap& memory, SyscallContext& context);

  // One instruction: true when the run goes on, false when it has ended (outcome in result()).
  bool step();
  // Runs until the end; the same outcome, registers, memory, depth and count as calling step()
  // until it returns false.
  void run();
  // Takes the instructions counted since the last synchronisation off the context's remaining
  // units (not below 0). Call once after the run.
  void settle();

  const RunResult& result() const { return vm_.result; }
  Vm& vm() { return vm_; }
  const Vm& vm() const { return vm_; }
  uint64_t reg(size_t i) const { return regs_[i]; }
  void set_reg(size_t i, uint64_t v) { regs_[i] = v; }
  uint64_t pc() const { return pc_; }
  const std::array<uint64_t, 16>& registers() const { return regs_; }

 private:
  bool invoke_syscall(SyscallHandler handler, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
  void fail(VmError e) { vm_.result = std::unexpected(std::move(e)); }
  VmError access_error(AccessKind kind, uint64_t address, uint64_t length) const {
    return vm_.memory.access_error(kind, address, length);
  }

  const Executable& exe_;
  Vm vm_;
  const uint8_t* text_;
  uint64_t text_len_;
  uint64_t insn_count_;  // whole instructions in the text
  uint64_t text_vm_addr_;
  SbpfVersion version_;
  uint64_t max_depth_;
  uint64_t frame_step_;  // V0: the fixed frame-pointer move at calls
  // r0 to r10; r11 to r15 are never named by a verified program and only keep a stray register
  // number inside the array.
  std::array<uint64_t, 16> regs_{};
  uint64_t pc_ = 0;
};

}  // namespace pb::vm
