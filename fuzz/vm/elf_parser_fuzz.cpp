// Feeds arbitrary bytes to the ELF64 section parser. Besides crashes and sanitizer reports, it
// stops when a parse that succeeded hands out a table or a name outside the bytes it was given:
// everything the loader later reads through the parse must lie within the file.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vm/elf_parser.hpp"
#include "vm/executable.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s lies outside the parsed bytes\n", what);
  std::abort();
}

bool inside(pb::ByteView outer, pb::ByteView inner) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pb::vm;
  AlignedMemory copy(pb::ByteView(data, size));
  auto elf = parse_elf64(copy.view());
  if (!elf) {
    (void)elf.error().text();
    return 0;
  }
  const uint64_t n = copy.size();
  if (elf->relocation_table && elf->relocation_table->offset + 16 * elf->relocation_table->count > n)
    broken("relocation table");
  if (elf->dynamic_symbol_table) {
    if (elf->dynamic_symbol_table->offset + 24 * elf->dynamic_symbol_table->count > n) broken("symbol table");
    for (uint64_t i = 0; i < elf->dynamic_symbol_table->count && i < 64; ++i) {
      auto name = dynamic_symbol_name(*elf, elf->dynamic_symbol(i).st_name);
      if (name && !inside(copy.view(), *name)) broken("symbol name");
    }
  }
  for (uint64_t i = 0; i < elf->section_headers.count; ++i) {
    auto name = section_name(*elf, elf->section(i).sh_name);
    if (!name || !inside(copy.view(), *name)) broken("section name");
  }
  (void)count_text_sections(*elf);
  (void)find_text_section(*elf);
  if (elf->relocation_table)
    for (uint64_t i = 0; i < elf->relocation_table->count && i < 64; ++i) (void)elf->relocation(i);
  return 0;
}

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  using namespace pb::vm::testing;
  LenientProgram p;
  p.text = encode({mov64_imm(0, 0), call_imm(-1), exit_insn()});
  out->push_back(build_lenient(p).elf.bytes);
  p.rodata = {1, 2, 3, 4, 5, 6, 7, 8};
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  p.relocations = {{8, 10, 2}, {0, 8, 0}};
  out->push_back(build_lenient(p).elf.bytes);
  StrictProgram s;
  s.text = encode({add64_imm(10, 0), return_insn()});
  out->push_back(build_strict(s).elf.bytes);
}
