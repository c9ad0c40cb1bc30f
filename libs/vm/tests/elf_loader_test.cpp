#include "vm/elf_loader.hpp"

#include <gtest/gtest.h>

#include "vm/program_loader.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;
using EK = ElfError::Kind;

uint32_t u32_at(ByteView b, uint64_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint64_t u64_at(ByteView b, uint64_t o) { return uint64_t(u32_at(b, o)) | uint64_t(u32_at(b, o + 4)) << 32; }
Bytes owned(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

void PrintTo(const ElfError& e, std::ostream* os) { *os << e.debug_name() << " (" << e.text() << ")"; }

namespace {

VmResult<std::unique_ptr<Executable>> load(const Bytes& bytes) { return from_elf(bytes, make_program_loader()); }

// The ELF error a load ends with; FailedToParse when it did not fail at all (so tests show it).
ElfError elf_error_of(const Bytes& bytes) {
  auto r = load(bytes);
  if (r) return ElfError::with_text(EK::FailedToParse, "loaded");
  EXPECT_EQ(r.error().kind(), VmError::Kind::ElfError);
  return r.error().elf_error() ? *r.error().elf_error() : ElfError{};
}

LenientProgram simple(uint32_t e_flags = 0) {
  LenientProgram p;
  p.e_flags = e_flags;
  p.text = encode({mov64_imm(0, 0), exit_insn()});
  return p;
}

StrictProgram strict(uint32_t e_flags = 3) {
  StrictProgram p;
  p.e_flags = e_flags;
  p.text = encode({add64_imm(10, 0), mov64_imm(0, 1), return_insn()});
  p.rodata = {1, 2, 3, 4};
  return p;
}

TEST(FromElf, VersionDecidesThePath) {
  for (uint32_t flags : {0u, 1u, 2u}) {
    auto exe = load(build_lenient(simple(flags)).elf.bytes);
    ASSERT_TRUE(exe) << flags << ": " << exe.error().text();
    EXPECT_EQ((*exe)->sbpf_version(), static_cast<SbpfVersion>(flags));
    EXPECT_EQ((*exe)->text_vm_addr(), MM_PROGRAM_START + build_lenient(simple(flags)).text_offset);
  }
  for (uint32_t flags : {3u, 4u}) {
    StrictElf built = build_strict(strict(flags));
    auto exe = load(built.elf.bytes);
    ASSERT_TRUE(exe) << flags << ": " << exe.error().text();
    EXPECT_EQ((*exe)->sbpf_version(), static_cast<SbpfVersion>(flags));
    EXPECT_EQ((*exe)->text_vm_addr(), 0u);
    EXPECT_EQ((*exe)->text_range().start, built.text_offset);
    EXPECT_EQ((*exe)->read_only_vm_addr(), 0x100000000u);
    EXPECT_EQ(owned((*exe)->read_only_bytes()), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(std::holds_alternative<ReadOnlyRegion::Range>((*exe)->read_only().bytes));
    EXPECT_TRUE((*exe)->functions().empty());
  }
  Bytes reserved = build_lenient(simple()).elf.bytes;
  for (uint32_t flags : {5u, 32u, 0xffffffffu}) {
    patch_u32(reserved, 48, flags);
    EXPECT_EQ(elf_error_of(reserved).kind, EK::UnsupportedSBPFVersion) << flags;
  }
  EXPECT_EQ(elf_error_of(Bytes(51, 0)).kind, EK::ValueOutOfBounds);
  // Between 52 and 64 bytes the version is read; a lenient file is then too short to parse.
  Bytes short_file(60, 0);
  EXPECT_EQ(elf_error_of(short_file).kind, EK::ValueOutOfBounds);
}

TEST(FromElf, InputBytesAreNeverChanged) {
  LenientProgram p = simple();
  p.text = encode({call_imm(0), exit_insn(), exit_insn()});
  const Bytes bytes = build_lenient(p).elf.bytes;
  const Bytes before = bytes;
  auto exe = load(bytes);
  ASSERT_TRUE(exe);
  EXPECT_EQ(bytes, before);
  EXPECT_NE(Bytes((*exe)->elf_bytes().begin(), (*exe)->elf_bytes().end()), before);  // the copy was relocated
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*exe)->elf_bytes().data()) % 16, 0u);
}

TEST(LoadStrict, HeaderAndProgramHeaderRefusals) {
  const StrictElf built = build_strict(strict());
  const Bytes good = built.elf.bytes;
  const std::string bad_header = "Failed to parse ELF file: invalid file header";
  auto text_of = [](const Bytes& b) { return elf_error_of(b).text(); };

  Bytes b = good;
  patch_u32(b, built.elf.program_header(0) + 4, 5);  // read and execute
  EXPECT_EQ(elf_error_of(b).kind, EK::InvalidProgramHeader);
  b = good;
  patch_u64(b, built.elf.program_header(1) + 16, 0x100000008);  // rodata moved
  EXPECT_EQ(elf_error_of(b).kind, EK::InvalidProgramHeader);
  b = good;
  patch_u64(b, built.elf.program_header(2) + 32, 8);  // stack with file bytes
  EXPECT_EQ(elf_error_of(b).kind, EK::InvalidProgramHeader);
  b = good;
  patch_u64(b, built.elf.program_header(0) + 8, built.text_offset + 4);  // misaligned
  EXPECT_EQ(elf_error_of(b).kind, EK::InvalidProgramHeader);

  b = good;
  patch_u16(b, 18, 247);  // the strict layout is for e_machine 263 only
  EXPECT_EQ(text_of(b), bad_header);
  b = good;
  patch_u8(b, 9, 1);  // padding of e_ident
  EXPECT_EQ(text_of(b), bad_header);
  b = good;
  patch_u16(b, 56, 3);  // fewer than four program headers
  EXPECT_EQ(text_of(b), bad_header);
  // A file that ends right after its program headers.
  b.assign(good.begin(), good.begin() + 64 + 56 * 4);
  EXPECT_EQ(text_of(b), bad_header);
}

TEST(LoadStrict, ExtraProgramHeadersAreIgnored) {
  StrictProgram p = strict();
  p.extra_program_headers = 1;
  auto exe = load(build_strict(p).elf.bytes);
  ASSERT_TRUE(exe) << exe.error().text();
}

TEST(LoadStrict, EntryMustBeAFunctionStartInsideTheText) {
  StrictProgram p = strict();
  p.entry_pc = 1;  // mov64, not add64 r10
  EXPECT_EQ(elf_error_of(build_strict(p).elf.bytes).text(), "Failed to parse ELF file: invalid file header");
  p.text = encode({mov64_imm(0, 1), return_insn(), add64_imm(10, 0), return_insn()});
  p.entry_pc = 2;
  auto exe = load(build_strict(p).elf.bytes);
  ASSERT_TRUE(exe);
  EXPECT_EQ((*exe)->entry_pc(), 2u);
  // A text of 20 bytes with the entry at byte 16: inside the segment, but the instruction would
  // run past the text's end.
  StrictProgram ragged = strict();
  ragged.text = encode({add64_imm(10, 0), return_insn()});
  ragged.text.insert(ragged.text.end(), {0x07, 0x0a, 0, 0});
  ragged.entry_pc = 2;
  EXPECT_EQ(elf_error_of(build_strict(ragged).elf.bytes).text(), "Failed to parse ELF file: invalid file header");
  StrictElf built = build_strict(p);
  // An entry that is not a multiple of 8.
  built = build_strict(p);
  patch_u64(built.elf.bytes, 24, 4);
  EXPECT_EQ(elf_error_of(built.elf.bytes).text(), "Failed to parse ELF file: invalid file header");
}

TEST(LoadLenient, AcceptanceRules) {
  const struct {
    const char* what;
    void (*change)(LenientProgram&);  // the program, before it is built
    void (*patch)(Bytes&);            // the file, after
    EK expected;
    std::string text_field;
  } cases[] = {
      {"OS ABI", nullptr, [](Bytes& b) { patch_u8(b, 7, 3); }, EK::WrongAbi, ""},
      {"machine", nullptr, [](Bytes& b) { patch_u16(b, 18, 62); }, EK::WrongMachine, ""},
      {"type", nullptr, [](Bytes& b) { patch_u16(b, 16, 2); }, EK::WrongType, ""},
      {"two text sections",
       [](LenientProgram& p) {
         p.extra_sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, encode({exit_insn()})});
       },
       nullptr, EK::NotOneTextSection, ""},
      {".bss",
       [](LenientProgram& p) {
         p.extra_sections.push_back({".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, {}, std::nullopt, uint64_t{64}});
       },
       nullptr, EK::WritableSectionNotSupported, ".bss"},
      {".bss.x not allocated",
       [](LenientProgram& p) {
         p.extra_sections.push_back({".bss.x", SHT_PROGBITS, 0, Bytes(8, 0)});
       },
       nullptr, EK::WritableSectionNotSupported, ".bss.x"},
      {"writable .data",
       [](LenientProgram& p) {
         p.extra_sections.push_back({".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(8, 0)});
       },
       nullptr, EK::WritableSectionNotSupported, ".data"},
      {"entry before the text", [](LenientProgram& p) { p.e_entry = 8; }, nullptr, EK::EntrypointOutOfBounds, ""},
      {"entry at the text's end", [](LenientProgram& p) { p.entry_pc = 2; }, nullptr, EK::EntrypointOutOfBounds, ""},
      {"entry inside an instruction", [](LenientProgram& p) { p.e_entry = build_lenient(p).text_offset + 4; }, nullptr,
       EK::InvalidEntrypoint, ""},
      {"text beyond the program slot",
       [](LenientProgram& p) {
         p.text_addr = 0x100000008;
         p.e_entry = 0x100000008;
       },
       nullptr, EK::ValueOutOfBounds, ""},
  };
  for (const auto& c : cases) {
    LenientProgram p = simple();
    if (c.change) c.change(p);
    Bytes b = build_lenient(p).elf.bytes;
    if (c.patch) c.patch(b);
    const ElfError e = elf_error_of(b);
    EXPECT_EQ(e.kind, c.expected) << c.what << ": " << e.text();
    EXPECT_EQ(e.text_field, c.text_field) << c.what;
  }
  // Sections that pass: read-only data under any name, a writable .data.rel.ro, an unallocated .data.
  LenientProgram p = simple();
  p.extra_sections = {{".data.rel.ro", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(8, 1)},
                      {".data", SHT_PROGBITS, SHF_WRITE, Bytes(8, 2)},
                      {".bs", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(8, 3)}};
  auto exe = load(build_lenient(p).elf.bytes);
  EXPECT_TRUE(exe) << exe.error().text();
}

TEST(LoadLenient, SectionRangesBeyondTheFile) {
  LenientProgram p = simple();
  p.extra_sections.push_back({".note", SHT_NOBITS, 0, {}, std::nullopt, uint64_t{1} << 40});
  EXPECT_EQ(elf_error_of(build_lenient(p).elf.bytes).kind, EK::ValueOutOfBounds);
}

TEST(Relocate, RelativeCalls) {
  LenientProgram p = simple();
  // 0: call +1 (to 2), 1: call -1 (left alone), 2: exit, 3: exit
  p.text = encode({call_imm(1), call_imm(-1), exit_insn(), exit_insn()});
  LenientElf built = build_lenient(p);
  auto exe = load(built.elf.bytes);
  ASSERT_TRUE(exe) << exe.error().text();
  const ByteView text = (*exe)->text();
  const uint32_t key2 = murmur3_32(ByteView(le64_bytes(2)));
  EXPECT_EQ(u32_at(text, 4), key2);
  EXPECT_EQ(u32_at(text, 12), 0xffffffffu);
  ASSERT_NE((*exe)->functions().lookup(key2), nullptr);
  EXPECT_EQ((*exe)->functions().lookup(key2)->value, 2u);
  EXPECT_EQ((*exe)->functions().lookup(key2)->name, "");
  const auto* entry = (*exe)->functions().lookup(murmur3_32("entrypoint"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, 0u);
  EXPECT_EQ(entry->name, "entrypoint");

  // A target equal to the instruction count, and one before the text.
  p.text = encode({exit_insn(), call_imm(2), exit_insn()});
  EXPECT_EQ(elf_error_of(build_lenient(p).elf.bytes), ElfError::of(EK::RelativeJumpOutOfBounds, 1));
  p.text = encode({exit_insn(), call_imm(-3), exit_insn()});
  EXPECT_EQ(elf_error_of(build_lenient(p).elf.bytes), ElfError::of(EK::RelativeJumpOutOfBounds, 1));
}

TEST(Relocate, DynamicRelocationVectors) {
  LenientProgram p = simple();
  // 0-1: lddw r1, 0x10 (type 1 against "data" = 0x20); 2-3: lddw r2, 0x40 (type 8 in the text);
  // 4: call -1 (type 10, a system call); 5: call -1 (type 10, function "helper" at instruction 6);
  // 6: exit.
  TextBuilder t;
  t.add(lddw(1, 0x10)).add(lddw(2, 0x40)).add(call_imm(-1)).add(call_imm(-1)).add(exit_insn());
  p.text = t.bytes();
  p.rodata = Bytes(16, 0);
  patch_u32(p.rodata, 12, 0x80);  // the upper half of a u64 in the read-only data
  p.symbols = {{"data", 1, false, 0x20}, {"zolt_syscall_log", 0, false, 0}, {"helper", 2, true, 0}};
  // Symbol values do not move the text or the read-only data.
  const LenientElf layout = build_lenient(p);
  p.symbols[2].value = layout.text_offset + 6 * 8;
  const uint64_t ro_in_text = layout.rodata_offset - layout.text_offset;
  p.relocations = {{0, 1, 1}, {16, 8, 0}, {32, 10, 2}, {40, 10, 3}, {ro_in_text + 8, 8, 0}};
  LenientElf built = build_lenient(p);
  ASSERT_EQ(built.text_offset, layout.text_offset);
  auto exe = load(built.elf.bytes);
  ASSERT_TRUE(exe) << exe.error().text();
  const ByteView text = (*exe)->text();
  EXPECT_EQ(u32_at(text, 4), 0x30u);
  EXPECT_EQ(u32_at(text, 12), 0x1u);
  EXPECT_EQ(u32_at(text, 20), 0x40u);
  EXPECT_EQ(u32_at(text, 28), 0x1u);
  EXPECT_EQ(u32_at(text, 36), murmur3_32("zolt_syscall_log"));
  const uint32_t helper = murmur3_32(ByteView(le64_bytes(6)));
  EXPECT_EQ(u32_at(text, 44), helper);
  ASSERT_NE((*exe)->functions().lookup(helper), nullptr);
  EXPECT_EQ((*exe)->functions().lookup(helper)->value, 6u);
  // Outside the text: the upper half of the 8 bytes plus the program start, as a u64.
  EXPECT_EQ(u64_at((*exe)->elf_bytes(), built.rodata_offset + 8), 0x100000080u);
}

TEST(Relocate, DynamicRelocationRefusals) {
  const struct {
    const char* what;
    Bytes text;
    std::vector<DynSymbol> symbols;
    std::vector<RelocationSpec> relocations;
    ElfError expected;
  } cases[] = {
      {"type 8 with both halves 0",
       TextBuilder().add(lddw(1, 0)).add(exit_insn()).bytes(),
       {{"x", 1, false, 0}},
       {{0, 8, 0}},
       ElfError::of(EK::InvalidVirtualAddress, 0)},
      {"type 0", encode({exit_insn()}), {{"x", 1, false, 0}}, {{0, 0, 0}}, ElfError::of(EK::UnknownRelocation, 0)},
      {"type 2", encode({exit_insn()}), {{"x", 1, false, 0}}, {{0, 2, 0}}, ElfError::of(EK::UnknownRelocation, 2)},
      {"type 1 symbol past the table",
       TextBuilder().add(lddw(1, 0)).add(exit_insn()).bytes(),
       {{"x", 1, false, 0}},
       {{0, 1, 2}},
       ElfError::of(EK::UnknownSymbol, 2)},
      {"type 10 symbol past the table",
       encode({call_imm(-1), exit_insn()}),
       {{"x", 1, false, 0}},
       {{0, 10, 7}},
       ElfError::of(EK::UnknownSymbol, 7)},
      {"type 10 function outside the text",
       encode({call_imm(-1), exit_insn()}),
       {{"f", 2, true, 0x1000000}},
       {{0, 10, 1}},
       ElfError::of(EK::ValueOutOfBounds)},
  };
  for (const auto& c : cases) {
    LenientProgram p = simple();
    p.text = c.text;
    p.symbols = c.symbols;
    p.relocations = c.relocations;
    EXPECT_EQ(elf_error_of(build_lenient(p).elf.bytes), c.expected) << c.what;
  }
  // A relocation whose write would end past the file.
  LenientProgram p = simple();
  p.symbols = {{"zolt_syscall_log", 0, false, 0}};
  p.relocations = {{0, 10, 1}};
  LenientElf built = build_lenient(p);
  // r_offset of the only entry (".rel.dyn", section 5): the last 4 bytes of the file.
  const uint64_t rel_table = u64_at(built.elf.bytes, built.elf.section_header(5) + 24);
  patch_u64(built.elf.bytes, rel_table, built.elf.bytes.size() - 4);
  EXPECT_EQ(elf_error_of(built.elf.bytes), ElfError::of(EK::ValueOutOfBounds));
}

TEST(Relocate, SystemCallSymbolsNeedNotBeRegistered) {
  LenientProgram p = simple();
  p.text = encode({call_imm(-1), exit_insn()});
  p.symbols = {{"no_such_call", 1, false, 0}};
  p.relocations = {{0, 10, 1}};
  auto exe = load(build_lenient(p).elf.bytes);
  ASSERT_TRUE(exe);
  EXPECT_EQ(u32_at((*exe)->text(), 4), murmur3_32("no_such_call"));
}

TEST(BuildReadOnlyRegion, RangeOfTheCopyOrItsOwnBuffer) {
  // .text (1) and .rodata (2), addresses equal to offsets: a range of the copy.
  LenientProgram p = simple();
  p.rodata = {1, 2, 3, 4, 5, 6, 7, 8};
  LenientElf built = build_lenient(p);
  auto exe = load(built.elf.bytes);
  ASSERT_TRUE(exe);
  const auto* range = std::get_if<ReadOnlyRegion::Range>(&(*exe)->read_only().bytes);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->start, built.text_offset);
  EXPECT_EQ(range->end, built.rodata_offset + 8);
  EXPECT_EQ((*exe)->read_only_vm_addr(), MM_PROGRAM_START + built.text_offset);

  // .text (1), ".comment" (2, not a candidate), .rodata (3): a zero-filled buffer of its own.
  p.rodata.clear();
  p.extra_sections = {{".comment", SHT_PROGBITS, 0, Bytes(8, 0xcc)},
                      {".rodata", SHT_PROGBITS, SHF_ALLOC, Bytes{9, 8, 7, 6, 5, 4, 3, 2}}};
  built = build_lenient(p);
  exe = load(built.elf.bytes);
  ASSERT_TRUE(exe);
  const Bytes* own = std::get_if<Bytes>(&(*exe)->read_only().bytes);
  ASSERT_NE(own, nullptr);
  const uint64_t rodata_off = built.elf.section_offsets[3];
  ASSERT_EQ(own->size(), rodata_off + 8 - built.text_offset);
  const ByteView text = (*exe)->text();
  EXPECT_TRUE(std::equal(text.begin(), text.end(), own->begin()));
  for (uint64_t i = text.size(); i < rodata_off - built.text_offset; ++i) EXPECT_EQ((*own)[i], 0) << i;
  EXPECT_EQ(Bytes(own->end() - 8, own->end()), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));

  // Text at address 0 while its offset is not: a buffer at the program start.
  LenientProgram moved = simple(2);
  moved.text_addr = 0;
  moved.e_entry = 0;
  exe = load(build_lenient(moved).elf.bytes);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(std::holds_alternative<Bytes>((*exe)->read_only().bytes));
  EXPECT_EQ((*exe)->read_only_vm_addr(), MM_PROGRAM_START);
  EXPECT_EQ((*exe)->text_vm_addr(), MM_PROGRAM_START);
  EXPECT_EQ(owned((*exe)->read_only_bytes()), owned((*exe)->text()));
}

TEST(BuildReadOnlyRegion, CandidateAddressBeyondTheProgramSlot) {
  LenientProgram p = simple();
  p.extra_sections = {{".rodata", SHT_PROGBITS, SHF_ALLOC, Bytes(8, 1), uint64_t{0x100000001}}};
  EXPECT_EQ(elf_error_of(build_lenient(p).elf.bytes), ElfError::of(EK::ValueOutOfBounds));
}

}  // namespace
}  // namespace pb::vm
