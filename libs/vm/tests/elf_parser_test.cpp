#include "vm/elf_parser.hpp"

#include <gtest/gtest.h>

#include "vm/executable.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;
using FK = ElfFormatError::Kind;

std::expected<ParsedElf, ElfFormatError> parse(const AlignedMemory& m) { return parse_elf64(m.view()); }

FK kind_of(const Bytes& b) {
  AlignedMemory m(b);
  auto r = parse(m);
  EXPECT_FALSE(r) << "parsed";
  return r ? FK::InvalidString : r.error().kind;
}

LenientProgram dynamic_program() {
  LenientProgram p;
  p.text = encode({mov64_imm(0, 0), call_imm(-1), exit_insn()});
  p.rodata = {1, 2, 3, 4};
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  p.relocations = {{8, 10, 2}};
  return p;
}

TEST(ElfParserTest, LenientFileWithDynamicTables) {
  LenientElf built = build_lenient(dynamic_program());
  AlignedMemory m(built.elf.bytes);
  auto elf = parse(m);
  ASSERT_TRUE(elf) << elf.error().text();
  EXPECT_EQ(elf->header.e_machine, 247);
  ASSERT_TRUE(elf->relocation_table);
  EXPECT_EQ(elf->relocation_table->count, 1u);
  Elf64Rel rel = elf->relocation(0);
  EXPECT_EQ(rel.r_offset, built.text_offset + 8);
  EXPECT_EQ(rel.r_info, (uint64_t{2} << 32) | 10);
  ASSERT_TRUE(elf->dynamic_symbol_table);
  EXPECT_EQ(elf->dynamic_symbol_table->count, 3u);
  auto name = dynamic_symbol_name(*elf, elf->dynamic_symbol(2).st_name);
  ASSERT_TRUE(name);
  EXPECT_EQ(as_chars(*name), "zolt_syscall_log");
  EXPECT_EQ(elf->dynamic_values[19], 16u);
  ASSERT_TRUE(elf->dynstr_section);
  EXPECT_FALSE(elf->symtab_section);
  auto text = find_text_section(*elf);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->sh_offset, built.text_offset);
  EXPECT_EQ(text->sh_size, 24u);
  EXPECT_EQ(count_text_sections(*elf), 1u);
}

TEST(ElfParserTest, FileWithoutDynamicTable) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  AlignedMemory m(build_lenient(p).elf.bytes);
  auto elf = parse(m);
  ASSERT_TRUE(elf) << elf.error().text();
  EXPECT_FALSE(elf->relocation_table);
  EXPECT_FALSE(elf->dynamic_symbol_table);
  EXPECT_EQ(dynamic_symbol_name(*elf, 0).error().kind, FK::NoDynamicStringTable);
}

TEST(ElfParserTest, SectionNameWindow) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  p.extra_sections = {{".abcdefghijklmn", SHT_PROGBITS, SHF_ALLOC, Bytes{1}}};  // 15 bytes
  {
    AlignedMemory m(build_lenient(p).elf.bytes);
    auto elf = parse(m);
    ASSERT_TRUE(elf) << elf.error().text();
  }
  p.extra_sections[0].name = ".abcdefghijklmno";  // 16 bytes
  AlignedMemory m(build_lenient(p).elf.bytes);
  auto elf = parse(m);
  ASSERT_FALSE(elf);
  EXPECT_EQ(elf.error(), ElfFormatError::string_too_long(".abcdefghijklmno", 16));
}

TEST(ElfParserTest, NameOffsetAtTableEndIsAnEmptyTooLongName) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  LenientElf built = build_lenient(p);
  Bytes b = built.elf.bytes;
  const size_t shnum = b[60];
  const uint64_t names_header = built.elf.section_header(shnum - 1);
  const uint32_t names_size = static_cast<uint32_t>(b[names_header + 32]);
  patch_u32(b, built.elf.section_header(1), names_size);
  AlignedMemory m(b);
  auto elf = parse(m);
  ASSERT_FALSE(elf);
  EXPECT_EQ(elf.error(), ElfFormatError::string_too_long("", 16));
  EXPECT_EQ(elf.error().text(), "Section or symbol name `` is longer than `16` bytes");
  // One past the end is out of bounds.
  patch_u32(b, built.elf.section_header(1), names_size + 1);
  EXPECT_EQ(kind_of(b), FK::OutOfBounds);
}

TEST(ElfParserTest, InvalidUtf8InATooLongNameIsReplaced) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  p.extra_sections = {{std::string(".ab\xff\xe2\x82xxxxxxxxxxxx"), SHT_PROGBITS, SHF_ALLOC, Bytes{1}}};
  AlignedMemory m(build_lenient(p).elf.bytes);
  auto elf = parse(m);
  ASSERT_FALSE(elf);
  EXPECT_EQ(elf.error().name, ".ab\xEF\xBF\xBD\xEF\xBF\xBDxxxxxxxxxx");
}

TEST(ElfParserTest, DuplicateWellKnownTables) {
  LenientProgram p = dynamic_program();
  p.extra_sections = {{".dynstr", SHT_STRTAB, 0, Bytes{0}}};
  EXPECT_EQ(kind_of(build_lenient(p).elf.bytes), FK::InvalidSectionHeader);
  p.extra_sections = {{".symtab", SHT_SYMTAB, 0, Bytes(24, 0)}, {".symtab", SHT_SYMTAB, 0, Bytes(24, 0)}};
  EXPECT_EQ(kind_of(build_lenient(p).elf.bytes), FK::InvalidSectionHeader);
}

TEST(ElfParserTest, DynamicTableChoiceAndChecks) {
  LenientElf built = build_lenient(dynamic_program());
  const uint64_t dyn_ph = built.elf.program_header(2);
  const uint64_t dyn_offset = built.elf.section_offsets[3];  // .text, .rodata, .dynamic
  {
    // A dynamic program header of unsound size is passed over for the dynamic section.
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_ph + 32, 16 * 8 + 8);
    AlignedMemory m(b);
    auto elf = parse(m);
    ASSERT_TRUE(elf) << elf.error().text();
    EXPECT_TRUE(elf->relocation_table);
  }
  {
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_offset + 16 * 6 + 8, 24);  // relocation entry size
    EXPECT_EQ(kind_of(b), FK::InvalidDynamicSectionTable);
  }
  {
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_offset + 16 * 5 + 8, 0);  // relocation table size
    EXPECT_EQ(kind_of(b), FK::InvalidDynamicSectionTable);
  }
  {
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_offset + 16 * 4 + 8, 0x7777);  // a relocation address nothing maps
    EXPECT_EQ(kind_of(b), FK::InvalidDynamicSectionTable);
  }
  {
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_offset + 8, 0x7777);  // a symbol table address no section has
    EXPECT_EQ(kind_of(b), FK::InvalidDynamicSectionTable);
  }
  {
    // The dynamic symbol table's size must be a whole number of symbols.
    Bytes b = built.elf.bytes;
    patch_u64(b, built.elf.section_header(4) + 32, 24 * 3 - 1);
    EXPECT_EQ(kind_of(b), FK::InvalidSize);
  }
  {
    // A tag 0 ends the table: nothing after it counts.
    Bytes b = built.elf.bytes;
    patch_u64(b, dyn_offset + 16 * 4, 0);
    AlignedMemory m(b);
    auto elf = parse(m);
    ASSERT_TRUE(elf);
    EXPECT_FALSE(elf->relocation_table);
    EXPECT_TRUE(elf->dynamic_symbol_table);
  }
}

TEST(ElfParserTest, ProgramHeaderOrderAndRanges) {
  LenientElf built = build_lenient(dynamic_program());
  Bytes b = built.elf.bytes;
  patch_u64(b, built.elf.program_header(1) + 16, 0);  // second loadable header below the first
  EXPECT_EQ(kind_of(b), FK::InvalidProgramHeader);
  b = built.elf.bytes;
  patch_u64(b, built.elf.program_header(0) + 32, b.size());  // p_filesz beyond the file
  EXPECT_EQ(kind_of(b), FK::OutOfBounds);
}

TEST(ElfParserTest, SectionOrder) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  p.rodata = Bytes(8, 1);
  p.extra_sections = {{".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, {}, std::nullopt, uint64_t{4096}}};
  LenientElf built = build_lenient(p);
  AlignedMemory ok(built.elf.bytes);
  ASSERT_TRUE(parse(ok));
  Bytes b = built.elf.bytes;
  // A no-bits section may sit anywhere, even over the header.
  patch_u64(b, built.elf.section_header(3) + 24, 0);
  AlignedMemory nobits(b);
  ASSERT_TRUE(parse(nobits));
  // Others must be ascending and apart.
  b = built.elf.bytes;
  patch_u64(b, built.elf.section_header(2) + 24, built.text_offset);
  EXPECT_EQ(kind_of(b), FK::SectionNotInOrder);
  b = built.elf.bytes;
  patch_u64(b, built.elf.section_header(1) + 24, 32);
  EXPECT_EQ(kind_of(b), FK::Overlap);
  b = built.elf.bytes;
  patch_u64(b, built.elf.section_header(2) + 32, UINT64_MAX);
  EXPECT_EQ(kind_of(b), FK::OutOfBounds);
}

TEST(ElfParserTest, HeaderTables) {
  ElfImage image;
  image.sections = {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, encode({exit_insn()})}};
  BuiltElf built = write_elf(image);  // no program headers: e_phoff 0, e_phnum 0
  AlignedMemory ok(built.bytes);
  ASSERT_TRUE(parse(ok)) << parse(ok).error().text();
  Bytes b = built.bytes;
  patch_u64(b, 32, 10);
  EXPECT_EQ(kind_of(b), FK::Overlap);
  b = built.bytes;
  patch_u64(b, 40, 32);  // section headers inside the file header
  EXPECT_EQ(kind_of(b), FK::Overlap);
  b = built.bytes;
  patch_u64(b, 40, built.shoff + 4);
  EXPECT_EQ(kind_of(b), FK::OutOfBounds);
  b = built.bytes;
  patch_u64(b, 40, UINT64_MAX - 8);
  EXPECT_EQ(kind_of(b), FK::OutOfBounds);
  b = built.bytes;
  patch_u16(b, 62, 0);  // no section-name table
  EXPECT_EQ(kind_of(b), FK::NoSectionNameStringTable);
  b = built.bytes;
  patch_u32(b, built.section_header(2) + 4, SHT_PROGBITS);  // names table of the wrong type
  EXPECT_EQ(kind_of(b), FK::InvalidSectionHeader);
  b = built.bytes;
  patch_u32(b, built.section_header(0) + 4, SHT_PROGBITS);  // section 0 must be null
  EXPECT_EQ(kind_of(b), FK::InvalidSectionHeader);
}

TEST(ElfParserTest, FileHeaderChecks) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  const Bytes good = build_lenient(p).elf.bytes;
  struct Patch {
    uint64_t offset;
    int width;
    uint64_t value;
    FK kind;
  };
  const Patch patches[] = {
      {0, 1, 0x7e, FK::InvalidFileHeader}, {4, 1, 1, FK::InvalidFileHeader},   {5, 1, 2, FK::InvalidFileHeader},
      {6, 1, 0, FK::InvalidFileHeader},    {20, 4, 2, FK::InvalidFileHeader},  {52, 2, 63, FK::InvalidFileHeader},
      {54, 2, 55, FK::InvalidFileHeader},  {58, 2, 65, FK::InvalidFileHeader}, {62, 2, 99, FK::InvalidFileHeader},
      {32, 8, 68, FK::InvalidAlignment},
  };
  for (const Patch& x : patches) {
    Bytes b = good;
    if (x.width == 1) patch_u8(b, x.offset, static_cast<uint8_t>(x.value));
    if (x.width == 2) patch_u16(b, x.offset, static_cast<uint16_t>(x.value));
    if (x.width == 4) patch_u32(b, x.offset, static_cast<uint32_t>(x.value));
    if (x.width == 8) patch_u64(b, x.offset, x.value);
    EXPECT_EQ(kind_of(b), x.kind) << x.offset;
  }
  // The OS ABI byte is not the parser's business.
  Bytes abi = good;
  patch_u8(abi, 7, 3);
  AlignedMemory m(abi);
  EXPECT_TRUE(parse(m));
  EXPECT_EQ(kind_of(Bytes(good.begin(), good.begin() + 63)), FK::OutOfBounds);
  // The parser needs the 8-byte aligned copy.
  AlignedMemory shifted(Bytes(good.size() + 1, 0));
  EXPECT_EQ(parse_elf64(shifted.view().subspan(1)).error().kind, FK::InvalidAlignment);
}

TEST(ElfParserTest, TextSectionQueries) {
  LenientProgram p;
  p.text = encode({exit_insn()});
  p.extra_sections = {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, encode({exit_insn()})}};
  AlignedMemory m(build_lenient(p).elf.bytes);
  auto elf = parse(m);
  ASSERT_TRUE(elf);
  EXPECT_EQ(count_text_sections(*elf), 2u);

  ElfImage image;
  image.sections = {{".rodata", SHT_PROGBITS, SHF_ALLOC, Bytes{1}}};
  AlignedMemory none(write_elf(image).bytes);
  auto no_text = parse(none);
  ASSERT_TRUE(no_text);
  EXPECT_EQ(count_text_sections(*no_text), 0u);
  EXPECT_EQ(find_text_section(*no_text).error().text(), "Section not found: .text");
}

TEST(ElfBuilderTest, StrictLayoutMatchesTheFixedProgramHeaders) {
  StrictProgram p;
  p.text = encode({add64_imm(10, 0), return_insn()});
  p.rodata = {9, 9};
  p.entry_pc = 1;
  StrictElf built = build_strict(p);
  AlignedMemory m(built.elf.bytes);
  ByteView b = m.view();
  Elf64Header h = read_elf_header(b);
  EXPECT_EQ(h.e_machine, 263);
  EXPECT_EQ(h.e_flags, 3u);
  EXPECT_EQ(h.e_phoff, 64u);
  EXPECT_EQ(h.e_phnum, 4);
  EXPECT_EQ(h.e_entry, 8u);
  const uint64_t vaddrs[] = {0, 0x100000000, 0x200000000, 0x300000000};
  const uint32_t flags[] = {1, 4, 6, 6};
  for (int i = 0; i < 4; ++i) {
    Elf64ProgramHeader ph = read_program_header(b, 64 + 56 * i);
    EXPECT_EQ(ph.p_type, 1u);
    EXPECT_EQ(ph.p_vaddr, vaddrs[i]);
    EXPECT_EQ(ph.p_paddr, vaddrs[i]);
    EXPECT_EQ(ph.p_flags, flags[i]);
    EXPECT_EQ(ph.p_offset % 8, 0u);
    EXPECT_GE(ph.p_offset, 64u + 56 * 4);
  }
  Elf64ProgramHeader text = read_program_header(b, 64);
  EXPECT_EQ(text.p_offset, built.text_offset);
  EXPECT_EQ(text.p_filesz, 16u);
  EXPECT_EQ(read_program_header(b, 64 + 56).p_filesz, 2u);
  EXPECT_EQ(read_program_header(b, 64 + 112).p_filesz, 0u);
  EXPECT_EQ(b[built.text_offset], 0x07);
}

}  // namespace
}  // namespace pb::vm
