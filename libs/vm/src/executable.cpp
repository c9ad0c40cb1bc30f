#include "vm/executable.hpp"

#include <cstring>

#include "common/result.hpp"

namespace pb::vm {

SbpfVersion sbpf_version_from_flags(uint32_t e_flags) {
  return e_flags <= 4 ? static_cast<SbpfVersion>(e_flags) : SbpfVersion::Reserved;
}

uint32_t murmur3_32(ByteView bytes) {
  constexpr uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  uint32_t h = 0;
  const size_t blocks = bytes.size() / 4;
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* p = bytes.data() + 4 * i;
    uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = bytes.data() + 4 * blocks;
  uint32_t k = 0;
  switch (bytes.size() & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(bytes.size());
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

AlignedMemory::AlignedMemory(ByteView bytes) : size_(bytes.size()) {
  buffer_ = std::make_unique<uint8_t[]>(bytes.size() + ELF_COPY_ALIGN);  // zeroed
  auto addr = reinterpret_cast<uintptr_t>(buffer_.get());
  offset_ = (ELF_COPY_ALIGN - addr % ELF_COPY_ALIGN) % ELF_COPY_ALIGN;
  if (!bytes.empty()) std::memcpy(buffer_.get() + offset_, bytes.data(), bytes.size());
}

std::expected<uint32_t, ElfError> FunctionTable::register_hashed(const SyscallRegistry& syscalls, std::string_view name,
                                                                 uint64_t pc) {
  const bool entry = name == ENTRYPOINT_NAME;
  uint32_t key;
  if (entry) {
    key = murmur3_32(ENTRYPOINT_NAME);
  } else {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(pc >> (8 * i));
    key = murmur3_32(ByteView(le, 8));
  }
  if (syscalls.lookup(key)) return std::unexpected(ElfError::of(ElfError::Kind::SymbolHashCollision, key));
  auto r = register_function(key, entry ? ENTRYPOINT_NAME : std::string_view(), pc);
  if (!r) return std::unexpected(r.error());
  return key;
}

Executable::Executable(AlignedMemory elf_bytes, ReadOnlyRegion read_only, std::shared_ptr<const Loader> loader,
                       uint64_t text_vm_addr, TextRange text_range, uint64_t entry_pc, FunctionTable functions,
                       SbpfVersion version)
    : elf_bytes_(std::move(elf_bytes)),
      read_only_(std::move(read_only)),
      loader_(std::move(loader)),
      text_vm_addr_(text_vm_addr),
      text_range_(text_range),
      entry_pc_(entry_pc),
      functions_(std::move(functions)),
      version_(version) {
  PB_CHECK(loader_ != nullptr, "executable without a loader");
  PB_CHECK(version_ <= SbpfVersion::V4, "executable with the reserved version");
  PB_CHECK(text_range_.start <= text_range_.end && text_range_.end <= elf_bytes_.size(),
           "executable text outside its ELF copy");
  if (auto* r = std::get_if<ReadOnlyRegion::Range>(&read_only_.bytes))
    PB_CHECK(r->start <= r->end && r->end <= elf_bytes_.size(), "read-only range outside the ELF copy");
  if (version_ >= SbpfVersion::V3) {
    const uint64_t len = text_range_.end - text_range_.start;
    PB_CHECK(entry_pc_ < len / 8, "entry instruction outside the text");
  }
}

ByteView Executable::read_only_bytes() const {
  if (auto* r = std::get_if<ReadOnlyRegion::Range>(&read_only_.bytes))
    return elf_bytes_.view().subspan(r->start, r->end - r->start);
  return std::get<Bytes>(read_only_.bytes);
}

}  // namespace pb::vm
