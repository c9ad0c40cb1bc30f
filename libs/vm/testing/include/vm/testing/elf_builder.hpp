#pragma once
// An ELF64 writer for tests: a general layer (sections and program headers laid out in order,
// section names in a ".shstrtab" added last) and the two program layouts the loader knows: the
// lenient, section-based layout (versions 0 to 2) with dynamic symbols and relocations, and the
// strict program-header layout (versions 3 and 4).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace pb::vm::testing {

inline constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_DYNAMIC = 6, SHT_NOBITS = 8,
                          SHT_REL = 9, SHT_DYNSYM = 11;
inline constexpr uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
inline constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

struct ElfSection {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = SHF_ALLOC;
  Bytes data;
  std::optional<uint64_t> addr;  // default: the section's file offset
  std::optional<uint64_t> size;  // default: data size (a NOBITS section takes no file bytes)
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t align = 8;
  uint64_t entsize = 0;
};

// A program header covering sections first..last of ElfImage::sections (0-based, without the
// null section), or described by its overrides alone.
struct ElfSegment {
  uint32_t type = PT_LOAD;
  uint32_t flags = PF_R;
  std::optional<size_t> first;
  std::optional<size_t> last;
  std::optional<uint64_t> offset, vaddr, filesz, memsz;
};

struct ElfImage {
  uint16_t e_type = 3;
  uint16_t e_machine = 247;
  uint32_t e_flags = 0;
  uint8_t os_abi = 0;
  uint64_t e_entry = 0;
  std::vector<ElfSection> sections;  // header index = position + 1; ".shstrtab" follows them
  std::vector<ElfSegment> segments;
};

struct BuiltElf {
  Bytes bytes;
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  std::vector<uint64_t> section_offsets;  // file offset by section header index (0 = null)
  uint64_t section_header(size_t index) const { return shoff + 64 * index; }
  uint64_t program_header(size_t index) const { return phoff + 56 * index; }
};

// File offsets of the sections (by header index) that write_elf will use for this image.
std::vector<uint64_t> layout_offsets(const ElfImage& image);
BuiltElf write_elf(const ElfImage& image);

void patch_u8(Bytes& b, uint64_t offset, uint8_t v);
void patch_u16(Bytes& b, uint64_t offset, uint16_t v);
void patch_u32(Bytes& b, uint64_t offset, uint32_t v);
void patch_u64(Bytes& b, uint64_t offset, uint64_t v);

struct DynSymbol {
  std::string name;
  uint8_t info = 2;     // function
  bool in_text = true;  // st_shndx = the text section's index, else 0
  uint64_t value = 0;   // an address, i.e. a file offset in this layout
};

struct RelocationSpec {
  uint64_t text_offset = 0;  // byte offset within the text; r_offset = text file offset + this
  uint32_t type = 0;
  uint32_t symbol = 0;  // index into the dynamic symbol table (0 is the null symbol)
};

struct LenientProgram {
  uint32_t e_flags = 0;
  Bytes text;
  Bytes rodata;  // no ".rodata" section when empty
  uint64_t entry_pc = 0;
  std::vector<DynSymbol> symbols;           // after the null symbol, at indices 1, 2, ...
  std::vector<RelocationSpec> relocations;  // a dynamic table is written when either list is non-empty
  std::vector<ElfSection> extra_sections;   // after ".text" and ".rodata"
  std::optional<uint64_t> text_addr;        // the text's sh_addr; default: its file offset
  std::optional<uint64_t> e_entry;          // default: the address of instruction entry_pc
};

struct LenientElf {
  BuiltElf elf;
  uint64_t text_offset = 0;  // also the text's address
  uint64_t rodata_offset = 0;
};

// Layout: header, program headers (a loadable one over the text and read-only data, a loadable
// and a dynamic one over the dynamic tables), ".text", ".rodata", the extra sections, ".dynamic",
// ".dynsym", ".dynstr", ".rel.dyn", ".shstrtab", section headers. Addresses equal file offsets
// unless text_addr moves the text. e_entry is the address of instruction entry_pc unless given.
LenientElf build_lenient(const LenientProgram& program);

struct StrictProgram {
  uint32_t e_flags = 3;
  Bytes text;
  Bytes rodata;
  uint64_t entry_pc = 0;
  size_t extra_program_headers = 0;  // loadable headers after the four the layout fixes
};

struct StrictElf {
  BuiltElf elf;
  uint64_t text_offset = 0;
  uint64_t rodata_offset = 0;
};

// Layout: header, program headers (bytecode at 0, read-only data at 0x100000000, stack and heap),
// the text (section address 0), the read-only data (section address 0x100000000), a ".shstrtab"
// and the section headers.
StrictElf build_strict(const StrictProgram& program);

}  // namespace pb::vm::testing
