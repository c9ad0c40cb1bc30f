#include "vm/elf_loader.hpp"

#include <cstring>
#include <map>

namespace pb::vm {

namespace {

using K = ElfError::Kind;

std::unexpected<ElfError> fail(K kind, uint64_t value = 0) { return std::unexpected(ElfError::of(kind, value)); }
std::unexpected<ElfError> fail_format(ElfFormatError::Kind kind) {
  return std::unexpected(ElfError::from_format(ElfFormatError::of(kind)));
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

uint32_t get_u32(std::span<const uint8_t> b, uint64_t o) {
  uint32_t v;
  std::memcpy(&v, b.data() + o, 4);
  return v;
}
void put_u32(std::span<uint8_t> b, uint64_t o, uint32_t v) { std::memcpy(b.data() + o, &v, 4); }
void put_u64(std::span<uint8_t> b, uint64_t o, uint64_t v) { std::memcpy(b.data() + o, &v, 8); }

constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_WRITE = 1, SHF_ALLOC = 2;
constexpr uint32_t R_BPF_64_64 = 1, R_BPF_64_RELATIVE = 8, R_BPF_64_32 = 10;
constexpr uint8_t STT_FUNC = 2;
constexpr uint16_t EM_BPF = 247, EM_SBPF = 263;
constexpr uint64_t ET_DYN = 3;

// The text's bytes as an offset and a length in the file (none for a section without file bytes).
uint64_t text_length(const Elf64SectionHeader& text) { return text.sh_type == SHT_NOBITS ? 0 : text.sh_size; }

}  // namespace

VmResult<std::unique_ptr<Executable>> from_elf(ByteView bytes, std::shared_ptr<const Loader> loader) {
  if (bytes.size() < 52) return std::unexpected(VmError::elf(ElfError::of(K::ValueOutOfBounds)));
  const uint32_t e_flags =
      uint32_t(bytes[48]) | uint32_t(bytes[49]) << 8 | uint32_t(bytes[50]) << 16 | uint32_t(bytes[51]) << 24;
  const SbpfVersion version = sbpf_version_from_flags(e_flags);
  if (version == SbpfVersion::Reserved || version < loader->config.enabled_min || version > loader->config.enabled_max)
    return std::unexpected(VmError::elf(ElfError::of(K::UnsupportedSBPFVersion)));
  AlignedMemory copy(bytes);
  ElfResult r = version >= SbpfVersion::V3 ? load_strict(std::move(copy), std::move(loader), version)
                                           : load_lenient(std::move(copy), std::move(loader), version);
  if (!r) return std::unexpected(VmError::elf(std::move(r.error())));
  return std::move(*r);
}

ElfResult load_strict(AlignedMemory copy, std::shared_ptr<const Loader> loader, SbpfVersion version) {
  using FK = ElfFormatError::Kind;
  const ByteView b = copy.view();
  const uint64_t size = b.size();
  if (size < 64) return fail_format(FK::OutOfBounds);
  const Elf64Header h = read_elf_header(b);
  const uint64_t headers_end = 64 + 56 * uint64_t{h.e_phnum};
  bool ident_ok = h.e_ident[0] == 0x7f && h.e_ident[1] == 'E' && h.e_ident[2] == 'L' && h.e_ident[3] == 'F' &&
                  h.e_ident[4] == 2 && h.e_ident[5] == 1 && h.e_ident[6] == 1 && h.e_ident[7] == 0 && h.e_ident[8] == 0;
  for (size_t i = 9; i < 16; ++i) ident_ok = ident_ok && h.e_ident[i] == 0;
  if (!ident_ok || h.e_type != ET_DYN || h.e_machine != EM_SBPF || h.e_version != 1 || h.e_phoff != 64 ||
      h.e_ehsize != 64 || h.e_phentsize != 56 || h.e_phnum < 4 || headers_end >= size || h.e_shentsize != 64 ||
      h.e_shstrndx >= h.e_shnum)
    return fail_format(FK::InvalidFileHeader);

  struct Expected {
    uint32_t flags;
    uint64_t vaddr;
    bool has_bytes;  // p_filesz = p_memsz within the file; else p_filesz = 0
  };
  static constexpr Expected layout[4] = {
      {1, 0, true}, {4, 0x100000000, true}, {6, 0x200000000, false}, {6, 0x300000000, false}};
  Elf64ProgramHeader ph[4];
  for (size_t i = 0; i < 4; ++i) {
    const Elf64ProgramHeader p = ph[i] = read_program_header(b, 64 + 56 * i);
    const Expected& e = layout[i];
    // p_offset < size comes first so that the difference cannot wrap.
    const bool bytes_ok =
        e.has_bytes ? p.p_offset < size && p.p_filesz == p.p_memsz && p.p_filesz <= size - p.p_offset : p.p_filesz == 0;
    if (p.p_type != 1 || p.p_offset % 8 != 0 || p.p_offset < headers_end || p.p_offset >= size ||
        p.p_paddr != p.p_vaddr || p.p_memsz >= (uint64_t{1} << 32) || p.p_flags != e.flags || p.p_vaddr != e.vaddr ||
        !bytes_ok)
      return fail_format(FK::InvalidProgramHeader);
  }

  const Elf64ProgramHeader& code = ph[0];
  if (h.e_entry < code.p_vaddr || h.e_entry >= sat_add(code.p_vaddr, code.p_memsz) || h.e_entry % 8 != 0)
    return fail_format(FK::InvalidFileHeader);
  const uint64_t entry_pc = (h.e_entry - code.p_vaddr) / 8;
  const uint64_t text_start = code.p_offset, text_len = code.p_filesz;
  if (entry_pc >= text_len / 8) return fail_format(FK::InvalidFileHeader);
  const uint8_t* insn = b.data() + text_start + 8 * entry_pc;
  if (insn[0] != 0x07 || (insn[1] & 0x0f) != 10) return fail_format(FK::InvalidFileHeader);

  ReadOnlyRegion ro;
  ro.vm_addr = ph[1].p_vaddr;
  ro.bytes = ReadOnlyRegion::Range{ph[1].p_offset, ph[1].p_offset + ph[1].p_filesz};
  return std::make_unique<Executable>(std::move(copy), std::move(ro), std::move(loader), code.p_vaddr,
                                      Executable::TextRange{text_start, text_start + text_len}, entry_pc,
                                      FunctionTable{}, version);
}

ElfResult load_lenient(AlignedMemory copy, std::shared_ptr<const Loader> loader, SbpfVersion version) {
  auto parsed = parse_elf64(copy.view());
  if (!parsed) return std::unexpected(ElfError::from_format(parsed.error()));
  const ParsedElf& elf = *parsed;
  const Elf64Header& h = elf.header;
  const uint64_t size = copy.size();

  if (h.e_ident[7] != 0) return fail(K::WrongAbi);
  if (h.e_machine != EM_BPF && h.e_machine != EM_SBPF) return fail(K::WrongMachine, h.e_machine);
  if (h.e_type != ET_DYN) return fail(K::WrongType);
  if (count_text_sections(elf) != 1) return fail(K::NotOneTextSection);

  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    const Elf64SectionHeader s = elf.section(i);
    auto name = section_name(elf, s.sh_name);
    if (!name) continue;
    const std::string_view n = as_chars(*name);
    const bool bss = n.size() >= 4 && n.starts_with(".bss");
    const bool data = (s.sh_flags & (SHF_WRITE | SHF_ALLOC)) == (SHF_WRITE | SHF_ALLOC) && n.starts_with(".data") &&
                      !n.starts_with(".data.rel");
    if (bss || data) return std::unexpected(ElfError::with_text(K::WritableSectionNotSupported, std::string(n)));
  }
  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    const Elf64SectionHeader s = elf.section(i);
    uint64_t end;
    if (__builtin_add_overflow(s.sh_offset, s.sh_size, &end) || end > size) return fail(K::ValueOutOfBounds);
  }

  auto text_found = find_text_section(elf);
  if (!text_found) return std::unexpected(text_found.error());
  const Elf64SectionHeader text = *text_found;
  if (h.e_entry < text.sh_addr || h.e_entry >= sat_add(text.sh_addr, text.sh_size))
    return fail(K::EntrypointOutOfBounds);
  const uint64_t text_vm_addr = sat_add(text.sh_addr, MM_PROGRAM_START);
  if (text_vm_addr > MM_STACK_START) return fail(K::ValueOutOfBounds);

  FunctionTable functions;
  if (auto r = relocate(copy.mutable_view(), elf, text, loader->syscalls, functions); !r)
    return std::unexpected(r.error());

  if ((h.e_entry - text.sh_addr) % 8 != 0) return fail(K::InvalidEntrypoint);
  const uint64_t entry_pc = (h.e_entry - text.sh_addr) / 8;
  functions.remove(murmur3_32(ENTRYPOINT_NAME));
  if (auto r = functions.register_entrypoint(loader->syscalls, entry_pc); !r) return std::unexpected(r.error());

  auto ro = build_read_only_region(elf);
  if (!ro) return std::unexpected(ro.error());
  const Executable::TextRange range{text.sh_offset, text.sh_offset + text_length(text)};
  return std::make_unique<Executable>(std::move(copy), std::move(*ro), std::move(loader), text_vm_addr, range, entry_pc,
                                      std::move(functions), version);
}

std::expected<void, ElfError> relocate(std::span<uint8_t> bytes, const ParsedElf& elf, const Elf64SectionHeader& text,
                                       const SyscallRegistry& syscalls, FunctionTable& functions) {
  const uint64_t size = bytes.size();
  // [offset, offset + length) lies within the file; sums saturate, so an overflow is outside.
  auto in_file = [&](uint64_t offset, uint64_t length) { return sat_add(offset, length) <= size; };

  // Relative calls: an immediate of -1 is left for a dynamic relocation to fill in.
  const uint64_t text_off = text.sh_offset, n = text_length(text) / 8;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = text_off + 8 * i;
    if (bytes[at] != 0x85) continue;
    const int32_t imm = static_cast<int32_t>(get_u32(bytes, at + 4));
    if (imm == -1) continue;
    const int64_t target = static_cast<int64_t>(i) + 1 + imm;  // |i| < 2^61: cannot overflow
    if (target < 0 || static_cast<uint64_t>(target) >= n) return fail(K::RelativeJumpOutOfBounds, i);
    auto key = functions.register_hashed(syscalls, {}, static_cast<uint64_t>(target));
    if (!key) return std::unexpected(key.error());
    put_u32(bytes, at + 4, *key);
  }

  if (!elf.relocation_table) return {};
  const uint64_t symbol_count = elf.dynamic_symbol_table ? elf.dynamic_symbol_table->count : 0;
  std::map<uint32_t, uint32_t> syscall_keys;  // by st_name; at most one entry per relocation
  for (uint64_t i = 0; i < elf.relocation_table->count; ++i) {
    const Elf64Rel rel = elf.relocation(i);
    const uint32_t type = static_cast<uint32_t>(rel.r_info);
    const uint64_t symbol_index = rel.r_info >> 32;
    const uint64_t r_offset = rel.r_offset, imm_offset = sat_add(r_offset, 4);
    switch (type) {
      case R_BPF_64_64: {
        if (!in_file(r_offset, 8)) return fail(K::ValueOutOfBounds);
        if (symbol_index >= symbol_count) return fail(K::UnknownSymbol, symbol_index);
        const Elf64Symbol sym = elf.dynamic_symbol(symbol_index);
        uint64_t address = sat_add(get_u32(bytes, imm_offset), sym.st_value);
        if (address < (uint64_t{1} << 32)) address += MM_PROGRAM_START;
        put_u32(bytes, imm_offset, static_cast<uint32_t>(address));
        if (!in_file(r_offset, 16)) return fail(K::ValueOutOfBounds);
        put_u32(bytes, r_offset + 12, static_cast<uint32_t>(address >> 32));
        break;
      }
      case R_BPF_64_RELATIVE: {
        const bool in_text = text.sh_type != SHT_NOBITS && text.sh_offset <= r_offset &&
                             r_offset < sat_add(text.sh_offset, text.sh_size);
        if (in_text) {
          // A two-slot load: the low half in the first immediate, the high half in the second.
          if (!in_file(r_offset, 16)) return fail(K::ValueOutOfBounds);
          const uint64_t low = get_u32(bytes, r_offset + 4), high = get_u32(bytes, r_offset + 12);
          uint64_t address = high << 32 | low;
          if (address == 0) return fail(K::InvalidVirtualAddress, 0);
          if (high == 0) address = low + MM_PROGRAM_START;
          put_u32(bytes, r_offset + 4, static_cast<uint32_t>(address));
          put_u32(bytes, r_offset + 12, static_cast<uint32_t>(address >> 32));
        } else {
          if (!in_file(r_offset, 8)) return fail(K::ValueOutOfBounds);
          put_u64(bytes, r_offset, get_u32(bytes, r_offset + 4) + MM_PROGRAM_START);
        }
        break;
      }
      case R_BPF_64_32: {
        if (symbol_index >= symbol_count) return fail(K::UnknownSymbol, symbol_index);
        const Elf64Symbol sym = elf.dynamic_symbol(symbol_index);
        auto name = dynamic_symbol_name(elf, sym.st_name);
        if (!name) return fail(K::UnknownSymbol, sym.st_name);
        uint32_t key;
        if ((sym.st_info & 0x0f) == STT_FUNC && sym.st_value != 0) {
          if (sym.st_value < text.sh_addr || sym.st_value >= sat_add(text.sh_addr, text.sh_size))
            return fail(K::ValueOutOfBounds);
          auto k = functions.register_hashed(syscalls, as_chars(*name), (sym.st_value - text.sh_addr) / 8);
          if (!k) return std::unexpected(k.error());
          key = *k;
        } else {
          // A system call by name; whether it exists is for the verifier and the interpreter.
          auto [it, fresh] = syscall_keys.try_emplace(sym.st_name, 0);
          if (fresh) it->second = murmur3_32(*name);
          key = it->second;
        }
        if (!in_file(r_offset, 8)) return fail(K::ValueOutOfBounds);
        put_u32(bytes, imm_offset, key);
        break;
      }
      default: return fail(K::UnknownRelocation, type);
    }
  }
  return {};
}

std::expected<ReadOnlyRegion, ElfError> build_read_only_region(const ParsedElf& elf) {
  const uint64_t size = elf.bytes.size();
  uint64_t lowest = UINT64_MAX, highest = 0, first = 0, last = 0, count = 0;
  bool addr_is_offset = true;
  struct Piece {
    uint64_t addr, offset, length;
  };
  std::vector<Piece> pieces;  // at most one per section header
  for (uint64_t i = 0; i < elf.section_headers.count; ++i) {
    const Elf64SectionHeader s = elf.section(i);
    auto name = section_name(elf, s.sh_name);
    if (!name) continue;
    const std::string_view n = as_chars(*name);
    if (n != ".text" && n != ".rodata" && n != ".data.rel.ro" && n != ".eh_frame") continue;
    if (sat_add(s.sh_addr, MM_PROGRAM_START) > MM_STACK_START) return fail(K::ValueOutOfBounds);
    const uint64_t length = s.sh_type == SHT_NOBITS ? 0 : s.sh_size;
    uint64_t end;
    if (__builtin_add_overflow(s.sh_offset, length, &end) || end > size) return fail(K::ValueOutOfBounds);
    lowest = std::min(lowest, s.sh_addr);
    highest = std::max(highest, sat_add(s.sh_addr, length));
    addr_is_offset = addr_is_offset && s.sh_addr == s.sh_offset;
    if (count == 0) first = i;
    last = i;
    ++count;
    pieces.push_back({s.sh_addr, s.sh_offset, length});
  }
  if (count == 0) lowest = 0;

  ReadOnlyRegion ro;
  ro.vm_addr = lowest >= (uint64_t{1} << 32) ? lowest : lowest + MM_PROGRAM_START;
  if (addr_is_offset && last - first + 1 == count && count > 0) {
    // Addresses equal offsets, so every candidate lies inside [lowest, highest) of the file.
    ro.bytes = ReadOnlyRegion::Range{lowest, highest};
    return ro;
  }
  const uint64_t length = highest < lowest ? 0 : highest - lowest;
  if (length > size) return fail(K::ValueOutOfBounds);
  Bytes buffer(length, 0);
  for (const Piece& p : pieces)
    if (p.length > 0) std::memcpy(buffer.data() + (p.addr - lowest), elf.bytes.data() + p.offset, p.length);
  ro.bytes = std::move(buffer);
  return ro;
}

}  // namespace pb::vm
