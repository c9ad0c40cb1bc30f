// Feeds arbitrary bytes and mutated program files to the program loader: the general ELF reading,
// the loader's own rules, the ELF loading with relocation and the verifier. Whatever loads is then
// run for a bounded budget with the seven system calls over an in-memory ledger. Besides crashes
// and sanitizer reports, it stops when a reading that succeeded hands out a name outside the bytes
// it was given. Refusal lines go to /dev/null.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vm/elf_file.hpp"
#include "vm/interpreter.hpp"
#include "vm/memory_map.hpp"
#include "vm/program_input.hpp"
#include "vm/program_loader.hpp"
#include "vm/testing/accounts.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace {

using namespace pb::vm;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s lies outside the read bytes\n", what);
  std::abort();
}

bool inside(pb::ByteView outer, pb::ByteView inner) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void run(const Executable& exe) {
  testing::MemoryAccountSource source;
  source.accounts[testing::filled_key(1)] = VmAccount{pb::Bytes(40, 1), {}, 5, true};
  source.accounts[testing::filled_key(2)] = VmAccount{pb::Bytes(8, 2), {}, 0, false};
  CachedAccountStore store(source);
  ProgramInput input;
  input.accounts = {{true, true, testing::filled_key(1)}, {false, false, testing::filled_key(2)}};
  input.data = {1, 2, 3, 4};
  auto serialized = serialize_input(input, store);
  if (!serialized) return;
  RunMemory mem = build_memory_map(exe, serialized->buffer);
  std::vector<pb::Bytes> events;
  SyscallContext ctx;
  ctx.remaining = 20000;
  ctx.events = &events;
  ctx.store = &store;
  Interpreter it(exe, mem.map, ctx);
  it.run();
  it.settle();
  if (it.result()) (void)write_back_input(serialized->buffer, serialized->writable, store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pb::ByteView bytes(data, size);
  if (auto f = read_elf_file(bytes)) {
    for (const ElfFileSection& s : f->sections)
      if (!inside(bytes, s.name)) broken("section name");
    for (const ElfFileSymbol& s : f->dynamic_symbols)
      if (!inside(bytes, s.name)) broken("symbol name");
  }
  if (auto exe = load_elf(bytes)) run(**exe);
  return 0;
}

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  using namespace pb::vm::testing;
  LenientProgram p;
  // lddw r1, <rodata>; mov r2, 4; call zolt_syscall_log; mov r1, r10; add r1, -32; ...; exit
  TextBuilder t;
  t.add(lddw(1, 0)).add(mov64_imm(2, 4)).add(call_imm(-1));
  t.add(mov64_reg(1, 1)).add(mov64_imm(2, 8)).add(mov64_reg(3, 10)).add(add64_imm(3, -32)).add(call_imm(-1));
  t.add(call_imm(1)).add(exit_insn()).add(mov64_imm(0, 3)).add(exit_insn());
  p.text = t.bytes();
  p.rodata = {1, 2, 3, 4, 5, 6, 7, 8};
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}, {"zolt_syscall_sha256", 0, false, 0}};
  p.relocations = {{0, 8, 0}, {16, 10, 2}, {56, 10, 3}};
  LenientElf layout = build_lenient(p);
  p.symbols[0].value = layout.text_offset;
  const pb::Bytes lo = encode({lddw(1, layout.rodata_offset)[0]});
  std::copy(lo.begin() + 4, lo.end(), p.text.begin() + 4);
  out->push_back(build_lenient(p).elf.bytes);
  LenientProgram plain;
  plain.text = encode({mov64_imm(0, 0), exit_insn()});
  out->push_back(build_lenient(plain).elf.bytes);
  StrictProgram s;
  s.text = encode({add64_imm(10, 0), mov64_imm(0, 0), return_insn()});
  s.rodata = {9, 9, 9, 9};
  out->push_back(build_strict(s).elf.bytes);
}
