#include "vm/interpreter.hpp"

#include <climits>

#include "vm/opcodes.hpp"

namespace pb::vm {

namespace {

inline uint64_t sext32(uint32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }
inline uint64_t zext32(uint32_t v) { return v; }
inline uint64_t uhmul64(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline uint64_t shmul64(uint64_t a, uint64_t b) {
  const __int128 p = static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(p) >> 64);
}

}  // namespace

Interpreter::Interpreter(const Executable& executable, const MemoryMap& memory, SyscallContext& context)
    : exe_(executable),
      vm_(context, memory, executable.shared_loader()),
      text_(executable.text().data()),
      text_len_(executable.text().size()),
      insn_count_(executable.text().size() / 8),
      text_vm_addr_(executable.text_vm_addr()),
      version_(executable.sbpf_version()),
      max_depth_(executable.config().max_call_depth),
      frame_step_(dynamic_stack_frames(executable.sbpf_version())
                      ? 0
                      : executable.config().stack_frame_size << (executable.config().stack_frame_gaps ? 1 : 0)) {
  vm_.budget = context.remaining;
  regs_[1] = VM_INPUT_START;
  // The top of the stack: one fixed frame in V0, the whole stack the program moves r10 in later.
  regs_[10] = VM_STACK_START + (dynamic_stack_frames(version_) ? STACK_SIZE : executable.config().stack_frame_size);
  pc_ = executable.entry_pc();
}

bool Interpreter::invoke_syscall(SyscallHandler handler, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4,
                                 uint64_t r5) {
  // The instructions since the last synchronisation, the calling one included, are paid first;
  // afterwards the cached budget follows the context again.
  vm_.context.charge_instructions(vm_.count);
  vm_.result = 0;
  handler(vm_, r1, r2, r3, r4, r5);
  vm_.budget = vm_.context.remaining;
  vm_.count = 0;
  return vm_.result.has_value();
}

void Interpreter::settle() {
  vm_.context.charge_instructions(vm_.count);
  vm_.count = 0;
}

// The names the shared operations expect, bound to this run's state.
#define PB_VM_RUN_BINDINGS              \
  const MemoryMap& memory = vm_.memory; \
  (void)memory;                         \
  PB_VM_RUN_BINDINGS_EXCEPT_MEMORY

#define PB_VM_RUN_BINDINGS_EXCEPT_MEMORY                  \
  const SyscallRegistry& syscalls = vm_.loader->syscalls; \
  const FunctionTable& functions = exe_.functions();      \
  CallFrame* const frames = vm_.frames.data();            \
  const uint8_t* const text = text_;                      \
  const uint64_t insn_count = insn_count_;                \
  const uint64_t text_vm_addr = text_vm_addr_;            \
  const SbpfVersion version = version_;                   \
  const uint64_t max_depth = max_depth_;                  \
  const uint64_t frame_step = frame_step_;                \
  (void)syscalls, (void)functions, (void)frames, (void)text_vm_addr, (void)version;

bool Interpreter::step() {
  PB_VM_RUN_BINDINGS
  uint64_t* const r = regs_.data();
  uint64_t& count = vm_.count;
  uint64_t& budget = vm_.budget;
  const uint64_t pc = pc_;

  if (count >= budget) {
    fail(VmError::of(VmError::Kind::ExceededMaxInstructions));
    return false;
  }
  ++count;
  // Whole instructions only: a pc past the last one, however large, is an overrun.
  if (pc >= insn_count) {
    fail(VmError::of(VmError::Kind::ExecutionOverrun));
    return false;
  }
  const Instruction insn = fetch_instruction(ByteView(text, insn_count * 8), pc);
  const uint8_t dst = insn.dst, src = insn.src;
  const int16_t off = insn.off;
  const int32_t imm = insn.imm;
  uint64_t next_pc = pc + 1;

#define OP(name) case Op::name:
#define NEXT goto step_next
#define END_ERROR(e) \
  {                  \
    fail(e);         \
    return false;    \
  }
#define END return false
#define SYNC_OUT
#define SYNC_IN
  switch (op_for(version, insn.opcode)) {
#include "interpreter_ops.inc"
    case Op::COUNT: break;
  }
#undef OP
#undef NEXT
#undef END_ERROR
#undef END
#undef SYNC_OUT
#undef SYNC_IN
  fail(VmError::of(VmError::Kind::UnsupportedInstruction));
  return false;

step_next:
  pc_ = next_pc;
  (void)budget;
  return true;
}

void Interpreter::run() {
  PB_VM_RUN_BINDINGS_EXCEPT_MEMORY
  // A private copy of the map (it never changes during a run): stores through guest pointers
  // could otherwise alias the shared one and force a reload of its regions after every store.
  const MemoryMap memory = vm_.memory;
  // The loop's state lives in locals; the registers in a local array whose address never leaves
  // this function, so stores through guest memory cannot alias them.
  uint64_t r[16];
  std::memcpy(r, regs_.data(), sizeof r);
  uint64_t count = vm_.count;
  uint64_t budget = vm_.budget;
  uint64_t pc = pc_;
  uint64_t next_pc = pc;
  uint8_t dst = 0, src = 0;
  int16_t off = 0;
  int32_t imm = 0;

  static void* const labels[] = {
#define PB_VM_OP_LABEL(name) &&L_##name,
      PB_VM_OPS(PB_VM_OP_LABEL)
#undef PB_VM_OP_LABEL
  };
  static_assert(sizeof labels / sizeof labels[0] == static_cast<size_t>(Op::COUNT));
  void* dispatch[256];
  const auto& row = OP_TABLE[static_cast<size_t>(version)];
  for (int i = 0; i < 256; ++i) dispatch[i] = labels[static_cast<size_t>(row[i])];

    // One budget compare, one bounds compare, decode in place, one indirect jump.
#define DISPATCH()                                               \
  do {                                                           \
    if (__builtin_expect(count >= budget, 0)) {                  \
      fail(VmError::of(VmError::Kind::ExceededMaxInstructions)); \
      goto done;                                                 \
    }                                                            \
    ++count;                                                     \
    if (__builtin_expect(pc >= insn_count, 0)) {                 \
      fail(VmError::of(VmError::Kind::ExecutionOverrun));        \
      goto done;                                                 \
    }                                                            \
    uint64_t w_;                                                 \
    std::memcpy(&w_, text + pc * 8, 8);                          \
    dst = static_cast<uint8_t>((w_ >> 8) & 0xf);                 \
    src = static_cast<uint8_t>((w_ >> 12) & 0xf);                \
    off = static_cast<int16_t>(w_ >> 16);                        \
    imm = static_cast<int32_t>(w_ >> 32);                        \
    next_pc = pc + 1;                                            \
    goto* dispatch[static_cast<uint8_t>(w_)];                    \
  } while (0)

#define OP(name) L_##name:
#define NEXT      \
  do {            \
    pc = next_pc; \
    DISPATCH();   \
  } while (0)
#define END_ERROR(e) \
  {                  \
    fail(e);         \
    goto done;       \
  }
#define END goto done
#define SYNC_OUT vm_.count = count
#define SYNC_IN count = vm_.count, budget = vm_.budget

  DISPATCH();
#include "interpreter_ops.inc"

#undef OP
#undef NEXT
#undef END_ERROR
#undef END
#undef SYNC_OUT
#undef SYNC_IN
#undef DISPATCH

done:
  std::memcpy(regs_.data(), r, sizeof r);
  vm_.count = count;
  vm_.budget = budget;
  pc_ = pc;
}

#undef PB_VM_RUN_BINDINGS
#undef PB_VM_RUN_BINDINGS_EXCEPT_MEMORY

}  // namespace pb::vm
