#include "vm/program_loader.hpp"

#include "common/output_line.hpp"
#include "vm/elf_loader.hpp"
#include "vm/syscalls.hpp"
#include "vm/verifier.hpp"

namespace pb::vm {

namespace {

constexpr uint16_t ET_DYN = 3;
constexpr uint64_t SHF_EXECINSTR = 4;
constexpr uint32_t PT_LOAD = 1, PF_X = 1, PF_W = 2;
constexpr uint8_t STT_FUNC = 2;

std::unexpected<ProgramStatus> refuse() { return std::unexpected(ProgramStatus::InvalidElf); }

// The error text can carry a section name or other bytes of the submitted file: escaped, it can
// neither end the line nor forge a key of the per-block lines that share standard output.
void print_refusal(std::string_view prefix, const VmError& error) {
  std::string line(prefix);
  line += escape_log_text(error.text());
  print_output_line(line);
}

}  // namespace

bool has_entrypoint_symbol(const ElfFile& elf, uint64_t text_index, uint64_t e_entry) {
  for (const ElfFileSymbol& s : elf.dynamic_symbols)
    if ((s.st_info & 0x0f) == STT_FUNC && s.st_shndx == text_index && s.st_value == e_entry &&
        as_chars(s.name) == ENTRYPOINT_NAME)
      return true;
  return false;
}

std::shared_ptr<const Loader> make_program_loader() {
  auto loader = std::make_shared<Loader>();
  for (const SyscallRow& row : SYSCALLS)
    if (!loader->register_syscall(row.name, row.handler)) return nullptr;
  return loader;
}

LoadResult load_elf(ByteView bytes) {
  auto parsed = read_elf_file(bytes);
  if (!parsed) return refuse();
  const ElfFile& elf = *parsed;

  const ElfFileSection* text = nullptr;
  uint64_t text_index = 0;
  for (uint64_t i = 0; i < elf.sections.size() && !text; ++i)
    if (as_chars(elf.sections[i].name) == ".text") {
      text = &elf.sections[i];
      text_index = i;
    }
  if (!text) return refuse();
  if (elf.e_type != ET_DYN || text->sh_size == 0 || (text->sh_flags & SHF_EXECINSTR) == 0 ||
      elf.e_entry != text->sh_addr)
    return refuse();

  if (elf.e_flags != 0) {
    if (elf.e_entry != 0) return refuse();
  } else {
    const bool relocated = elf.rela_count > 0 || elf.rel_count > 0 || elf.plt_count > 0;
    if ((relocated || elf.e_entry != 0) && elf.e_entry != text->sh_offset) return refuse();
    if (relocated && !has_entrypoint_symbol(elf, text_index, elf.e_entry)) return refuse();
  }

  for (const ElfFileSegment& s : elf.segments)
    if (s.p_type == PT_LOAD && (s.p_flags & PF_X) != 0 && (s.p_flags & PF_W) != 0) return refuse();

  auto loader = make_program_loader();
  if (!loader) return refuse();

  auto executable = from_elf(bytes, std::move(loader));
  if (!executable) {
    print_refusal("🛑  Executable::from_elf failed: ", executable.error());
    return refuse();
  }
  if (auto verified = verify_bytecode(**executable); !verified) {
    print_refusal("🛑  sBPF verifier rejected ELF: ", verified.error());
    return refuse();
  }
  return std::move(*executable);
}

LoadResult load_program(ByteView bytes) { return load_elf(bytes); }

}  // namespace pb::vm
