#include "vm/elf_file.hpp"

#include <gtest/gtest.h>

#include "vm/program_loader.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;

uint64_t u64_at(const Bytes& b, uint64_t o) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | b[o + i];
  return v;
}

// A V0 program with a dynamic table. Sections: 1 .text, 2 .dynamic, 3 .dynsym, 4 .dynstr,
// 5 .rel.dyn, 6 .shstrtab. The dynamic table's eight entries: 0 SYMTAB, 1 STRTAB, 2 STRSZ,
// 3 SYMENT, 4 REL, 5 RELSZ, 6 RELENT, 7 NULL.
struct Dynamic {
  LenientElf built;
  Bytes& bytes() { return built.elf.bytes; }
  uint64_t section_offset(size_t i) const { return built.elf.section_offsets[i]; }
  uint64_t section_field(size_t i, uint64_t field) { return u64_at(bytes(), built.elf.section_header(i) + field); }
  void set_entry(size_t i, uint64_t tag, uint64_t value) {
    patch_u64(bytes(), section_offset(2) + 16 * i, tag);
    patch_u64(bytes(), section_offset(2) + 16 * i + 8, value);
  }
};

Dynamic dynamic_program() {
  LenientProgram p;
  p.text = encode({mov64_imm(0, 0), call_imm(-1), exit_insn()});
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  p.relocations = {{8, 10, 2}, {8, 10, 2}};
  p.symbols[0].value = build_lenient(p).text_offset;
  return Dynamic{build_lenient(p)};
}

TEST(ReadElfFile, ReadsWhatTheLoaderConsults) {
  Dynamic d = dynamic_program();
  auto f = read_elf_file(d.bytes());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->e_type, 3);
  EXPECT_EQ(f->e_machine, 247);
  EXPECT_EQ(f->e_flags, 0u);
  EXPECT_EQ(f->e_entry, d.built.text_offset);
  ASSERT_EQ(f->sections.size(), 7u);
  EXPECT_EQ(as_chars(f->sections[1].name), ".text");
  EXPECT_EQ(f->sections[1].sh_flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(as_chars(f->sections[6].name), ".shstrtab");
  ASSERT_EQ(f->segments.size(), 3u);
  EXPECT_EQ(f->segments[0].p_flags, PF_R | PF_X);
  EXPECT_EQ(f->segments[2].p_type, PT_DYNAMIC);
  ASSERT_EQ(f->dynamic_symbols.size(), 3u);
  EXPECT_EQ(as_chars(f->dynamic_symbols[1].name), "entrypoint");
  EXPECT_EQ(f->dynamic_symbols[1].st_info, 2);
  EXPECT_EQ(f->dynamic_symbols[1].st_shndx, 1);
  EXPECT_EQ(f->dynamic_symbols[1].st_value, d.built.text_offset);
  EXPECT_EQ(as_chars(f->dynamic_symbols[2].name), "zolt_syscall_log");
  EXPECT_EQ(f->rel_count, 2u);
  EXPECT_EQ(f->rela_count, 0u);
  EXPECT_EQ(f->plt_count, 0u);

  // The same tables named as RELA and as PLT relocations (32 bytes: one RELA or two REL entries).
  const uint64_t rel = d.section_offset(5);
  d.set_entry(4, 7, rel);
  d.set_entry(5, 8, 24);
  d.set_entry(6, 9, 24);
  f = read_elf_file(d.bytes());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->rela_count, 1u);
  EXPECT_EQ(f->rel_count, 0u);
  d.set_entry(4, 23, rel);
  d.set_entry(5, 2, 32);
  d.set_entry(6, 20, 17);
  f = read_elf_file(d.bytes());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->plt_count, 2u);
  EXPECT_EQ(f->rela_count + f->rel_count, 0u);
}

TEST(ReadElfFile, ReadsTheStrictLayout) {
  StrictProgram p;
  p.text = encode({add64_imm(10, 0), return_insn()});
  const Bytes bytes = build_strict(p).elf.bytes;  // the reading borrows them
  auto f = read_elf_file(bytes);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->segments.size(), 4u);
  EXPECT_TRUE(f->dynamic_symbols.empty());
  EXPECT_EQ(as_chars(f->sections[1].name), ".text");
  EXPECT_EQ(f->sections[1].sh_addr, 0u);
}

TEST(ReadElfFile, RefusesWhatCannotBeRead) {
  const struct {
    const char* what;
    void (*change)(Dynamic&);
    std::string why;
  } cases[] = {
      {"short", [](Dynamic& d) { d.bytes().resize(63); }, "shorter than an ELF header"},
      {"magic", [](Dynamic& d) { patch_u8(d.bytes(), 1, 'e'); }, "no ELF magic"},
      {"32-bit", [](Dynamic& d) { patch_u8(d.bytes(), 4, 1); }, "not a 64-bit ELF file"},
      {"big-endian", [](Dynamic& d) { patch_u8(d.bytes(), 5, 2); }, "not a little-endian ELF file"},
      {"program header size", [](Dynamic& d) { patch_u16(d.bytes(), 54, 64); },
       "program header entries are not 56 bytes"},
      {"program headers beyond", [](Dynamic& d) { patch_u64(d.bytes(), 32, d.bytes().size() - 56); },
       "program header table beyond the file"},
      {"program headers overflow", [](Dynamic& d) { patch_u64(d.bytes(), 32, UINT64_MAX - 8); },
       "program header table beyond the file"},
      {"section header size", [](Dynamic& d) { patch_u16(d.bytes(), 58, 40); },
       "section header entries are not 64 bytes"},
      {"section headers beyond", [](Dynamic& d) { patch_u16(d.bytes(), 60, 8); },
       "section header table beyond the file"},
      {"name table index", [](Dynamic& d) { patch_u16(d.bytes(), 62, 7); },
       "section name table index outside the section table"},
      {"name table beyond", [](Dynamic& d) { patch_u64(d.bytes(), d.built.elf.section_header(6) + 32, 1 << 20); },
       "section name table beyond the file"},
      {"name outside its table", [](Dynamic& d) { patch_u32(d.bytes(), d.built.elf.section_header(1), 500); },
       "unreadable section name"},
      {"name without its NUL",
       [](Dynamic& d) {
         const uint64_t size = d.section_field(6, 32);
         patch_u8(d.bytes(), d.section_offset(6) + size - 1, 'x');
       },
       "unreadable section name"},
      {"dynamic table beyond",
       [](Dynamic& d) { patch_u64(d.bytes(), d.built.elf.program_header(2) + 32, uint64_t{1} << 20); },
       "dynamic table beyond the file"},
      {"symbols without strings", [](Dynamic& d) { d.set_entry(1, 5, 0); },
       "dynamic symbols without a dynamic string table"},
      {"symbol entry size", [](Dynamic& d) { d.set_entry(3, 11, 16); }, "dynamic symbol entries are not 24 bytes"},
      {"symbol table unmapped", [](Dynamic& d) { d.set_entry(0, 6, uint64_t{1} << 40); },
       "dynamic symbol table outside the file's contents"},
      {"symbol count unknown",
       [](Dynamic& d) { patch_u32(d.bytes(), d.built.elf.section_header(3) + 4, SHT_PROGBITS); },
       "dynamic symbol count unknown"},
      {"symbol name outside the strings", [](Dynamic& d) { d.set_entry(2, 10, 5); }, "unreadable dynamic symbol name"},
      {"string table beyond", [](Dynamic& d) { d.set_entry(2, 10, uint64_t{1} << 30); },
       "dynamic string table beyond the file"},
      {"REL entry size", [](Dynamic& d) { d.set_entry(6, 19, 24); }, "REL entries are not 16 bytes"},
      {"REL size", [](Dynamic& d) { d.set_entry(5, 18, 20); }, "REL table size is not a whole number of entries"},
      {"REL beyond", [](Dynamic& d) { d.set_entry(5, 18, uint64_t{1} << 30); }, "REL table beyond the file"},
      {"REL unmapped", [](Dynamic& d) { d.set_entry(4, 17, uint64_t{1} << 40); }, "REL table beyond the file"},
      {"RELA entry size",
       [](Dynamic& d) {
         d.set_entry(4, 7, d.section_offset(5));
         d.set_entry(5, 8, 32);
         d.set_entry(6, 9, 16);
       },
       "RELA entries are not 24 bytes"},
      {"PLT kind",
       [](Dynamic& d) {
         d.set_entry(4, 23, d.section_offset(5));
         d.set_entry(5, 2, 32);
         d.set_entry(6, 20, 9);
       },
       "PLT relocations of unknown kind"},
  };
  for (const auto& c : cases) {
    Dynamic d = dynamic_program();
    ASSERT_TRUE(read_elf_file(d.bytes())) << c.what;
    c.change(d);
    auto f = read_elf_file(d.bytes());
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error(), c.why) << c.what;
    // A file that cannot be read is refused by the loader before anything is printed.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_elf(d.bytes()).error(), ProgramStatus::InvalidElf) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
  }
}

TEST(ReadElfFile, HashTableGivesTheSymbolCount) {
  // Without a dynamic symbol section at the table's address, DT_HASH's nchain counts the symbols.
  // Sections: 1 .text, 2 .hash, 3 .dynamic, 4 .dynsym, 5 .dynstr, 6 .rel.dyn.
  LenientProgram p;
  p.text = encode({mov64_imm(0, 0), exit_insn()});
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  Bytes hash(16, 0);
  patch_u32(hash, 0, 1);  // nbucket
  patch_u32(hash, 4, 3);  // nchain: the null symbol and the two above
  p.extra_sections = {{".hash", 5, SHF_ALLOC, hash}};
  LenientElf built = build_lenient(p);
  Bytes& b = built.elf.bytes;
  const uint64_t dynamic = built.elf.section_offsets[3];
  patch_u32(b, built.elf.section_header(4) + 4, SHT_PROGBITS);
  patch_u64(b, dynamic + 16 * 3, 4);  // SYMENT's slot becomes DT_HASH
  patch_u64(b, dynamic + 16 * 3 + 8, built.elf.section_offsets[2]);
  auto f = read_elf_file(b);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->dynamic_symbols.size(), 3u);
  EXPECT_EQ(as_chars(f->dynamic_symbols[2].name), "zolt_syscall_log");
  patch_u32(b, built.elf.section_offsets[2] + 4, 100000);
  f = read_elf_file(b);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "dynamic symbol table beyond the file");
}

}  // namespace
}  // namespace pb::vm
