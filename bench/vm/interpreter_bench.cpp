// Instructions per second of the interpreter on three loops (arithmetic, memory, calls), by the
// fast loop and by the reference stepping, and the same loops compiled natively, so each figure
// can be read as a ratio. The "time_per_insn" counter is the time of one executed guest instruction
// (n = nanoseconds).

#include <benchmark/benchmark.h>

#include "vm/interpreter.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/programs.hpp"

namespace {

using namespace pb::vm;
using namespace pb::vm::testing;

constexpr int32_t kIterations = 1'000'000;

// r1 counts down; r0 accumulates a mix of add, xor, multiply and shift.
pb::Bytes arithmetic_loop() {
  return encode({mov64_imm(1, kIterations), mov64_imm(0, 1), add64_reg(0, 1),  // loop:
                 op(0xa7, 0, 0, 0, 0x5a5a),                                    // xor64 r0, imm
                 op(0x27, 0, 0, 0, 3),                                         // mul64 r0, 3
                 op(0x77, 0, 0, 0, 1),                                         // rsh64 r0, 1
                 add64_imm(1, -1), jne_imm(1, 0, -6), exit_insn()});
}

// Loads and stores on the heap every iteration.
pb::Bytes memory_loop() {
  std::vector<Insn> body = lddw(2, VM_HEAP_START);
  for (const Insn& i :
       std::vector<Insn>{mov64_imm(1, kIterations), mov64_imm(0, 0), op(0x79, 3, 2, 0),  // loop: ldxdw r3, [r2]
                         add64_reg(3, 1), op(0x7b, 2, 3, 8),                             // stxdw [r2+8], r3
                         op(0x61, 4, 2, 8),                                              // ldxw r4, [r2+8]
                         add64_reg(0, 4), op(0x7b, 2, 0, 0),                             // stxdw [r2], r0
                         add64_imm(1, -1), jne_imm(1, 0, -8), exit_insn()})
    body.push_back(i);
  return encode(body);
}

// A call and a return every iteration; the callee adds to r0.
pb::Bytes call_loop(uint32_t key) {
  return encode({mov64_imm(1, kIterations), mov64_imm(0, 0),
                 call_imm(static_cast<int32_t>(key)),                                // loop:
                 add64_imm(1, -1), jne_imm(1, 0, -3), exit_insn(), add64_imm(0, 3),  // the callee, at 6
                 exit_insn()});
}

void run_interpreted(benchmark::State& state, const pb::Bytes& text, FunctionTable functions, bool fast) {
  auto exe = executable_from_text(text, SbpfVersion::V1, {}, 0, nullptr, std::move(functions));
  uint64_t executed = 0;
  for (auto _ : state) {
    RunMemory mem = build_memory_map(*exe, {});
    SyscallContext ctx;
    ctx.remaining = UINT64_MAX;
    Interpreter it(*exe, mem.map, ctx);
    if (fast) {
      it.run();
    } else {
      while (it.step()) {
      }
    }
    it.settle();
    if (!it.result()) state.SkipWithError(it.result().error().text().c_str());
    benchmark::DoNotOptimize(it.result());
    executed += UINT64_MAX - ctx.remaining;
  }
  state.counters["insns_per_s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
  state.counters["time_per_insn"] =
      benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

FunctionTable callee_at_6(uint32_t* key) {
  FunctionTable f;
  *key = *f.register_hashed(SyscallRegistry{}, "", 6);
  return f;
}

void BM_Interpreter_Arithmetic(benchmark::State& s) { run_interpreted(s, arithmetic_loop(), {}, true); }
void BM_Interpreter_Memory(benchmark::State& s) { run_interpreted(s, memory_loop(), {}, true); }
void BM_Interpreter_Calls(benchmark::State& s) {
  uint32_t key;
  FunctionTable f = callee_at_6(&key);
  run_interpreted(s, call_loop(key), f, true);
}
void BM_Stepping_Arithmetic(benchmark::State& s) { run_interpreted(s, arithmetic_loop(), {}, false); }
void BM_Stepping_Memory(benchmark::State& s) { run_interpreted(s, memory_loop(), {}, false); }
void BM_Stepping_Calls(benchmark::State& s) {
  uint32_t key;
  FunctionTable f = callee_at_6(&key);
  run_interpreted(s, call_loop(key), f, false);
}

// The same loops compiled natively; the counter divides by the guest instruction count of the
// interpreted loop so the two figures compare directly.
void report_native(benchmark::State& state, uint64_t guest_per_iteration) {
  const double executed = static_cast<double>(state.iterations()) * kIterations * guest_per_iteration;
  state.counters["time_per_insn"] =
      benchmark::Counter(executed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Native_Arithmetic(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t r0 = 1;
    uint64_t r1 = kIterations;
    benchmark::DoNotOptimize(r1);
    while (r1 != 0) {
      r0 += r1;
      r0 ^= 0x5a5a;
      r0 *= 3;
      r0 >>= 1;
      --r1;
      benchmark::DoNotOptimize(r0);
    }
    benchmark::DoNotOptimize(r0);
  }
  report_native(state, 6);
}

void BM_Native_Memory(benchmark::State& state) {
  alignas(8) uint8_t heap[16] = {};
  for (auto _ : state) {
    uint64_t r0 = 0;
    uint64_t r1 = kIterations;
    benchmark::DoNotOptimize(r1);
    while (r1 != 0) {
      uint64_t r3;
      std::memcpy(&r3, heap, 8);
      r3 += r1;
      std::memcpy(heap + 8, &r3, 8);
      uint32_t r4;
      std::memcpy(&r4, heap + 8, 4);
      r0 += r4;
      std::memcpy(heap, &r0, 8);
      --r1;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(r0);
  }
  report_native(state, 8);
}

__attribute__((noinline)) uint64_t callee(uint64_t r0) {
  benchmark::DoNotOptimize(r0);
  return r0 + 3;
}

void BM_Native_Calls(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t r0 = 0;
    uint64_t r1 = kIterations;
    benchmark::DoNotOptimize(r1);
    while (r1 != 0) {
      r0 = callee(r0);
      --r1;
    }
    benchmark::DoNotOptimize(r0);
  }
  report_native(state, 5);
}

BENCHMARK(BM_Interpreter_Arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpreter_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpreter_Calls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stepping_Arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stepping_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stepping_Calls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native_Arithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native_Memory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native_Calls)->Unit(benchmark::kMillisecond);

}  // namespace
