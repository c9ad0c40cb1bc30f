#pragma once
// The structural ELF64 parser of the section-based (lenient) programs: file header, program and
// section header tables, section names, the dynamic table with its relocation and dynamic symbol
// tables. It reads borrowed bytes only, keeps no copies and never changes them; every sum of an
// offset and a size is checked.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "vm/errors.hpp"

namespace pb::vm {

inline constexpr uint64_t MAX_SECTION_NAME_LEN = 16;
inline constexpr uint64_t MAX_SYMBOL_NAME_LEN = 64;

struct Elf64Header {
  std::array<uint8_t, 16> e_ident{};
  uint16_t e_type = 0;
  uint16_t e_machine = 0;
  uint32_t e_version = 0;
  uint64_t e_entry = 0;
  uint64_t e_phoff = 0;
  uint64_t e_shoff = 0;
  uint32_t e_flags = 0;
  uint16_t e_ehsize = 0;
  uint16_t e_phentsize = 0;
  uint16_t e_phnum = 0;
  uint16_t e_shentsize = 0;
  uint16_t e_shnum = 0;
  uint16_t e_shstrndx = 0;
};

struct Elf64ProgramHeader {
  uint32_t p_type = 0;
  uint32_t p_flags = 0;
  uint64_t p_offset = 0;
  uint64_t p_vaddr = 0;
  uint64_t p_paddr = 0;
  uint64_t p_filesz = 0;
  uint64_t p_memsz = 0;
  uint64_t p_align = 0;
};

struct Elf64SectionHeader {
  uint32_t sh_name = 0;
  uint32_t sh_type = 0;
  uint64_t sh_flags = 0;
  uint64_t sh_addr = 0;
  uint64_t sh_offset = 0;
  uint64_t sh_size = 0;
  uint32_t sh_link = 0;
  uint32_t sh_info = 0;
  uint64_t sh_addralign = 0;
  uint64_t sh_entsize = 0;
  bool operator==(const Elf64SectionHeader&) const = default;
};

struct Elf64Symbol {
  uint32_t st_name = 0;
  uint8_t st_info = 0;
  uint8_t st_other = 0;
  uint16_t st_shndx = 0;
  uint64_t st_value = 0;
  uint64_t st_size = 0;
};

struct Elf64Rel {
  uint64_t r_offset = 0;
  uint64_t r_info = 0;
};

// Decoders of the fixed-size records at a byte offset; the caller has checked the range.
Elf64Header read_elf_header(ByteView bytes);
Elf64ProgramHeader read_program_header(ByteView bytes, uint64_t offset);
Elf64SectionHeader read_section_header(ByteView bytes, uint64_t offset);
Elf64Symbol read_symbol(ByteView bytes, uint64_t offset);

// A view over the parsed bytes; owns nothing, so the bytes must outlive it.
struct ParsedElf {
  struct Table {
    uint64_t offset = 0;
    uint64_t count = 0;
  };

  ByteView bytes;
  Elf64Header header;
  Table program_headers;  // 56-byte entries
  Table section_headers;  // 64-byte entries
  std::optional<Elf64SectionHeader> section_names;
  std::optional<Elf64SectionHeader> symtab_section;
  std::optional<Elf64SectionHeader> strtab_section;
  std::optional<Elf64SectionHeader> dynstr_section;
  std::array<uint64_t, 35> dynamic_values{};
  std::optional<Table> relocation_table;      // 16-byte entries
  std::optional<Table> dynamic_symbol_table;  // 24-byte entries

  Elf64ProgramHeader program_header(uint64_t i) const {
    return read_program_header(bytes, program_headers.offset + 56 * i);
  }
  Elf64SectionHeader section(uint64_t i) const { return read_section_header(bytes, section_headers.offset + 64 * i); }
  Elf64Rel relocation(uint64_t i) const;
  Elf64Symbol dynamic_symbol(uint64_t i) const { return read_symbol(bytes, dynamic_symbol_table->offset + 24 * i); }
};

// Runs the header, name and dynamic-table passes in order; the first failure is the result.
// The bytes must be the 8-byte aligned copy the loader works on.
std::expected<ParsedElf, ElfFormatError> parse_elf64(ByteView bytes);

// The name (without its NUL) at sh_name in the section-name string table; it must end within 16
// bytes. Returns a range of the parsed bytes.
std::expected<ByteView, ElfFormatError> section_name(const ParsedElf& elf, uint32_t sh_name);
// The name at st_name in the dynamic string table; it must end within 64 bytes.
std::expected<ByteView, ElfFormatError> dynamic_symbol_name(const ParsedElf& elf, uint32_t st_name);

// The first section named ".text": SectionNotFound(".text"), ValueOutOfBounds for a name outside
// the file, FailedToParse for any other name failure.
std::expected<Elf64SectionHeader, ElfError> find_text_section(const ParsedElf& elf);
// How many sections are named ".text"; sections whose names cannot be read are skipped.
uint64_t count_text_sections(const ParsedElf& elf);

}  // namespace pb::vm
