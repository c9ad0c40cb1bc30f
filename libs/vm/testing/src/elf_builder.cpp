#include "vm/testing/elf_builder.hpp"

#include <algorithm>

namespace pb::vm::testing {

namespace {

uint64_t align_up(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

uint64_t file_size_of(const ElfSection& s) { return s.type == SHT_NOBITS ? 0 : s.data.size(); }

Bytes shstrtab_of(const ElfImage& image, std::vector<uint32_t>& name_offsets) {
  Bytes names{0};
  auto add = [&](const std::string& n) {
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names.insert(names.end(), n.begin(), n.end());
    names.push_back(0);
  };
  for (const ElfSection& s : image.sections) add(s.name);
  add(".shstrtab");
  return names;
}

}  // namespace

void patch_u8(Bytes& b, uint64_t o, uint8_t v) { b.at(o) = v; }
void patch_u16(Bytes& b, uint64_t o, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}
void patch_u32(Bytes& b, uint64_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}
void patch_u64(Bytes& b, uint64_t o, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint64_t> layout_offsets(const ElfImage& image) {
  std::vector<uint32_t> name_offsets;
  Bytes names = shstrtab_of(image, name_offsets);
  std::vector<uint64_t> offsets{0};
  uint64_t pos = 64 + 56 * image.segments.size();
  for (const ElfSection& s : image.sections) {
    pos = align_up(pos, std::max<uint64_t>(s.align, 1));
    offsets.push_back(pos);
    pos += file_size_of(s);
  }
  offsets.push_back(pos);  // .shstrtab, byte-aligned
  return offsets;
}

BuiltElf write_elf(const ElfImage& image) {
  std::vector<uint32_t> name_offsets;
  Bytes names = shstrtab_of(image, name_offsets);
  BuiltElf out;
  out.section_offsets = layout_offsets(image);
  out.phoff = image.segments.empty() ? 0 : 64;
  const uint64_t names_offset = out.section_offsets.back();
  out.shoff = align_up(names_offset + names.size(), 8);
  const size_t shnum = image.sections.size() + 2;
  Bytes& b = out.bytes;
  b.assign(out.shoff + 64 * shnum, 0);

  // File header.
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, image.os_abi, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(ident, ident + 16, b.begin());
  patch_u16(b, 16, image.e_type);
  patch_u16(b, 18, image.e_machine);
  patch_u32(b, 20, 1);
  patch_u64(b, 24, image.e_entry);
  patch_u64(b, 32, out.phoff);
  patch_u64(b, 40, out.shoff);
  patch_u32(b, 48, image.e_flags);
  patch_u16(b, 52, 64);
  patch_u16(b, 54, 56);
  patch_u16(b, 56, static_cast<uint16_t>(image.segments.size()));
  patch_u16(b, 58, 64);
  patch_u16(b, 60, static_cast<uint16_t>(shnum));
  patch_u16(b, 62, static_cast<uint16_t>(shnum - 1));

  // Section contents and headers.
  auto write_header = [&](size_t index, uint32_t name, uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset,
                          uint64_t size, uint32_t link, uint32_t info, uint64_t align, uint64_t entsize) {
    const uint64_t h = out.section_header(index);
    patch_u32(b, h, name);
    patch_u32(b, h + 4, type);
    patch_u64(b, h + 8, flags);
    patch_u64(b, h + 16, addr);
    patch_u64(b, h + 24, offset);
    patch_u64(b, h + 32, size);
    patch_u32(b, h + 40, link);
    patch_u32(b, h + 44, info);
    patch_u64(b, h + 48, align);
    patch_u64(b, h + 56, entsize);
  };
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const ElfSection& s = image.sections[i];
    const uint64_t off = out.section_offsets[i + 1];
    if (s.type != SHT_NOBITS) std::copy(s.data.begin(), s.data.end(), b.begin() + static_cast<ptrdiff_t>(off));
    write_header(i + 1, name_offsets[i], s.type, s.flags, s.addr.value_or(off), off, s.size.value_or(s.data.size()),
                 s.link, s.info, s.align, s.entsize);
  }
  std::copy(names.begin(), names.end(), b.begin() + static_cast<ptrdiff_t>(names_offset));
  write_header(shnum - 1, name_offsets.back(), SHT_STRTAB, 0, 0, names_offset, names.size(), 0, 0, 1, 0);

  // Program headers.
  for (size_t i = 0; i < image.segments.size(); ++i) {
    const ElfSegment& g = image.segments[i];
    uint64_t offset = 0, filesz = 0;
    if (g.first) {
      const size_t last = g.last.value_or(*g.first);
      offset = out.section_offsets[*g.first + 1];
      filesz = out.section_offsets[last + 1] + file_size_of(image.sections[last]) - offset;
    }
    offset = g.offset.value_or(offset);
    filesz = g.filesz.value_or(filesz);
    const uint64_t vaddr = g.vaddr.value_or(offset);
    const uint64_t h = out.program_header(i);
    patch_u32(b, h, g.type);
    patch_u32(b, h + 4, g.flags);
    patch_u64(b, h + 8, offset);
    patch_u64(b, h + 16, vaddr);
    patch_u64(b, h + 24, vaddr);
    patch_u64(b, h + 32, filesz);
    patch_u64(b, h + 40, g.memsz.value_or(filesz));
    patch_u64(b, h + 48, 8);
  }
  return out;
}

LenientElf build_lenient(const LenientProgram& p) {
  const bool dynamic = !p.symbols.empty() || !p.relocations.empty();
  ElfImage image;
  image.e_flags = p.e_flags;
  image.sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, p.text});
  size_t last_ro = 0;
  if (!p.rodata.empty()) {
    image.sections.push_back({".rodata", SHT_PROGBITS, SHF_ALLOC, p.rodata});
    last_ro = 1;
  }
  for (const ElfSection& s : p.extra_sections) image.sections.push_back(s);
  const size_t dyn_index = image.sections.size();
  if (dynamic) {
    image.sections.push_back({".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, Bytes(16 * 8, 0)});
    Bytes symbols(24, 0);  // the null symbol
    Bytes strings{0};
    for (const DynSymbol& s : p.symbols) {
      const size_t base = symbols.size();
      symbols.resize(base + 24, 0);
      patch_u32(symbols, base, static_cast<uint32_t>(strings.size()));
      symbols[base + 4] = s.info;
      patch_u16(symbols, base + 6, s.in_text ? 1 : 0);
      patch_u64(symbols, base + 8, s.value);
      strings.insert(strings.end(), s.name.begin(), s.name.end());
      strings.push_back(0);
    }
    image.sections.push_back({".dynsym", SHT_DYNSYM, SHF_ALLOC, symbols});
    image.sections.push_back({".dynstr", SHT_STRTAB, SHF_ALLOC, strings});
    image.sections.push_back({".rel.dyn", SHT_REL, SHF_ALLOC, Bytes(16 * p.relocations.size(), 0)});
    image.sections[dyn_index + 1].link = static_cast<uint32_t>(dyn_index + 3);  // .dynsym -> .dynstr
    image.sections[dyn_index + 1].entsize = 24;
    image.sections[dyn_index + 3].entsize = 16;
    image.segments.push_back({PT_LOAD, PF_R | PF_X, 0, last_ro});
    image.segments.push_back({PT_LOAD, PF_R, dyn_index, dyn_index + 3});
    image.segments.push_back({PT_DYNAMIC, PF_R | PF_W, dyn_index, dyn_index});
  } else {
    image.segments.push_back({PT_LOAD, PF_R | PF_X, 0, last_ro});
  }

  // The offsets do not depend on the contents, so the tables that name addresses can be filled
  // in after the layout is known.
  std::vector<uint64_t> offsets = layout_offsets(image);
  const uint64_t text_off = offsets[1];
  const uint64_t text_addr = p.text_addr.value_or(text_off);
  image.sections[0].addr = text_addr;
  image.e_entry = p.e_entry.value_or(text_addr + 8 * p.entry_pc);
  if (dynamic) {
    const uint64_t dynsym = offsets[dyn_index + 2], dynstr = offsets[dyn_index + 3], rel = offsets[dyn_index + 4];
    Bytes& d = image.sections[dyn_index].data;
    const uint64_t entries[][2] = {{6, dynsym},
                                   {5, dynstr},
                                   {10, image.sections[dyn_index + 2].data.size()},
                                   {11, 24},
                                   {17, p.relocations.empty() ? 0 : rel},
                                   {18, 16 * p.relocations.size()},
                                   {19, 16},
                                   {0, 0}};
    for (size_t i = 0; i < std::size(entries); ++i) {
      patch_u64(d, 16 * i, entries[i][0]);
      patch_u64(d, 16 * i + 8, entries[i][1]);
    }
    Bytes& r = image.sections[dyn_index + 3].data;
    for (size_t i = 0; i < p.relocations.size(); ++i) {
      const RelocationSpec& rs = p.relocations[i];
      patch_u64(r, 16 * i, text_off + rs.text_offset);
      patch_u64(r, 16 * i + 8, uint64_t(rs.symbol) << 32 | rs.type);
    }
  }
  LenientElf out;
  out.elf = write_elf(image);
  out.text_offset = text_off;
  out.rodata_offset = p.rodata.empty() ? 0 : offsets[2];
  return out;
}

StrictElf build_strict(const StrictProgram& p) {
  ElfImage image;
  image.e_machine = 263;
  image.e_flags = p.e_flags;
  image.e_entry = 8 * p.entry_pc;
  image.sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, p.text, uint64_t{0}});
  image.sections.push_back({".rodata", SHT_PROGBITS, SHF_ALLOC, p.rodata, uint64_t{0x100000000}});
  image.segments.push_back({PT_LOAD, PF_X, 0, 0, std::nullopt, uint64_t{0}});
  image.segments.push_back({PT_LOAD, PF_R, 1, 1, std::nullopt, uint64_t{0x100000000}});
  // Stack and heap carry no file bytes; their offset only has to be a sound one.
  std::vector<uint64_t> offsets = layout_offsets(image);
  for (uint64_t vaddr : {uint64_t{0x200000000}, uint64_t{0x300000000}})
    image.segments.push_back(
        {PT_LOAD, PF_R | PF_W, std::nullopt, std::nullopt, uint64_t{0}, vaddr, uint64_t{0}, uint64_t{0x1000}});
  for (size_t i = 0; i < p.extra_program_headers; ++i)
    image.segments.push_back(
        {PT_LOAD, PF_R, std::nullopt, std::nullopt, uint64_t{0}, uint64_t{0x400000000}, uint64_t{0}, uint64_t{0}});
  // With every header known, the stack and heap offsets point at the text.
  offsets = layout_offsets(image);
  for (size_t i = 2; i < image.segments.size(); ++i) image.segments[i].offset = offsets[1];
  StrictElf out;
  out.elf = write_elf(image);
  out.text_offset = offsets[1];
  out.rodata_offset = offsets[2];
  return out;
}

}  // namespace pb::vm::testing
