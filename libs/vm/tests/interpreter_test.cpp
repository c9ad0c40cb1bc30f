#include "vm/interpreter.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vm/testing/asm.hpp"
#include "vm/testing/programs.hpp"
#include "vm/verifier.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;
using VK = VmError::Kind;
constexpr SbpfVersion V0 = SbpfVersion::V0, V1 = SbpfVersion::V1, V2 = SbpfVersion::V2, V3 = SbpfVersion::V3,
                      V4 = SbpfVersion::V4;

// A system call for the tests: charges 100 units and returns r1 + r2.
void add_syscall(Vm& vm, uint64_t r1, uint64_t r2, uint64_t, uint64_t, uint64_t) {
  if (auto c = vm.context.charge(100); !c) {
    vm.result = std::unexpected(c.error());
    return;
  }
  vm.result = r1 + r2;
}
void failing_syscall(Vm& vm, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  vm.result = std::unexpected(VmError::syscall_text("event sink is unavailable"));
}
constexpr uint32_t kAddKey = 16;
constexpr uint32_t kFailKey = 17;

std::shared_ptr<const Loader> test_loader() {
  auto l = std::make_shared<Loader>();
  (void)l->syscalls.register_function(kAddKey, "add", add_syscall);
  (void)l->syscalls.register_function(kFailKey, "fail", failing_syscall);
  return l;
}

struct Outcome {
  RunResult result = 0;
  std::array<uint64_t, 16> regs{};
  uint64_t pc = 0, count = 0, budget = 0, remaining = 0, depth = 0;
  Bytes memory;
  bool operator==(const Outcome&) const = default;
};

struct Program {
  Bytes text;
  SbpfVersion version = V1;
  uint64_t entry = 0;
  FunctionTable functions;
  Bytes input = Bytes(64, 0);
  std::vector<std::pair<size_t, uint64_t>> regs;  // set before the run
};

Outcome execute(const Program& p, uint64_t budget, bool fast) {
  auto exe = executable_from_text(p.text, p.version, {}, p.entry, test_loader(), p.functions);
  Bytes input = p.input;
  RunMemory mem = build_memory_map(*exe, input);
  SyscallContext ctx;
  ctx.remaining = budget;
  Interpreter it(*exe, mem.map, ctx);
  for (auto [i, v] : p.regs) it.set_reg(i, v);
  if (fast) {
    it.run();
  } else {
    for (int guard = 0; it.step(); ++guard) PB_CHECK(guard < 10'000'000, "test program does not end");
  }
  Outcome o;
  o.result = it.result();
  o.regs = it.registers();
  o.pc = it.pc();
  o.count = it.vm().count;
  o.budget = it.vm().budget;
  o.depth = it.vm().call_depth;
  it.settle();
  o.remaining = ctx.remaining;
  o.memory.assign(mem.block.get(), mem.block.get() + STACK_SIZE + HEAP_SIZE);
  o.memory.insert(o.memory.end(), input.begin(), input.end());
  return o;
}

// Runs by stepping and by the fast loop and requires the same end state of both.
Outcome run_both(const Program& p, uint64_t budget = 1'000'000) {
  Outcome slow = execute(p, budget, false);
  Outcome fast = execute(p, budget, true);
  EXPECT_TRUE(slow == fast) << "stepping and the fast loop disagree";
  return slow;
}

uint64_t value_of(const Program& p, uint64_t budget = 1'000'000) {
  Outcome o = run_both(p, budget);
  EXPECT_TRUE(o.result) << o.result.error().text();
  return o.result.value_or(0xdeadbeef);
}

VK error_of(const Program& p, uint64_t budget = 1'000'000) {
  Outcome o = run_both(p, budget);
  EXPECT_FALSE(o.result) << "returned " << *o.result;
  return o.result ? VK::JitNotCompiled : o.result.error().kind();
}

Program prog(SbpfVersion v, std::vector<Insn> body) {
  if (v >= V3) body.insert(body.begin(), add64_imm(10, 0));
  body.push_back(v >= V3 ? return_insn() : exit_insn());
  Program p;
  p.text = encode(body);
  p.version = v;
  return p;
}

TEST(InterpreterTest, ArithmeticVectorsPerVersion) {
  struct Case {
    SbpfVersion v;
    std::vector<Insn> body;
    uint64_t r0;
  };
  const uint32_t big = 0x7fffffff;
  const std::vector<Case> cases = {
      {V1, {mov64_imm(0, big), op(0x04, 0, 0, 0, 1)}, 0xffffffff80000000},
      {V2, {mov64_imm(0, big), op(0x04, 0, 0, 0, 1)}, 0x0000000080000000},
      {V1, {mov64_imm(0, 10), op(0x14, 0, 0, 0, 3)}, 7},
      {V2, {mov64_imm(0, 10), op(0x14, 0, 0, 0, 3)}, 0x00000000fffffff9},
      {V2, {mov64_imm(0, 10), mov64_imm(1, 3), op(0x1c, 0, 1)}, 7},  // the register form never reverses
      {V1, {mov64_imm(0, 10), op(0x17, 0, 0, 0, 3)}, 7},
      {V2, {mov64_imm(0, 10), op(0x17, 0, 0, 0, 3)}, 0xfffffffffffffff9},
      {V2, {mov64_imm(1, 1), op(0x67, 1, 0, 0, 31), op(0xbc, 0, 1)}, 0xffffffff80000000},
      {V1, {mov64_imm(1, 1), op(0x67, 1, 0, 0, 31), op(0xbc, 0, 1)}, 0x0000000080000000},
      {V1, {mov64_imm(0, 1), mov64_imm(1, 65), op(0x6f, 0, 1)}, 2},
      {V1, {mov64_imm(0, 1), mov64_imm(1, 33), op(0x6c, 0, 1)}, 2},
      {V2, {mov64_imm(0, -1), op(0x56, 0, 0, 0, -1)}, 0x100000001},  // divides by 4294967295
      {V1, {mov64_imm(0, -1), op(0x37, 0, 0, 0, -1)}, 1},            // divides by 2^64 - 1
      {V1, {mov64_imm(0, 5), op(0x37, 0, 0, 0, -1)}, 0},
      {V1, {mov64_imm(0, -8), op(0xc7, 0, 0, 0, 1)}, static_cast<uint64_t>(-4)},
      {V1, {mov64_imm(0, -8), op(0xc4, 0, 0, 0, 1)}, 0xfffffffc},
      {V1, {mov64_imm(0, 3), op(0x84, 0)}, 0xfffffffd},
      {V1, {mov64_imm(0, 3), op(0x87, 0)}, static_cast<uint64_t>(-3)},
      {V1, {mov64_imm(0, 100), mov64_imm(1, 7), op(0x9f, 0, 1)}, 2},
      {V1, {mov64_imm(0, 6), op(0x24, 0, 0, 0, -2)}, static_cast<uint64_t>(-12)},
      {V2, {mov64_imm(0, 5), op(0xf7, 0, 0, 0, 7)}, 0x0000000700000005},
      {V2, {mov64_imm(0, -1), op(0x36, 0, 0, 0, -1)}, 0xfffffffe},    // high half of (2^64-1) * (2^32-1)
      {V2, {mov64_imm(0, -1), mov64_imm(1, -1), op(0xbe, 0, 1)}, 0},  // (-1) * (-1) = 1: high half 0
      {V2, {mov64_imm(0, -2), mov64_imm(1, 3), op(0xbe, 0, 1)}, UINT64_MAX},
      {V2, {mov64_imm(0, -7), op(0xd6, 0, 0, 0, 2)}, static_cast<uint64_t>(-3)},
      {V2, {mov64_imm(0, -7), op(0xf6, 0, 0, 0, 2)}, static_cast<uint64_t>(-1)},
      {V2, {mov64_imm(0, -7), op(0xc6, 0, 0, 0, 2)}, 0xfffffffd},
      {V2, {mov64_imm(0, -7), op(0xe6, 0, 0, 0, 2)}, 0xffffffff},
      {V2, {mov64_imm(0, 0x10000), op(0x86, 0, 0, 0, 0x10000)}, 0},
      {V2, {mov64_imm(0, 7), op(0x66, 0, 0, 0, 4)}, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(value_of(prog(cases[i].v, cases[i].body)), cases[i].r0) << "case " << i;

  // Byte order on 0x1122334455667788.
  auto with_value = [](SbpfVersion v, Insn insn) {
    Program p = prog(v, {insn});
    p.regs = {{0, 0x1122334455667788}};
    return p;
  };
  EXPECT_EQ(value_of(with_value(V1, op(0xdc, 0, 0, 0, 16))), 0x8877u);
  EXPECT_EQ(value_of(with_value(V1, op(0xdc, 0, 0, 0, 32))), 0x88776655u);
  EXPECT_EQ(value_of(with_value(V2, op(0xdc, 0, 0, 0, 64))), 0x8877665544332211u);
  EXPECT_EQ(value_of(with_value(V1, op(0xd4, 0, 0, 0, 32))), 0x55667788u);
  EXPECT_EQ(value_of(with_value(V1, op(0xd4, 0, 0, 0, 16))), 0x7788u);
  EXPECT_EQ(value_of(with_value(V1, op(0xd4, 0, 0, 0, 64))), 0x1122334455667788u);
  EXPECT_EQ(error_of(with_value(V1, op(0xdc, 0, 0, 0, 8))), VK::InvalidInstruction);

  // lddw joins the two immediates and counts once.
  Program l = prog(V1, lddw(0, 0x1122334455667788));
  Outcome o = run_both(l, 2);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(*o.result, 0x1122334455667788u);
  EXPECT_EQ(o.remaining, 0u);
}

TEST(InterpreterTest, DivisionTrapsNeverReachTheHost) {
  const uint64_t min64 = 0x8000000000000000ULL;
  struct Case {
    SbpfVersion v;
    Insn insn;
    uint64_t dst, src;
    VK error;
  };
  const Case cases[] = {
      {V2, op(0xde, 0, 1), min64, UINT64_MAX, VK::DivideOverflow},
      {V2, op(0xfe, 0, 1), min64, UINT64_MAX, VK::DivideOverflow},
      {V2, op(0xd6, 0, 0, 0, -1), min64, 0, VK::DivideOverflow},
      {V2, op(0xf6, 0, 0, 0, -1), min64, 0, VK::DivideOverflow},
      {V2, op(0xce, 0, 1), 0x80000000, 0xffffffff, VK::DivideOverflow},
      {V2, op(0xee, 0, 1), 0x80000000, 0xffffffff, VK::DivideOverflow},
      {V2, op(0xc6, 0, 0, 0, -1), 0x80000000, 0, VK::DivideOverflow},
      {V2, op(0xe6, 0, 0, 0, -1), 0x80000000, 0, VK::DivideOverflow},
      {V2, op(0x5e, 0, 1), 5, 0, VK::DivideByZero},
      {V2, op(0x4e, 0, 1), 5, 0x100000000, VK::DivideByZero},  // the low 32 bits are the divisor
      {V2, op(0xde, 0, 1), 5, 0, VK::DivideByZero},
      {V1, op(0x3f, 0, 1), 5, 0, VK::DivideByZero},
      {V1, op(0x9c, 0, 1), 5, 0x100000000, VK::DivideByZero},
      // Immediate zero divisors are refused by the verifier; unverified they still end cleanly.
      {V1, op(0x37, 0, 0, 0, 0), 5, 0, VK::DivideByZero},
      {V2, op(0xd6, 0, 0, 0, 0), 5, 0, VK::DivideByZero},
  };
  for (const Case& c : cases) {
    Program p = prog(c.v, {c.insn});
    p.regs = {{0, c.dst}, {1, c.src}};
    EXPECT_EQ(error_of(p), c.error) << int(c.insn.opcode);
  }
  // Over-wide shifts are masked, never undefined.
  Program s = prog(V1, {op(0x67, 0, 0, 0, 200)});
  s.regs = {{0, 1}};
  EXPECT_EQ(value_of(s), uint64_t{1} << (200 % 64));
}

TEST(InterpreterTest, MeteringBudgetOfExactlyN) {
  // A straight line of n instructions ending in exit needs a budget of n.
  Program p = prog(V1, {mov64_imm(0, 1), add64_imm(0, 2), add64_imm(0, 3), mov64_imm(1, 9)});
  const uint64_t n = 5;
  Outcome ok = run_both(p, n);
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(*ok.result, 6u);
  EXPECT_EQ(ok.remaining, 0u);
  Outcome short_by_one = run_both(p, n - 1);
  ASSERT_FALSE(short_by_one.result);
  EXPECT_EQ(short_by_one.result.error().kind(), VK::ExceededMaxInstructions);
  EXPECT_EQ(short_by_one.pc, n - 1);  // stopped before the last instruction
  EXPECT_EQ(short_by_one.regs[1], 9u);
  // The budget check comes before the overrun check.
  Program overrun = prog(V1, {ja(1)});
  EXPECT_EQ(error_of(overrun, 1), VK::ExceededMaxInstructions);
  EXPECT_EQ(error_of(overrun, 2), VK::ExecutionOverrun);
  Outcome none = run_both(prog(V1, {}), 0);
  EXPECT_EQ(none.result.error().kind(), VK::ExceededMaxInstructions);
}

TEST(InterpreterTest, SystemCallsShareTheBudget) {
  // Two instructions, the call (cost 100), then exit.
  Program p = prog(V1, {mov64_imm(1, 2), mov64_imm(2, 3), call_imm(kAddKey)});
  Outcome o = run_both(p, 1000);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(*o.result, 5u);
  EXPECT_EQ(o.remaining, 1000u - 3 - 100 - 1);

  // After the call the budget equals the context's units.
  auto exe = executable_from_text(p.text, V1, {}, 0, test_loader());
  RunMemory mem = build_memory_map(*exe, {});
  SyscallContext ctx;
  ctx.remaining = 1000;
  Interpreter it(*exe, mem.map, ctx);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(it.step());
  EXPECT_EQ(ctx.remaining, 1000u - 3 - 100);
  EXPECT_EQ(it.vm().budget, ctx.remaining);
  EXPECT_EQ(it.vm().count, 0u);

  // A call whose cost exceeds the units ends the run with the wrapped limit error.
  Outcome poor = run_both(p, 50);
  ASSERT_FALSE(poor.result);
  EXPECT_TRUE(poor.result.error().is_instruction_limit());
  EXPECT_EQ(poor.remaining, 0u);
  // A failing system call ends the run with its error.
  EXPECT_EQ(error_of(prog(V1, {call_imm(kFailKey)})), VK::SyscallError);
  // V3 reaches system calls through the syscall instruction.
  Program s = prog(V3, {mov64_imm(1, 4), mov64_imm(2, 5), syscall_insn(kAddKey), mov64_reg(0, 0)});
  EXPECT_EQ(value_of(s), 9u);
  // An unknown key in V0 to V2 is an unsupported instruction.
  EXPECT_EQ(error_of(prog(V1, {call_imm(12345)})), VK::UnsupportedInstruction);
}

// f(r1): calls itself while r1 is not 0. Main calls f once, so depth reaches r1 + 1.
Program recursion(SbpfVersion v, int32_t n) {
  Program p;
  p.version = v;
  if (v >= V3) {
    p.text = encode({add64_imm(10, 0), mov64_imm(1, n), op(0x85, 0, 0, 0, 1), return_insn(), add64_imm(10, 0),
                     jne_imm(1, 0, 1), return_insn(), add64_imm(1, -1), op(0x85, 0, 0, 0, -5), return_insn()});
    return p;
  }
  FunctionTable f;
  const uint32_t key = *f.register_hashed(test_loader()->syscalls, "", 3);
  p.text = encode({mov64_imm(1, n), call_imm(static_cast<int32_t>(key)), exit_insn(), op(0x15, 1, 0, 2, 0),
                   add64_imm(1, -1), call_imm(static_cast<int32_t>(key)), exit_insn()});
  p.functions = f;
  return p;
}

TEST(InterpreterTest, CallDepth) {
  for (SbpfVersion v : {V0, V1, V2, V3}) {
    Outcome ok = run_both(recursion(v, 62));
    EXPECT_TRUE(ok.result) << int(v) << " " << ok.result.error().text();
    Outcome deep = run_both(recursion(v, 63));
    ASSERT_FALSE(deep.result) << int(v);
    EXPECT_EQ(deep.result.error().kind(), VK::CallDepthExceeded);
    EXPECT_EQ(deep.depth, 64u);  // the frame is pushed before the limit is checked
  }
}

TEST(InterpreterTest, StackPointerRules) {
  FunctionTable f;
  const uint32_t key = *f.register_hashed(test_loader()->syscalls, "", 3);
  auto program = [&](SbpfVersion v, std::vector<Insn> callee) {
    std::vector<Insn> body = {call_imm(static_cast<int32_t>(key)), mov64_reg(6, 10), exit_insn()};
    body.insert(body.end(), callee.begin(), callee.end());
    Program p;
    p.text = encode(body);
    p.version = v;
    p.functions = f;
    return p;
  };
  // V0 moves r10 by 8192 at a call and restores it at the return.
  Outcome v0 = run_both(program(V0, {mov64_reg(0, 10), exit_insn()}));
  ASSERT_TRUE(v0.result);
  EXPECT_EQ(*v0.result, 0x200003000u);
  EXPECT_EQ(v0.regs[6], 0x200001000u);
  Outcome v1 = run_both(program(V1, {mov64_reg(0, 10), exit_insn()}));
  EXPECT_EQ(*v1.result, 0x200001000u);
  // A V0 callee's frame lies above the stack.
  Outcome bad = run_both(program(V0, {op(0x7b, 10, 1, -8), exit_insn()}));
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().text(), "Access violation in stack frame 2 at address 0x200002ff8 of size 8");
  // V1 programs move r10 themselves within the one frame.
  Program own = prog(V1, {add64_imm(10, -64), op(0x7a, 10, 0, 0, 77), op(0x79, 0, 10, 0)});
  EXPECT_EQ(value_of(own), 77u);
  // Memory traffic goes through the map: the input is at r1.
  Program in = prog(V2, {op(0x27, 1, 0, 3, 0x5a), op(0x2c, 0, 1, 3)});
  Outcome io = run_both(in);
  EXPECT_EQ(*io.result, 0x5au);
  EXPECT_EQ(io.memory[STACK_SIZE + HEAP_SIZE + 3], 0x5a);
  EXPECT_EQ(error_of(prog(V1, {op(0x62, 1, 0, 64, 1)})), VK::AccessViolation);
}

TEST(InterpreterTest, CallTargetsAndReturns) {
  // A call as the last instruction: the callee's exit returns outside the text.
  FunctionTable f;
  const uint32_t key = *f.register_hashed(test_loader()->syscalls, "", 0);
  Program last;
  last.text = encode({exit_insn(), call_imm(static_cast<int32_t>(key))});
  last.version = V1;
  last.functions = f;
  last.entry = 1;
  EXPECT_EQ(error_of(last), VK::CallOutsideTextSegment);

  // V3 relative call out of the text, and callx rules.
  EXPECT_EQ(error_of(prog(V3, {op(0x85, 0, 0, 0, 50)})), VK::CallOutsideTextSegment);
  Program cx = prog(V3, {op(0x8d, 0, 2)});
  cx.regs = {{2, 8 * 2}};  // the return instruction, not a function start
  EXPECT_EQ(error_of(cx), VK::UnsupportedInstruction);
  cx.regs = {{2, 8 * 1000}};  // outside: checked before the target is read
  EXPECT_EQ(error_of(cx), VK::CallOutsideTextSegment);
  cx.regs = {{2, UINT64_MAX}};
  EXPECT_EQ(error_of(cx), VK::CallOutsideTextSegment);
  // V1 callx: register number in imm, target relative to the text's address, rounded down.
  Program cx1;
  cx1.text = encode({op(0x8d, 0, 0, 0, 2), exit_insn(), mov64_imm(0, 42), exit_insn()});
  cx1.version = V1;
  cx1.regs = {{2, 0x100000000 + 8 * 2 + 5}};
  EXPECT_EQ(value_of(cx1), 42u);
}

TEST(InterpreterTest, OpcodeSweepAgreesWithTheVerifier) {
  // The accepted opcodes of each version, written out from the instruction tables.
  const std::vector<uint8_t> common = {
      0x04, 0x0c, 0x0f, 0x14, 0x17, 0x1c, 0x1f, 0x44, 0x47, 0x4c, 0x4f, 0x54, 0x57, 0x5c, 0x5f, 0x6c, 0x6f, 0x7c, 0x7f,
      0xa4, 0xa7, 0xac, 0xaf, 0xb4, 0xb7, 0xbc, 0xbf, 0xcc, 0xcf, 0x2c, 0x3c, 0x9c, 0x64, 0x74, 0xc4, 0x67, 0x77, 0xc7,
      0x07, 0xdc, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x55, 0x5d, 0x65, 0x6d, 0x75, 0x7d, 0xa5, 0xad,
      0xb5, 0xbd, 0xc5, 0xcd, 0xd5, 0xdd, 0x8d, 0x85, 0x95, 0x27, 0x2f, 0x3f, 0x87, 0x9f, 0x37, 0x97};
  const std::vector<uint8_t> v01 = {0x18, 0x24, 0x84, 0x34, 0x94, 0xd4, 0x61, 0x69, 0x71,
                                    0x79, 0x62, 0x63, 0x6a, 0x6b, 0x72, 0x73, 0x7a, 0x7b};
  const std::vector<uint8_t> v2 = {0x8f, 0x36, 0x3e, 0x4e, 0x5e, 0x6e, 0x7e, 0x86, 0x8c, 0x8e, 0x96, 0x9e, 0xb6, 0xbe,
                                   0xce, 0xde, 0xee, 0xf7, 0xfe, 0x46, 0x56, 0x66, 0x76, 0xc6, 0xd6, 0xe6, 0xf6};
  for (SbpfVersion v : {V0, V1, V2, V3, V4}) {
    std::set<uint8_t> accepted(common.begin(), common.end());
    if (v < V2) accepted.insert(v01.begin(), v01.end());
    if (v >= V2) accepted.insert(v2.begin(), v2.end());
    if (v >= V3) accepted.insert(0x9d);
    auto loader = test_loader();
    for (int opcode = 0; opcode < 256; ++opcode) {
      const Insn insn = op(static_cast<uint8_t>(opcode), 1, 2, 0, 16);
      const bool v3 = v >= V3;
      Bytes text = v3 ? encode({add64_imm(10, 0), insn, op(0), return_insn()}) : encode({insn, op(0), exit_insn()});
      const uint64_t at = v3 ? 1 : 0;
      auto verdict = verify_text(text, v, loader->syscalls);
      const bool verifier_knows =
          verdict || verdict.error().kind != VerifierError::Kind::UnknownOpCode || verdict.error().index != at;

      auto exe = executable_from_text(text, v, {}, at, loader);
      RunMemory mem = build_memory_map(*exe, {});
      SyscallContext ctx;
      ctx.remaining = 100;
      Interpreter it(*exe, mem.map, ctx);
      it.set_reg(1, VM_HEAP_START);
      it.set_reg(2, VM_HEAP_START);
      const bool went_on = it.step();
      const bool interpreter_knows =
          went_on || it.result().has_value() || it.result().error().kind() != VK::UnsupportedInstruction;

      const bool expected = accepted.count(static_cast<uint8_t>(opcode)) > 0;
      EXPECT_EQ(verifier_knows, expected) << "verifier, version " << int(v) << ", opcode " << opcode;
      EXPECT_EQ(interpreter_knows, expected) << "interpreter, version " << int(v) << ", opcode " << opcode;
    }
  }
}

// A pseudo-random program mixing arithmetic, memory, jumps and calls: the fast loop must match
// the reference stepping in every outcome, including errors and the budget running out.
TEST(InterpreterTest, FastLoopMatchesSteppingOnMixedPrograms) {
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  for (SbpfVersion v : {V0, V1, V2, V3}) {
    for (int round = 0; round < 150; ++round) {
      std::vector<Insn> body;
      const int len = 6 + static_cast<int>(next() % 20);
      for (int i = 0; i < len; ++i) {
        const uint8_t opcode = static_cast<uint8_t>(next());
        const auto dst = static_cast<uint8_t>(next() % 10), src = static_cast<uint8_t>(next() % 10);
        const auto off = static_cast<int16_t>(static_cast<int>(next() % 7) - 3);
        const auto imm = static_cast<int32_t>(next() % 3 == 0 ? next() : next() % 70);
        body.push_back(op(opcode, dst, src, off, imm));
      }
      Program p = prog(v, body);
      p.regs = {{2, VM_HEAP_START + 8}, {3, VM_STACK_START + 64}, {4, 0x8000000000000000ULL}, {5, UINT64_MAX}};
      for (uint64_t budget : {3u, 40u, 1000u}) run_both(p, budget);
    }
  }
}

}  // namespace
}  // namespace pb::vm
