#pragma once
// The memory map of a run: the guest address space cut into 4 GiB slots, one region per slot
// (read-only program data, stack, heap, serialised input). Every load, store and system-call
// pointer goes through translate(); a failed translation touches no memory.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vm/errors.hpp"
#include "vm/executable.hpp"

namespace pb::vm {

inline constexpr uint64_t VM_PROGRAM_START = 0x100000000;
inline constexpr uint64_t VM_STACK_START = 0x200000000;
inline constexpr uint64_t VM_HEAP_START = 0x300000000;
inline constexpr uint64_t VM_INPUT_START = 0x400000000;
inline constexpr uint64_t STACK_SIZE = 4096;
inline constexpr uint64_t HEAP_SIZE = 0x8000;

// One contiguous range of guest addresses backed by host bytes the region does not own.
struct MemoryRegion {
  uint8_t* host = nullptr;
  uint64_t vm_addr = 0;
  uint64_t length = 0;
  bool writable = false;
};

class MemoryMap {
 public:
  // At most this many slots (index 0 plus program, stack, heap, input and room to spare).
  static constexpr size_t kMaxRegions = 8;

  // Orders the regions behind an empty read-only region at address 0; the region at position i
  // must lie in slot i, else InvalidMemoryRegion(i).
  static VmResult<MemoryMap> create(std::vector<MemoryRegion> regions, const VmConfig& config, SbpfVersion version);

  // The host address of the first byte of [address, address + length), or null. One shift, one
  // index and two comparisons: this is on the path of every load and store.
  uint8_t* host_or_null(AccessKind kind, uint64_t address, uint64_t length) const {
    const uint64_t slot = address >> 32;
    if (address < VM_PROGRAM_START || slot >= count_) return nullptr;
    const MemoryRegion& r = regions_[slot];
    if (kind == AccessKind::Store && !r.writable) return nullptr;
    if (address < r.vm_addr) return nullptr;
    const uint64_t offset = address - r.vm_addr;
    if (length > r.length || offset > r.length - length) return nullptr;
    return r.host + offset;
  }

  VmResult<uint8_t*> translate(AccessKind kind, uint64_t address, uint64_t length) const {
    if (uint8_t* p = host_or_null(kind, address, length)) return p;
    return std::unexpected(access_error(kind, address, length));
  }

  // The wording of a failed translation: a stack frame under V0 when the address lies near the
  // stack, else the section named by the address's slot.
  VmError access_error(AccessKind kind, uint64_t address, uint64_t length) const;

  template <size_t N>
  VmResult<uint64_t> load(uint64_t address) const {
    const uint8_t* p = host_or_null(AccessKind::Load, address, N);
    if (!p) return std::unexpected(access_error(AccessKind::Load, address, N));
    return load_le<N>(p);
  }
  template <size_t N>
  VmStatus store(uint64_t address, uint64_t value) const {
    uint8_t* p = host_or_null(AccessKind::Store, address, N);
    if (!p) return std::unexpected(access_error(AccessKind::Store, address, N));
    store_le<N>(p, value);
    return {};
  }

  // Guest memory is little-endian, as is every host this builds for.
  template <size_t N>
  static uint64_t load_le(const uint8_t* p) {
    static_assert(std::endian::native == std::endian::little);
    uint64_t v = 0;
    std::memcpy(&v, p, N);
    return v;
  }
  template <size_t N>
  static void store_le(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, N);
  }

  size_t region_count() const { return count_; }
  const MemoryRegion& region(size_t slot) const { return regions_[slot]; }

 private:
  std::array<MemoryRegion, kMaxRegions> regions_{};
  size_t count_ = 0;
  uint64_t stack_frame_size_ = 4096;
  uint64_t max_call_depth_ = 64;
  SbpfVersion version_ = SbpfVersion::V0;
};

// The memory of one run: the zero-filled stack and heap block it owns, and the map over it, the
// program's read-only bytes and the caller's input buffer. The map borrows the Executable and
// the input: both must outlive it.
struct RunMemory {
  std::unique_ptr<uint8_t[]> block;  // STACK_SIZE + HEAP_SIZE bytes
  MemoryMap map;
  uint64_t initial_sp = VM_STACK_START + STACK_SIZE;
};

// Builds the map of a run. The input region is present only when the input is not empty. An
// Executable whose read-only data does not lie in the program slot breaks a load invariant and
// stops the process.
RunMemory build_memory_map(const Executable& executable, std::span<uint8_t> input);

}  // namespace pb::vm
