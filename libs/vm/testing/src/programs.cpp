#include "vm/testing/programs.hpp"

namespace pb::vm::testing {

std::unique_ptr<Executable> executable_from_text(ByteView text, SbpfVersion version, ByteView rodata, uint64_t entry_pc,
                                                 std::shared_ptr<const Loader> loader, FunctionTable functions) {
  if (!loader) loader = std::make_shared<const Loader>();
  Bytes all(text.begin(), text.end());
  all.insert(all.end(), rodata.begin(), rodata.end());
  const bool strict = version >= SbpfVersion::V3;
  ReadOnlyRegion ro;
  ro.vm_addr = 0x100000000;
  if (strict)
    ro.bytes = ReadOnlyRegion::Range{text.size(), all.size()};
  else
    ro.bytes = ReadOnlyRegion::Range{0, all.size()};
  if (!strict) (void)functions.register_entrypoint(loader->syscalls, entry_pc);
  return std::make_unique<Executable>(AlignedMemory(all), std::move(ro), std::move(loader), strict ? 0 : 0x100000000,
                                      Executable::TextRange{0, text.size()}, entry_pc, std::move(functions), version);
}

}  // namespace pb::vm::testing
