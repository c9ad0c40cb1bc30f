#include "vm/program_loader.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "vm/interpreter.hpp"
#include "vm/memory_map.hpp"
#include "vm/program_input.hpp"
#include "vm/syscalls.hpp"
#include "vm/testing/accounts.hpp"
#include "vm/testing/asm.hpp"
#include "vm/testing/elf_builder.hpp"

namespace pb::vm {
namespace {

using namespace pb::vm::testing;

struct Loaded {
  LoadResult result;
  std::string out;  // what the load printed
  size_t lines() const { return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')); }
};

Loaded load_capturing(const Bytes& bytes) {
  ::testing::internal::CaptureStdout();
  LoadResult r = load_elf(bytes);
  return Loaded{std::move(r), ::testing::internal::GetCapturedStdout()};
}

constexpr std::string_view kFromElfFailed = "🛑  Executable::from_elf failed: ";
constexpr std::string_view kVerifierRejected = "🛑  sBPF verifier rejected ELF: ";

// A V0 program with relocations: a system call through a type-10 relocation, and the
// "entrypoint" symbol a relocated V0 file needs.
LenientProgram relocated() {
  LenientProgram p;
  p.text = encode({mov64_imm(0, 0), call_imm(-1), exit_insn()});
  p.symbols = {{"entrypoint", 2, true, 0}, {"zolt_syscall_log", 0, false, 0}};
  p.relocations = {{8, 10, 2}};
  p.symbols[0].value = build_lenient(p).text_offset;
  return p;
}

LenientProgram plain(uint32_t e_flags = 0) {
  LenientProgram p;
  p.e_flags = e_flags;
  p.text = encode({mov64_imm(0, 0), exit_insn()});
  return p;
}

TEST(LoadElf, AcceptsEveryVersionLaidOutAsTheRulesWant) {
  // V0 without relocations: the text at its file offset, or at address 0 with entry 0.
  LenientProgram at_zero = plain();
  at_zero.text_addr = 0;
  at_zero.e_entry = 0;
  // V1 and V2: the text at address 0.
  LenientProgram v1 = plain(1), v2 = plain(2);
  v1.text_addr = v2.text_addr = 0;
  v1.e_entry = v2.e_entry = 0;
  StrictProgram v3;
  v3.text = encode({add64_imm(10, 0), mov64_imm(0, 0), return_insn()});
  for (const Bytes& b :
       {build_lenient(plain()).elf.bytes, build_lenient(at_zero).elf.bytes, build_lenient(relocated()).elf.bytes,
        build_lenient(v1).elf.bytes, build_lenient(v2).elf.bytes, build_strict(v3).elf.bytes}) {
    Loaded l = load_capturing(b);
    EXPECT_TRUE(l.result);
    EXPECT_EQ(l.out, "");
  }
  auto exe = load_program(build_lenient(relocated()).elf.bytes);
  ASSERT_TRUE(exe);
  // The loader the executable holds has the seven system calls.
  EXPECT_EQ((*exe)->loader().syscalls.size(), 7u);
  EXPECT_EQ((*exe)->loader().syscalls.lookup(murmur3_32("zolt_syscall_log"))->value, &zolt_syscall_log);
}

TEST(LoadElf, OwnRulesRefuseSilently) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"relocated V0 whose entry is the text's address but not its offset",
       [] {
         LenientProgram p = relocated();
         p.text_addr = 0;
         p.e_entry = 0;
         return build_lenient(p).elf.bytes;
       }()},
      {"entrypoint symbol that is not a function",
       [] {
         LenientProgram p = relocated();
         p.symbols[0].info = 1;
         return build_lenient(p).elf.bytes;
       }()},
      {"entrypoint symbol in another section",
       [] {
         LenientProgram p = relocated();
         p.symbols[0].in_text = false;
         return build_lenient(p).elf.bytes;
       }()},
      {"relocated V0 without an entrypoint symbol",
       [] {
         LenientProgram p = relocated();
         p.symbols[0].name = "entry";
         return build_lenient(p).elf.bytes;
       }()},
      {"V0 entry not at the text's start",
       [] {
         LenientProgram p = plain();
         p.entry_pc = 1;
         return build_lenient(p).elf.bytes;
       }()},
      {"e_flags 1 with entry 8",
       [] {
         LenientProgram p = plain(1);
         p.text_addr = 8;
         p.e_entry = 8;
         return build_lenient(p).elf.bytes;
       }()},
      {"V2 text not at address 0", build_lenient(plain(2)).elf.bytes},
      {"not a shared object",
       [] {
         Bytes b = build_lenient(plain()).elf.bytes;
         patch_u16(b, 16, 2);
         return b;
       }()},
      {"writable and executable segment",
       [] {
         Bytes b = build_lenient(plain()).elf.bytes;
         patch_u32(b, 64 + 4, PF_R | PF_W | PF_X);
         return b;
       }()},
      {"first .text not executable",
       [] {
         LenientProgram p = plain();
         p.extra_sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, encode({exit_insn()})});
         LenientElf built = build_lenient(p);
         patch_u64(built.elf.bytes, built.elf.section_header(1) + 8, SHF_ALLOC);
         return built.elf.bytes;
       }()},
      {"empty .text",
       [] {
         LenientElf built = build_lenient(plain());
         patch_u64(built.elf.bytes, built.elf.section_header(1) + 32, 0);
         return built.elf.bytes;
       }()},
      {"no .text",
       [] {
         LenientProgram p = plain();
         LenientElf built = build_lenient(p);
         // Rename ".text" to ".txet" in the name table (its first name).
         const uint64_t names = built.elf.section_offsets.back();
         patch_u8(built.elf.bytes, names + 2, 'x');
         patch_u8(built.elf.bytes, names + 3, 'e');
         return built.elf.bytes;
       }()},
      {"V3 with a non-zero entry",
       [] {
         StrictProgram p;
         p.text = encode({add64_imm(10, 0), return_insn(), add64_imm(10, 0), return_insn()});
         p.entry_pc = 2;
         return build_strict(p).elf.bytes;
       }()},
      {"unreadable file", Bytes(40, 0)},
  };
  for (const auto& c : cases) {
    Loaded l = load_capturing(c.bytes);
    ASSERT_FALSE(l.result) << c.what;
    EXPECT_EQ(l.result.error(), ProgramStatus::InvalidElf) << c.what;
    EXPECT_EQ(l.out, "") << c.what;
  }
}

TEST(LoadElf, RelocationsOfAnyKindNeedTheEntrypointSymbol) {
  // The REL table's slots of the dynamic table become a RELA table: the loader's own rule counts
  // its entries, the ELF loading does not read it.
  LenientElf built = build_lenient(relocated());
  Bytes& b = built.elf.bytes;
  const uint64_t dynamic = built.elf.section_offsets[2], rel = built.elf.section_offsets[5];
  const uint64_t dynstr = built.elf.section_offsets[4];
  auto set_entry = [&](size_t i, uint64_t tag, uint64_t value) {
    patch_u64(b, dynamic + 16 * i, tag);
    patch_u64(b, dynamic + 16 * i + 8, value);
  };
  set_entry(4, 7, rel);
  set_entry(5, 8, 0);  // an empty RELA table
  set_entry(6, 9, 24);
  patch_u8(b, dynstr + 1, 'E');  // "Entrypoint": no entrypoint symbol any more
  EXPECT_TRUE(load_capturing(b).result);
  set_entry(5, 8, 24);  // one RELA entry
  EXPECT_FALSE(load_capturing(b).result);
  patch_u8(b, dynstr + 1, 'e');
  EXPECT_TRUE(load_capturing(b).result);
}

TEST(LoadElf, FromElfFailurePrintsOneLine) {
  // Two ".text" sections pass the loader's own rules (the first is the one they look at).
  LenientProgram p = plain();
  p.extra_sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, encode({exit_insn()})});
  Loaded l = load_capturing(build_lenient(p).elf.bytes);
  EXPECT_EQ(l.result.error(), ProgramStatus::InvalidElf);
  EXPECT_EQ(l.out, std::string(kFromElfFailed) +
                       "ELF error: Multiple or no text sections, consider removing llc option: -function-sections\n");
}

TEST(LoadElf, VerifierFailurePrintsOneLine) {
  LenientProgram p = plain();
  p.text.resize(p.text.size() + 4, 0);  // not a whole number of instructions
  Loaded l = load_capturing(build_lenient(p).elf.bytes);
  EXPECT_EQ(l.result.error(), ProgramStatus::InvalidElf);
  EXPECT_EQ(l.out, std::string(kVerifierRejected) + "Verifier error: program length must be a multiple of 8 octets\n");
}

TEST(LoadElf, PrintedErrorsCannotBreakOrForgeLogLines) {
  // A 16-byte section name is too long for the ELF loading, whose error quotes it.
  LenientProgram p = plain();
  p.extra_sections.push_back({"\"height\":9999999", SHT_PROGBITS, 0, Bytes(8, 0)});
  Loaded l = load_capturing(build_lenient(p).elf.bytes);
  EXPECT_EQ(l.result.error(), ProgramStatus::InvalidElf);
  EXPECT_EQ(l.out, std::string(kFromElfFailed) +
                       "ELF error: Failed to parse ELF file: Section or symbol name `\\x22height\\x22:9999999` is "
                       "longer than `16` bytes\n");
  EXPECT_EQ(l.out.find("\"height\":"), std::string::npos);

  // A writable section's name is quoted as it stands: line ends and bytes that are not UTF-8.
  LenientProgram q = plain();
  q.extra_sections.push_back({".bss\n{\"x\xff\\", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(8, 0)});
  l = load_capturing(build_lenient(q).elf.bytes);
  EXPECT_EQ(l.out, std::string(kFromElfFailed) +
                       "ELF error: Found writable section (.bss\\x0A{\\x22x\\xFF\\x5C) in ELF, read-write data not "
                       "supported\n");
  EXPECT_EQ(l.lines(), 1u);
}

// The end-to-end path of a deployed program: built as an ELF file with relocations, loaded, run
// against an in-memory ledger, and charged exactly.
TEST(LoadElf, ProgramRunsWithSystemCallsOverAnAccountStore) {
  const Key32 existing = filled_key(0x41);
  Bytes rodata = to_bytes("abc");
  rodata.resize(8, 0);
  const Bytes hello = to_bytes("hello");
  rodata.insert(rodata.end(), hello.begin(), hello.end());
  rodata.resize(16, 0);
  rodata.insert(rodata.end(), existing.begin(), existing.end());
  constexpr uint64_t kAbc = 0, kHello = 8, kExisting = 16;

  // Syscalls by symbol index: 2 sha256, 3 create, 4 get, 5 put. Read-only data addresses are
  // lddw immediates relocated by type 8 (the address plus the program start).
  TextBuilder t;
  std::vector<RelocationSpec> relocations;
  std::vector<std::pair<size_t, uint64_t>> rodata_loads;  // (slot, rodata offset)
  auto load_ro = [&](uint8_t reg, uint64_t offset) {
    rodata_loads.emplace_back(t.size(), offset);
    t.add(lddw(reg, 0));
  };
  auto call = [&](uint32_t symbol) {
    relocations.push_back({8 * t.size(), 10, symbol});
    t.add(call_imm(-1));
  };
  // sha256("abc") into r10 - 32.
  load_ro(1, kAbc);
  t.add(mov64_imm(2, 3)).add(mov64_reg(3, 10)).add(add64_imm(3, -32));
  call(2);
  // create(key = the digest, data = "hello", writable).
  t.add(mov64_reg(1, 10)).add(add64_imm(1, -32));
  load_ro(2, kHello);
  t.add(mov64_imm(3, 5)).add(mov64_imm(4, 1));
  call(3);
  // get(existing) into r10 - 128, capacity 64.
  load_ro(1, kExisting);
  t.add(mov64_reg(2, 10)).add(add64_imm(2, -128)).add(mov64_imm(3, 64));
  call(4);
  // put(existing, the first 4 bytes read back).
  load_ro(1, kExisting);
  t.add(mov64_reg(2, 10)).add(add64_imm(2, -128)).add(mov64_imm(3, 4));
  call(5);
  t.add(mov64_imm(0, 0)).add(exit_insn());
  constexpr uint64_t kInstructions = 23;  // an lddw counts once

  LenientProgram p;
  p.text = t.bytes();
  p.rodata = rodata;
  p.symbols = {{"entrypoint", 2, true, 0},
               {"zolt_syscall_sha256", 0, false, 0},
               {"zolt_syscall_create_account", 0, false, 0},
               {"zolt_syscall_get_account", 0, false, 0},
               {"zolt_syscall_put_account", 0, false, 0}};
  p.relocations = relocations;
  for (auto [slot, offset] : rodata_loads) p.relocations.push_back({8 * slot, 8, 0});
  LenientElf layout = build_lenient(p);
  p.symbols[0].value = layout.text_offset;
  for (auto [slot, offset] : rodata_loads) {
    const Bytes at = encode({lddw(1, layout.rodata_offset + offset)[0]});
    std::copy(at.begin() + 4, at.end(), p.text.begin() + static_cast<ptrdiff_t>(8 * slot + 4));
  }
  LenientElf built = build_lenient(p);
  ASSERT_EQ(built.rodata_offset, layout.rodata_offset);

  Loaded l = load_capturing(built.elf.bytes);
  ASSERT_TRUE(l.result) << l.out;
  const Executable& exe = **l.result;

  MemoryAccountSource source;
  source.accounts[existing] = VmAccount{to_bytes("DATA-0123"), filled_key(7), 10, true};
  CachedAccountStore store(source);
  ProgramInput input;
  input.data = {1, 2, 3};
  auto serialized = serialize_input(input, store);
  ASSERT_TRUE(serialized);
  RunMemory mem = build_memory_map(exe, serialized->buffer);
  std::vector<Bytes> events;
  SyscallContext ctx;
  const uint64_t limit = 200'000;
  ctx.remaining = limit - INVOKE_BASE_COST;
  ctx.events = &events;
  ctx.store = &store;
  Interpreter it(exe, mem.map, ctx);
  it.run();
  it.settle();
  ASSERT_TRUE(it.result()) << it.result().error().text();
  EXPECT_EQ(*it.result(), 0u);

  const uint64_t syscall_units = (2000 + 3 * 8) + (5000 + 5 * 10) + (200 + 9 * 8) + (4000 + 4 * 10);
  EXPECT_EQ(limit - ctx.remaining, INVOKE_BASE_COST + kInstructions + syscall_units);

  const Key32 created = *hex32_lower("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(write_back_input(serialized->buffer, serialized->writable, store));
  store.commit_to_source();
  ASSERT_TRUE(source.committed);
  EXPECT_EQ(*source.committed, (std::map<Key32, VmAccount>{
                                   {existing, VmAccount{to_bytes("DATA"), filled_key(7), 10, true}},
                                   {created, VmAccount{hello, Key32{}, 0, true}},
                               }));
  EXPECT_FALSE(source.failed());
}

}  // namespace
}  // namespace pb::vm
