#include "vm/elf_parser.hpp"

#include <string_view>

#include "common/utf8.hpp"

namespace pb::vm {

namespace {

using Kind = ElfFormatError::Kind;

std::unexpected<ElfFormatError> err(Kind k) { return std::unexpected(ElfFormatError::of(k)); }

uint16_t u16_at(ByteView b, uint64_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
uint32_t u32_at(ByteView b, uint64_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint64_t u64_at(ByteView b, uint64_t o) { return uint64_t(u32_at(b, o)) | uint64_t(u32_at(b, o + 4)) << 32; }

bool add_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_add_overflow(a, b, out); }

constexpr uint32_t SHT_NULL = 0, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_DYNAMIC = 6, SHT_NOBITS = 8, SHT_DYNSYM = 11;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2;
constexpr uint64_t DT_SYMTAB = 6, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19;

// Pass 1: file header and the two header tables, loadable segments and section ranges.
std::expected<void, ElfFormatError> parse_tables(ParsedElf& elf) {
  ByteView b = elf.bytes;
  const uint64_t size = b.size();
  if (size < 64) return err(Kind::OutOfBounds);
  if (reinterpret_cast<uintptr_t>(b.data()) % 8 != 0) return err(Kind::InvalidAlignment);
  const Elf64Header& h = elf.header = read_elf_header(b);
  static constexpr uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
  if (h.e_ident[0] != magic[0] || h.e_ident[1] != magic[1] || h.e_ident[2] != magic[2] || h.e_ident[3] != magic[3] ||
      h.e_ident[4] != 2 || h.e_ident[5] != 1 || h.e_ident[6] != 1 || h.e_version != 1 || h.e_ehsize != 64 ||
      h.e_phentsize != 56 || h.e_shentsize != 64 || h.e_shstrndx >= h.e_shnum)
    return err(Kind::InvalidFileHeader);

  uint64_t ph_end;
  if (add_overflows(h.e_phoff, 56ULL * h.e_phnum, &ph_end)) return err(Kind::OutOfBounds);
  if (h.e_phoff < 64 && ph_end != 0) return err(Kind::Overlap);
  if ((ph_end - h.e_phoff) % 56 != 0) return err(Kind::InvalidSize);
  if (ph_end > size) return err(Kind::OutOfBounds);
  if (h.e_phoff % 8 != 0) return err(Kind::InvalidAlignment);

  uint64_t sh_end;
  if (add_overflows(h.e_shoff, 64ULL * h.e_shnum, &sh_end)) return err(Kind::OutOfBounds);
  if (h.e_shoff < 64) return err(Kind::Overlap);
  if (ph_end > h.e_shoff && sh_end > h.e_phoff) return err(Kind::Overlap);
  if ((sh_end - h.e_shoff) % 64 != 0) return err(Kind::InvalidSize);
  if (sh_end > size) return err(Kind::OutOfBounds);
  if (h.e_shoff % 8 != 0) return err(Kind::InvalidAlignment);

  elf.program_headers = {h.e_phoff, h.e_phnum};
  elf.section_headers = {h.e_shoff, h.e_shnum};
  if (h.e_shnum == 0 || elf.section(0).sh_type != SHT_NULL) return err(Kind::InvalidSectionHeader);

  std::optional<uint64_t> prev_vaddr;
  for (uint64_t i = 0; i < h.e_phnum; ++i) {
    Elf64ProgramHeader p = elf.program_header(i);
    if (p.p_type != PT_LOAD) continue;
    if (prev_vaddr && p.p_vaddr < *prev_vaddr) return err(Kind::InvalidProgramHeader);
    prev_vaddr = p.p_vaddr;
    uint64_t end;
    if (add_overflows(p.p_offset, p.p_filesz, &end) || end > size) return err(Kind::OutOfBounds);
  }

  uint64_t prev_end = 0;
  for (uint64_t i = 0; i < h.e_shnum; ++i) {
    Elf64SectionHeader s = elf.section(i);
    if (s.sh_type == SHT_NOBITS) continue;
    uint64_t end;
    if (add_overflows(s.sh_offset, s.sh_size, &end)) return err(Kind::OutOfBounds);
    if (s.sh_offset < 64 && end != 0) return err(Kind::Overlap);
    if (s.sh_offset < ph_end && end > h.e_phoff) return err(Kind::Overlap);
    if (s.sh_offset < sh_end && end > h.e_shoff) return err(Kind::Overlap);
    if (s.sh_offset < prev_end) return err(Kind::SectionNotInOrder);
    if (end > size) return err(Kind::OutOfBounds);
    prev_end = end;
  }

  if (h.e_shstrndx != 0) {
    if (h.e_shstrndx >= h.e_shnum) return err(Kind::OutOfBounds);
    elf.section_names = elf.section(h.e_shstrndx);
  }
  return {};
}

// Pass 2: every section's name must be readable; the three well-known tables are unique.
std::expected<void, ElfFormatError> parse_section_names(ParsedElf& elf) {
  if (!elf.section_names) return err(Kind::NoSectionNameStringTable);
  if (elf.section_names->sh_type != SHT_STRTAB) return err(Kind::InvalidSectionHeader);
  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    Elf64SectionHeader s = elf.section(i);
    auto name = section_name(elf, s.sh_name);
    if (!name) return std::unexpected(name.error());
    std::string_view n = as_chars(*name);
    std::optional<Elf64SectionHeader>* slot = n == ".symtab"   ? &elf.symtab_section
                                              : n == ".strtab" ? &elf.strtab_section
                                              : n == ".dynstr" ? &elf.dynstr_section
                                                               : nullptr;
    if (!slot) continue;
    if (slot->has_value()) return err(Kind::InvalidSectionHeader);
    *slot = s;
  }
  return {};
}

bool sound_table(uint64_t offset, uint64_t size, uint64_t file_size) {
  uint64_t end;
  return !add_overflows(offset, size, &end) && size % 16 == 0 && end <= file_size && offset % 8 == 0;
}

// Pass 3: the dynamic table and the relocation and dynamic symbol tables it names.
std::expected<void, ElfFormatError> parse_dynamic(ParsedElf& elf) {
  const uint64_t size = elf.bytes.size();
  std::optional<ParsedElf::Table> dynamic;  // offset and byte length
  for (uint64_t i = 0; i < elf.program_headers.count; ++i) {
    Elf64ProgramHeader p = elf.program_header(i);
    if (p.p_type != PT_DYNAMIC) continue;
    if (sound_table(p.p_offset, p.p_filesz, size)) dynamic = ParsedElf::Table{p.p_offset, p.p_filesz};
    break;
  }
  if (!dynamic) {
    for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
      Elf64SectionHeader s = elf.section(i);
      if (s.sh_type != SHT_DYNAMIC) continue;
      if (!sound_table(s.sh_offset, s.sh_size, size)) return err(Kind::InvalidDynamicSectionTable);
      dynamic = ParsedElf::Table{s.sh_offset, s.sh_size};
      break;
    }
  }
  if (!dynamic) return {};

  for (uint64_t o = dynamic->offset; o + 16 <= dynamic->offset + dynamic->count; o += 16) {
    const uint64_t tag = u64_at(elf.bytes, o);
    if (tag == 0) break;
    if (tag < elf.dynamic_values.size()) elf.dynamic_values[tag] = u64_at(elf.bytes, o + 8);
  }

  if (const uint64_t address = elf.dynamic_values[DT_REL]; address != 0) {
    const uint64_t rel_size = elf.dynamic_values[DT_RELSZ];
    if (elf.dynamic_values[DT_RELENT] != 16 || rel_size == 0) return err(Kind::InvalidDynamicSectionTable);
    std::optional<uint64_t> offset;
    for (uint64_t i = 0; i < elf.program_headers.count && !offset; ++i) {
      Elf64ProgramHeader p = elf.program_header(i);
      uint64_t end;
      if (add_overflows(p.p_vaddr, p.p_memsz, &end)) return err(Kind::OutOfBounds);
      if (p.p_vaddr <= address && address < end) {
        uint64_t off;
        if (add_overflows(p.p_offset, address - p.p_vaddr, &off)) return err(Kind::OutOfBounds);
        offset = off;
      }
    }
    for (uint64_t i = 0; i < elf.section_headers.count && !offset; ++i) {
      Elf64SectionHeader s = elf.section(i);
      if (s.sh_addr == address) offset = s.sh_offset;
    }
    if (!offset) return err(Kind::InvalidDynamicSectionTable);
    uint64_t end;
    if (add_overflows(*offset, rel_size, &end)) return err(Kind::OutOfBounds);
    if (rel_size % 16 != 0 || end > size || *offset % 8 != 0) return err(Kind::InvalidDynamicSectionTable);
    elf.relocation_table = ParsedElf::Table{*offset, rel_size / 16};
  }

  if (const uint64_t address = elf.dynamic_values[DT_SYMTAB]; address != 0) {
    std::optional<Elf64SectionHeader> table;
    for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
      Elf64SectionHeader s = elf.section(i);
      if (s.sh_addr == address) {
        table = s;
        break;
      }
    }
    if (!table) return err(Kind::InvalidDynamicSectionTable);
    if (table->sh_type != SHT_DYNSYM && table->sh_type != SHT_SYMTAB) return err(Kind::InvalidSectionHeader);
    uint64_t end;
    if (add_overflows(table->sh_offset, table->sh_size, &end)) return err(Kind::OutOfBounds);
    if (table->sh_size % 24 != 0) return err(Kind::InvalidSize);
    if (end > size) return err(Kind::OutOfBounds);
    if (table->sh_offset % 8 != 0) return err(Kind::InvalidAlignment);
    elf.dynamic_symbol_table = ParsedElf::Table{table->sh_offset, table->sh_size / 24};
  }
  return {};
}

std::expected<ByteView, ElfFormatError> read_name(const ParsedElf& elf, const std::optional<Elf64SectionHeader>& table,
                                                  Kind missing, uint32_t name_offset, uint64_t window) {
  if (!table) return err(missing);
  if (table->sh_type != SHT_STRTAB) return err(Kind::InvalidSectionHeader);
  uint64_t start, window_end, table_end;
  if (name_offset > table->sh_size || add_overflows(table->sh_offset, name_offset, &start) ||
      add_overflows(start, window, &window_end) || add_overflows(table->sh_offset, table->sh_size, &table_end))
    return err(Kind::OutOfBounds);
  const uint64_t end = std::min(window_end, table_end);
  if (end > elf.bytes.size()) return err(Kind::OutOfBounds);
  ByteView w = elf.bytes.subspan(start, end - start);
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] == 0) return w.first(i);
  return std::unexpected(ElfFormatError::string_too_long(utf8_lossy(as_chars(w)), window));
}

}  // namespace

Elf64Header read_elf_header(ByteView b) {
  Elf64Header h;
  for (size_t i = 0; i < 16; ++i) h.e_ident[i] = b[i];
  h.e_type = u16_at(b, 16);
  h.e_machine = u16_at(b, 18);
  h.e_version = u32_at(b, 20);
  h.e_entry = u64_at(b, 24);
  h.e_phoff = u64_at(b, 32);
  h.e_shoff = u64_at(b, 40);
  h.e_flags = u32_at(b, 48);
  h.e_ehsize = u16_at(b, 52);
  h.e_phentsize = u16_at(b, 54);
  h.e_phnum = u16_at(b, 56);
  h.e_shentsize = u16_at(b, 58);
  h.e_shnum = u16_at(b, 60);
  h.e_shstrndx = u16_at(b, 62);
  return h;
}

Elf64ProgramHeader read_program_header(ByteView b, uint64_t o) {
  return Elf64ProgramHeader{u32_at(b, o),      u32_at(b, o + 4),  u64_at(b, o + 8),  u64_at(b, o + 16),
                            u64_at(b, o + 24), u64_at(b, o + 32), u64_at(b, o + 40), u64_at(b, o + 48)};
}

Elf64SectionHeader read_section_header(ByteView b, uint64_t o) {
  return Elf64SectionHeader{u32_at(b, o),      u32_at(b, o + 4),  u64_at(b, o + 8),  u64_at(b, o + 16),
                            u64_at(b, o + 24), u64_at(b, o + 32), u32_at(b, o + 40), u32_at(b, o + 44),
                            u64_at(b, o + 48), u64_at(b, o + 56)};
}

Elf64Symbol read_symbol(ByteView b, uint64_t o) {
  return Elf64Symbol{u32_at(b, o), b[o + 4], b[o + 5], u16_at(b, o + 6), u64_at(b, o + 8), u64_at(b, o + 16)};
}

Elf64Rel ParsedElf::relocation(uint64_t i) const {
  const uint64_t o = relocation_table->offset + 16 * i;
  return Elf64Rel{u64_at(bytes, o), u64_at(bytes, o + 8)};
}

std::expected<ParsedElf, ElfFormatError> parse_elf64(ByteView bytes) {
  ParsedElf elf;
  elf.bytes = bytes;
  if (auto r = parse_tables(elf); !r) return std::unexpected(r.error());
  if (auto r = parse_section_names(elf); !r) return std::unexpected(r.error());
  if (auto r = parse_dynamic(elf); !r) return std::unexpected(r.error());
  return elf;
}

std::expected<ByteView, ElfFormatError> section_name(const ParsedElf& elf, uint32_t sh_name) {
  return read_name(elf, elf.section_names, Kind::NoSectionNameStringTable, sh_name, MAX_SECTION_NAME_LEN);
}

std::expected<ByteView, ElfFormatError> dynamic_symbol_name(const ParsedElf& elf, uint32_t st_name) {
  return read_name(elf, elf.dynstr_section, Kind::NoDynamicStringTable, st_name, MAX_SYMBOL_NAME_LEN);
}

std::expected<Elf64SectionHeader, ElfError> find_text_section(const ParsedElf& elf) {
  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    Elf64SectionHeader s = elf.section(i);
    auto name = section_name(elf, s.sh_name);
    if (!name) {
      if (name.error().kind == Kind::OutOfBounds)
        return std::unexpected(ElfError::of(ElfError::Kind::ValueOutOfBounds));
      return std::unexpected(ElfError::with_text(ElfError::Kind::FailedToParse, name.error().text()));
    }
    if (as_chars(*name) == ".text") return s;
  }
  return std::unexpected(ElfError::with_text(ElfError::Kind::SectionNotFound, ".text"));
}

uint64_t count_text_sections(const ParsedElf& elf) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    auto name = section_name(elf, elf.section(i).sh_name);
    if (name && as_chars(*name) == ".text") ++n;
  }
  return n;
}

}  // namespace pb::vm
