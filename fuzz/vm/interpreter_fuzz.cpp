// Runs arbitrary texts, verified or not, in every version by the reference stepping and by the
// fast loop. Besides crashes and sanitizer reports (a text the verifier would refuse must still
// never reach outside its run), it stops when the two disagree on the outcome, the registers, the
// program counter, the count, the call depth or the memory.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vm/interpreter.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/programs.hpp"
#include "vm/verifier.hpp"

namespace {

using namespace pb::vm;

void add_syscall(Vm& vm, uint64_t r1, uint64_t r2, uint64_t, uint64_t, uint64_t) {
  if (auto c = vm.context.charge(7); !c) {
    vm.result = std::unexpected(c.error());
    return;
  }
  vm.result = r1 + r2;
}

struct End {
  RunResult result = 0;
  std::array<uint64_t, 16> regs{};
  uint64_t pc = 0, count = 0, depth = 0, remaining = 0;
  pb::Bytes memory;
  bool operator==(const End&) const = default;
};

End execute(const Executable& exe, uint64_t budget, bool fast) {
  pb::Bytes input(96, 0x11);
  RunMemory mem = build_memory_map(exe, input);
  SyscallContext ctx;
  ctx.remaining = budget;
  Interpreter it(exe, mem.map, ctx);
  it.set_reg(2, VM_HEAP_START + 16);
  it.set_reg(3, VM_INPUT_START + 8);
  if (fast) {
    it.run();
  } else {
    while (it.step()) {
    }
  }
  End e{it.result(), it.registers(), it.pc(), it.vm().count, it.vm().call_depth, 0, {}};
  it.settle();
  e.remaining = ctx.remaining;
  e.memory.assign(mem.block.get(), mem.block.get() + STACK_SIZE + HEAP_SIZE);
  e.memory.insert(e.memory.end(), input.begin(), input.end());
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto version = static_cast<SbpfVersion>(data[0] % 5);
  const uint64_t budget = 1 + data[1] * 8;
  pb::ByteView text(data + 2, (size - 2) / 8 * 8);
  auto loader = std::make_shared<Loader>();
  (void)loader->syscalls.register_function(16, "add", add_syscall);
  FunctionTable functions;
  const uint64_t n = text.size() / 8;
  if (version >= SbpfVersion::V3 && n == 0) return 0;  // a strict load never yields an empty text
  for (uint64_t pc = 0; pc < n && pc < 8; ++pc) (void)functions.register_hashed(loader->syscalls, "", pc);
  auto exe = pb::vm::testing::executable_from_text(text, version, {}, 0, loader, functions);
  (void)verify_bytecode(*exe);
  if (!(execute(*exe, budget, false) == execute(*exe, budget, true))) {
    std::fprintf(stderr, "fuzz: the fast loop and the stepping disagree\n");
    std::abort();
  }
  return 0;
}

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  using namespace pb::vm::testing;
  for (uint8_t v = 0; v < 5; ++v) {
    const bool strict = v >= 3;
    std::vector<Insn> body = {mov64_imm(1, 10), add64_imm(0, 3),   op(0x7b, 2, 0, 0), op(0x79, 4, 2, 0),
                              add64_imm(1, -1), jne_imm(1, 0, -5), call_imm(16),      op(0x8d, 0, 4, 0, 4)};
    if (strict) body.insert(body.begin(), add64_imm(10, 0));
    body.push_back(strict ? return_insn() : exit_insn());
    pb::Bytes text = encode(body);
    std::vector<uint8_t> seed = {v, 200};
    seed.insert(seed.end(), text.begin(), text.end());
    out->push_back(seed);
  }
}
