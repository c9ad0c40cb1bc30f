#include "vm/memory_map.hpp"

#include <algorithm>
#include <limits>

#include "common/result.hpp"

namespace pb::vm {

VmResult<MemoryMap> MemoryMap::create(std::vector<MemoryRegion> regions, const VmConfig& config, SbpfVersion version) {
  regions.insert(regions.begin(), MemoryRegion{nullptr, 0, 0, false});
  std::stable_sort(regions.begin(), regions.end(),
                   [](const MemoryRegion& a, const MemoryRegion& b) { return a.vm_addr < b.vm_addr; });
  MemoryMap map;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i >= kMaxRegions || (regions[i].vm_addr >> 32) != i) return std::unexpected(VmError::invalid_memory_region(i));
    map.regions_[i] = regions[i];
  }
  map.count_ = regions.size();
  map.stack_frame_size_ = config.stack_frame_size;
  map.max_call_depth_ = config.max_call_depth;
  map.version_ = version;
  return map;
}

VmError MemoryMap::access_error(AccessKind kind, uint64_t address, uint64_t length) const {
  if (version_ == SbpfVersion::V0) {
    // Signed, saturating: an address far below the stack must not wrap into a small frame number.
    const int64_t signed_addr = static_cast<int64_t>(address);
    const int64_t base = static_cast<int64_t>(VM_STACK_START);
    int64_t diff;
    if (__builtin_sub_overflow(signed_addr, base, &diff)) diff = std::numeric_limits<int64_t>::min();
    const int64_t frame = diff / static_cast<int64_t>(stack_frame_size_);
    if (frame >= -1 && frame <= static_cast<int64_t>(max_call_depth_))
      return VmError::stack_access_violation(kind, address, length, frame);
  }
  const uint64_t rel = address - VM_PROGRAM_START;
  static constexpr const char* names[] = {"program", "stack", "heap", "input"};
  const char* name = rel > 0x3ffffffffULL ? "unknown" : names[rel >> 32];
  return VmError::access_violation(kind, address, length, name);
}

RunMemory build_memory_map(const Executable& executable, std::span<uint8_t> input) {
  RunMemory mem;
  mem.block = std::make_unique<uint8_t[]>(STACK_SIZE + HEAP_SIZE);  // zero-filled
  ByteView ro = executable.read_only_bytes();
  std::vector<MemoryRegion> regions;
  // The map never stores through a region that is not writable, so the cast cannot reach the
  // Executable's bytes.
  regions.push_back({const_cast<uint8_t*>(ro.data()), executable.read_only_vm_addr(), ro.size(), false});
  regions.push_back({mem.block.get(), VM_STACK_START, STACK_SIZE, true});
  regions.push_back({mem.block.get() + STACK_SIZE, VM_HEAP_START, HEAP_SIZE, true});
  if (!input.empty()) regions.push_back({input.data(), VM_INPUT_START, input.size(), true});
  auto map = MemoryMap::create(std::move(regions), executable.config(), executable.sbpf_version());
  if (!map) die("program, stack and heap must occupy separate SBPF regions: " + map.error().text());
  mem.map = *map;
  mem.initial_sp = VM_STACK_START + STACK_SIZE;
  return mem;
}

}  // namespace pb::vm
