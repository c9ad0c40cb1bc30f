// The costs around a program run that the interpreter benchmark leaves out: loading a deployed
// program (general ELF reading, relocation, verification), which happens again before every run,
// and one call of each kind of system call handler (the interpreter's share is measured apart).

#include <benchmark/benchmark.h>

#include "common/ed25519.hpp"
#include "vm/memory_map.hpp"
#include "vm/program_loader.hpp"
#include "vm/syscalls.hpp"
#include "vm/testing/accounts.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"
#include "vm/testing/programs.hpp"

namespace {

using namespace pb::vm;
using namespace pb::vm::testing;

// A V0 program of `blocks` blocks of 8 instructions; each block calls a system call through a
// type-10 relocation, loads a read-only address through a type-8 relocation and makes a relative
// call to the last function.
pb::Bytes program_file(size_t blocks) {
  LenientProgram p;
  TextBuilder t;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t at = t.size();
    t.add(lddw(1, 0)).add(mov64_imm(2, 4)).add(call_imm(-1));
    p.relocations.push_back({8 * at, 8, 0});
    p.relocations.push_back({8 * (at + 3), 10, 2});
    // The relative call at at + 4 reaches the function after the blocks, at 8 * blocks + 1.
    const int32_t to_last = static_cast<int32_t>(8 * (blocks - b) - 4);
    t.add(call_imm(to_last)).add(mov64_reg(6, 0)).add(add64_imm(6, 1)).add(mov64_imm(0, 0));
  }
  t.add(exit_insn()).add(mov64_imm(0, 0)).add(exit_insn());
  p.text = t.bytes();
  p.rodata = pb::Bytes(256, 7);
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  const LenientElf layout = build_lenient(p);
  p.symbols[0].value = layout.text_offset;
  for (size_t b = 0; b < blocks; ++b) {
    const pb::Bytes lo = encode({lddw(1, layout.rodata_offset)[0]});
    std::copy(lo.begin() + 4, lo.end(), p.text.begin() + static_cast<ptrdiff_t>(8 * 8 * b + 4));
  }
  return build_lenient(p).elf.bytes;
}

void BM_LoadElf(benchmark::State& state) {
  const pb::Bytes file = program_file(static_cast<size_t>(state.range(0)));
  if (!load_elf(file)) {
    state.SkipWithError("the benchmark program does not load");
    return;
  }
  for (auto _ : state) {
    auto exe = load_elf(file);
    benchmark::DoNotOptimize(exe);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_LoadElf)->Arg(16)->Arg(256)->Arg(4096);

// One handler call at a time, with everything a run provides.
struct Harness {
  Harness()
      : exe(executable_from_text(encode({exit_insn()}), SbpfVersion::V1, {}, 0, make_program_loader())),
        input(4096, 0),
        mem(build_memory_map(*exe, input)),
        store(source),
        vm(ctx, mem.map, exe->shared_loader()) {
    ctx.events = &events;
    ctx.store = &store;
    source.accounts[filled_key(1)] = VmAccount{pb::Bytes(256, 1), {}, 0, true};
  }
  void call(benchmark::State& state, SyscallHandler h, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4) {
    for (auto _ : state) {
      ctx.remaining = UINT64_MAX;
      vm.result = 0;
      h(vm, r1, r2, r3, r4, 0);
      if (!vm.result) state.SkipWithError(vm.result.error().text().c_str());
      if (events.size() > 1024) events.clear();
    }
  }
  static uint64_t at(uint64_t offset) { return VM_INPUT_START + offset; }

  std::unique_ptr<Executable> exe;
  pb::Bytes input;
  RunMemory mem;
  MemoryAccountSource source;
  CachedAccountStore store;
  std::vector<pb::Bytes> events;
  SyscallContext ctx;
  Vm vm;
};

void BM_SyscallLog(benchmark::State& state) {
  Harness h;
  h.call(state, zolt_syscall_log, Harness::at(0), 64, 0, 0);
}
BENCHMARK(BM_SyscallLog);

void BM_SyscallSha256(benchmark::State& state) {
  Harness h;
  h.call(state, zolt_syscall_sha256, Harness::at(0), static_cast<uint64_t>(state.range(0)), Harness::at(2048), 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_SyscallSha256)->Arg(64)->Arg(1024);

void BM_SyscallEd25519Verify(benchmark::State& state) {
  Harness h;
  pb::Seed32 seed{};
  seed.fill(3);
  const pb::SigningKey key = pb::SigningKey::from_seed(seed);
  const pb::Sig64 sig = key.sign(pb::ByteView(h.input.data() + 256, 32));
  std::copy(sig.begin(), sig.end(), h.input.begin());
  std::copy(key.public_key().begin(), key.public_key().end(), h.input.begin() + 64);
  h.call(state, zolt_syscall_ed25519_verify, Harness::at(0), Harness::at(64), Harness::at(256), 32);
}
BENCHMARK(BM_SyscallEd25519Verify);

void BM_SyscallGetAccount(benchmark::State& state) {
  Harness h;
  const pb::Key32 k = filled_key(1);
  std::copy(k.begin(), k.end(), h.input.begin());
  h.call(state, zolt_syscall_get_account, Harness::at(0), Harness::at(1024), 256, 0);
}
BENCHMARK(BM_SyscallGetAccount);

}  // namespace
