#include "vm/elf_file.hpp"

#include <array>
#include <optional>

namespace pb::vm {

namespace {

uint16_t u16_at(ByteView b, uint64_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
uint32_t u32_at(ByteView b, uint64_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint64_t u64_at(ByteView b, uint64_t o) { return uint64_t(u32_at(b, o)) | uint64_t(u32_at(b, o + 4)) << 32; }

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// [offset, offset + size) lies within the file, without overflow.
bool within(uint64_t offset, uint64_t size, uint64_t file_size) {
  uint64_t end;
  return !__builtin_add_overflow(offset, size, &end) && end <= file_size;
}

// Tag numbers of the dynamic table that this reading uses.
constexpr uint64_t DT_NULL = 0, DT_PLTRELSZ = 2, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8,
                   DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19,
                   DT_PLTREL = 20, DT_JMPREL = 23;
constexpr size_t kTags = 24;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, SHT_DYNAMIC = 6, SHT_NOBITS = 8, SHT_DYNSYM = 11;

// A NUL-ended name at offset within the table [table, table + size); the table lies within the file.
std::optional<ByteView> name_in(ByteView b, uint64_t table, uint64_t size, uint64_t offset) {
  if (offset >= size) return std::nullopt;
  ByteView rest = b.subspan(table + offset, size - offset);
  for (size_t i = 0; i < rest.size(); ++i)
    if (rest[i] == 0) return rest.first(i);
  return std::nullopt;
}

struct Dynamic {
  std::array<std::optional<uint64_t>, kTags> tags;  // the last value of each tag
  uint64_t get(uint64_t tag) const { return tags[tag].value_or(0); }
  bool has(uint64_t tag) const { return tags[tag].has_value(); }
};

class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}

  std::expected<ElfFile, std::string> read() {
    if (b_.size() < 64) return refuse("shorter than an ELF header");
    if (b_[0] != 0x7f || b_[1] != 'E' || b_[2] != 'L' || b_[3] != 'F') return refuse("no ELF magic");
    if (b_[4] != 2) return refuse("not a 64-bit ELF file");
    if (b_[5] != 1) return refuse("not a little-endian ELF file");
    f_.e_type = u16_at(b_, 16);
    f_.e_machine = u16_at(b_, 18);
    f_.e_entry = u64_at(b_, 24);
    f_.e_flags = u32_at(b_, 48);
    if (auto r = read_segments(); !r) return std::unexpected(r.error());
    if (auto r = read_sections(); !r) return std::unexpected(r.error());
    if (auto r = read_dynamic(); !r) return std::unexpected(r.error());
    return std::move(f_);
  }

 private:
  std::expected<void, std::string> read_segments() {
    const uint64_t phoff = u64_at(b_, 32), phnum = u16_at(b_, 56), phentsize = u16_at(b_, 54);
    if (phnum == 0) return {};
    if (phentsize != 56) return refuse("program header entries are not 56 bytes");
    if (!within(phoff, 56 * phnum, b_.size())) return refuse("program header table beyond the file");
    f_.segments.reserve(phnum);
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t o = phoff + 56 * i;
      f_.segments.push_back({u32_at(b_, o), u32_at(b_, o + 4), u64_at(b_, o + 8), u64_at(b_, o + 16),
                             u64_at(b_, o + 32), u64_at(b_, o + 40)});
    }
    return {};
  }

  std::expected<void, std::string> read_sections() {
    const uint64_t shoff = u64_at(b_, 40), shnum = u16_at(b_, 60), shentsize = u16_at(b_, 58),
                   shstrndx = u16_at(b_, 62);
    if (shnum == 0) return {};
    if (shentsize != 64) return refuse("section header entries are not 64 bytes");
    if (!within(shoff, 64 * shnum, b_.size())) return refuse("section header table beyond the file");
    if (shstrndx >= shnum) return refuse("section name table index outside the section table");
    f_.sections.reserve(shnum);
    std::vector<uint32_t> names;
    names.reserve(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t o = shoff + 64 * i;
      names.push_back(u32_at(b_, o));
      f_.sections.push_back({ByteView(), u32_at(b_, o + 4), u64_at(b_, o + 8), u64_at(b_, o + 16), u64_at(b_, o + 24),
                             u64_at(b_, o + 32)});
    }
    const ElfFileSection& table = f_.sections[shstrndx];
    if (table.sh_type == SHT_NOBITS || !within(table.sh_offset, table.sh_size, b_.size()))
      return refuse("section name table beyond the file");
    for (uint64_t i = 0; i < shnum; ++i) {
      auto name = name_in(b_, table.sh_offset, table.sh_size, names[i]);
      if (!name) return refuse("unreadable section name");
      f_.sections[i].name = *name;
    }
    return {};
  }

  // The file offset of a guest address: through the file bytes of a loadable segment, else
  // through the bytes of a section.
  std::optional<uint64_t> offset_of(uint64_t address) const {
    for (const ElfFileSegment& s : f_.segments) {
      if (s.p_type != PT_LOAD || address < s.p_vaddr || address - s.p_vaddr >= s.p_filesz) continue;
      uint64_t off;
      if (__builtin_add_overflow(s.p_offset, address - s.p_vaddr, &off)) continue;
      return off;
    }
    for (const ElfFileSection& s : f_.sections) {
      if (s.sh_type == SHT_NOBITS || address < s.sh_addr || address - s.sh_addr >= s.sh_size) continue;
      uint64_t off;
      if (__builtin_add_overflow(s.sh_offset, address - s.sh_addr, &off)) continue;
      return off;
    }
    return std::nullopt;
  }

  std::expected<void, std::string> read_dynamic() {
    std::optional<std::pair<uint64_t, uint64_t>> range;  // offset, size
    for (const ElfFileSegment& s : f_.segments)
      if (s.p_type == PT_DYNAMIC) {
        range = {s.p_offset, s.p_filesz};
        break;
      }
    if (!range)
      for (const ElfFileSection& s : f_.sections)
        if (s.sh_type == SHT_DYNAMIC) {
          range = {s.sh_offset, s.sh_size};
          break;
        }
    if (!range) return {};
    if (!within(range->first, range->second, b_.size())) return refuse("dynamic table beyond the file");
    Dynamic d;
    for (uint64_t o = range->first; range->first + range->second - o >= 16; o += 16) {
      const uint64_t tag = u64_at(b_, o);
      if (tag == DT_NULL) break;
      if (tag < kTags) d.tags[tag] = u64_at(b_, o + 8);
    }
    if (auto r = read_symbols(d); !r) return r;
    auto count = [&](uint64_t addr_tag, uint64_t size_tag, uint64_t entry_size,
                     const char* what) -> std::expected<uint64_t, std::string> {
      const uint64_t address = d.get(addr_tag);
      if (address == 0) return 0;
      const uint64_t size = d.get(size_tag);
      if (size % entry_size != 0) return refuse(std::string(what) + " table size is not a whole number of entries");
      auto offset = offset_of(address);
      if (!offset || !within(*offset, size, b_.size())) return refuse(std::string(what) + " table beyond the file");
      return size / entry_size;
    };
    if (d.has(DT_RELAENT) && d.get(DT_RELAENT) != 24 && d.get(DT_RELA) != 0)
      return refuse("RELA entries are not 24 bytes");
    if (d.has(DT_RELENT) && d.get(DT_RELENT) != 16 && d.get(DT_REL) != 0) return refuse("REL entries are not 16 bytes");
    auto rela = count(DT_RELA, DT_RELASZ, 24, "RELA");
    if (!rela) return std::unexpected(rela.error());
    auto rel = count(DT_REL, DT_RELSZ, 16, "REL");
    if (!rel) return std::unexpected(rel.error());
    uint64_t plt_entry = 16;
    if (d.get(DT_JMPREL) != 0) {
      if (d.get(DT_PLTREL) == DT_RELA)
        plt_entry = 24;
      else if (d.get(DT_PLTREL) != DT_REL)
        return refuse("PLT relocations of unknown kind");
    }
    auto plt = count(DT_JMPREL, DT_PLTRELSZ, plt_entry, "PLT relocation");
    if (!plt) return std::unexpected(plt.error());
    f_.rela_count = *rela;
    f_.rel_count = *rel;
    f_.plt_count = *plt;
    return {};
  }

  std::expected<void, std::string> read_symbols(const Dynamic& d) {
    const uint64_t address = d.get(DT_SYMTAB);
    if (address == 0) return {};
    if (d.get(DT_STRTAB) == 0) return refuse("dynamic symbols without a dynamic string table");
    if (d.has(DT_SYMENT) && d.get(DT_SYMENT) != 24) return refuse("dynamic symbol entries are not 24 bytes");
    auto symbols = offset_of(address);
    if (!symbols) return refuse("dynamic symbol table outside the file's contents");
    std::optional<uint64_t> count;
    for (const ElfFileSection& s : f_.sections)
      if (s.sh_type == SHT_DYNSYM && s.sh_addr == address) {
        if (s.sh_size % 24 != 0) return refuse("dynamic symbol table size is not a whole number of entries");
        count = s.sh_size / 24;
        break;
      }
    if (!count && d.get(DT_HASH) != 0) {
      auto hash = offset_of(d.get(DT_HASH));
      if (!hash || !within(*hash, 8, b_.size())) return refuse("hash table beyond the file");
      count = u32_at(b_, *hash + 4);  // nchain: one chain entry per symbol
    }
    if (!count) return refuse("dynamic symbol count unknown");
    if (*count > b_.size() / 24 || !within(*symbols, 24 * *count, b_.size()))
      return refuse("dynamic symbol table beyond the file");
    auto strings = offset_of(d.get(DT_STRTAB));
    const uint64_t strsz = d.get(DT_STRSZ);
    if (!strings || !within(*strings, strsz, b_.size())) return refuse("dynamic string table beyond the file");
    f_.dynamic_symbols.reserve(*count);
    for (uint64_t i = 0; i < *count; ++i) {
      const uint64_t o = *symbols + 24 * i;
      auto name = name_in(b_, *strings, strsz, u32_at(b_, o));
      if (!name) return refuse("unreadable dynamic symbol name");
      f_.dynamic_symbols.push_back({*name, b_[o + 4], u16_at(b_, o + 6), u64_at(b_, o + 8)});
    }
    return {};
  }

  ByteView b_;
  ElfFile f_;
};

}  // namespace

std::expected<ElfFile, std::string> read_elf_file(ByteView bytes) { return Reader(bytes).read(); }

}  // namespace pb::vm
