#pragma once
// The general reading of an ELF64 file that the program loader's own acceptance rules look at
// before anything is loaded: the header fields, every program and section header with its flags,
// the section names, the dynamic symbols found through the dynamic table, and how many entries the
// RELA, REL and PLT relocation tables hold. It is not the loader's section parser: it knows no
// sBPF rules and accepts any well-formed file, including the fixed program-header layout.
//
// It refuses a file that cannot be read as ELF64 (each refusal is a fixed text, see read_elf_file).
// What it returns borrows the bytes: names are ranges of them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace pb::vm {

struct ElfFileSegment {
  uint32_t p_type = 0;
  uint32_t p_flags = 0;
  uint64_t p_offset = 0;
  uint64_t p_vaddr = 0;
  uint64_t p_filesz = 0;
  uint64_t p_memsz = 0;
};

struct ElfFileSection {
  ByteView name;
  uint32_t sh_type = 0;
  uint64_t sh_flags = 0;
  uint64_t sh_addr = 0;
  uint64_t sh_offset = 0;
  uint64_t sh_size = 0;
};

struct ElfFileSymbol {
  ByteView name;
  uint8_t st_info = 0;
  uint16_t st_shndx = 0;
  uint64_t st_value = 0;
};

struct ElfFile {
  uint16_t e_type = 0;
  uint16_t e_machine = 0;
  uint32_t e_flags = 0;
  uint64_t e_entry = 0;
  std::vector<ElfFileSegment> segments;        // at most 65535 (e_phnum)
  std::vector<ElfFileSection> sections;        // at most 65535 (e_shnum), in table order
  std::vector<ElfFileSymbol> dynamic_symbols;  // bounded by the file: 24 bytes each
  uint64_t rela_count = 0;
  uint64_t rel_count = 0;
  uint64_t plt_count = 0;
};

// Reads the file or names why it cannot be read. It refuses:
// - a file shorter than the 64-byte header, without the ELF magic, not of the 64-bit class or not
//   little-endian;
// - a program header table (when e_phnum > 0) whose entry size is not 56 or that does not lie
//   within the file; likewise a section header table (when e_shnum > 0) with entries of 64 bytes;
// - with sections, a section-name table index (e_shstrndx) outside the table, a name table that
//   does not lie within the file, and a section name that starts outside the name table or is
//   not ended by a NUL inside it;
// - a dynamic table (the first dynamic program header, else the first dynamic section) that does
//   not lie within the file;
// - an address of the dynamic table (symbols, strings, hash, relocations) that no loadable
//   segment's file bytes and no section's bytes contain;
// - dynamic symbols without a dynamic string table, an entry size other than 24, a symbol count
//   that neither a dynamic symbol section at the table's address nor a hash table gives, a symbol
//   or string table beyond the file, or a symbol name that starts outside the string table or is
//   not ended by a NUL inside it;
// - a RELA, REL or PLT relocation table with an entry size other than 24 (RELA) or 16 (REL), a
//   PLT table whose kind is neither RELA nor REL, a size that is not a whole number of entries,
//   or a table beyond the file.
// Tables the dynamic table does not name are absent: no symbols, no relocation entries.
std::expected<ElfFile, std::string> read_elf_file(ByteView bytes);

}  // namespace pb::vm
