#pragma once
// The records a loaded program consists of: its instruction-set version, the aligned copy of its
// file, the 32-bit key function, the function registries, the machine settings, the shared
// loader (settings plus system calls), the read-only data and the Executable itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "vm/errors.hpp"

namespace pb::vm {

template <class T>
using VmResult = std::expected<T, VmError>;
using VmStatus = std::expected<void, VmError>;

enum class SbpfVersion : uint8_t { V0 = 0, V1 = 1, V2 = 2, V3 = 3, V4 = 4, Reserved = 5 };

// The version named by the ELF header's e_flags: 0 to 4 as themselves, anything else Reserved.
SbpfVersion sbpf_version_from_flags(uint32_t e_flags);

// Feature gates shared by the verifier and the interpreter, so the two agree on every opcode.
inline bool dynamic_stack_frames(SbpfVersion v) { return v >= SbpfVersion::V1; }
inline bool new_encodings(SbpfVersion v) { return v >= SbpfVersion::V2; }
inline bool static_syscalls(SbpfVersion v) { return v >= SbpfVersion::V3; }

inline constexpr size_t ELF_COPY_ALIGN = 16;
inline constexpr std::string_view ENTRYPOINT_NAME = "entrypoint";

// MurmurHash3, x86 32-bit variant, seed 0: the key of system calls and internal functions.
uint32_t murmur3_32(ByteView bytes);
inline uint32_t murmur3_32(std::string_view s) { return murmur3_32(as_bytes(s)); }

// A heap copy of a byte string whose first byte lies at a 16-byte aligned address. The owner may
// change the copy in place; its length never changes.
class AlignedMemory {
 public:
  AlignedMemory() = default;
  explicit AlignedMemory(ByteView bytes);

  uint8_t* data() { return buffer_ ? buffer_.get() + offset_ : nullptr; }
  const uint8_t* data() const { return buffer_ ? buffer_.get() + offset_ : nullptr; }
  size_t size() const { return size_; }
  ByteView view() const { return ByteView(data(), size_); }
  std::span<uint8_t> mutable_view() { return std::span<uint8_t>(data(), size_); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

// A map ordered by 32-bit key. In an Executable the value is an instruction index; in the Loader
// it is a system-call handler. A failed registration leaves the table unchanged.
template <class V>
class BasicFunctionTable {
 public:
  struct Entry {
    std::string name;
    V value;
  };

  const Entry* lookup(uint32_t key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Same key with the same value: nothing changes (the stored name stays). Same key with another
  // value: SymbolHashCollision(key).
  std::expected<void, ElfError> register_function(uint32_t key, std::string_view name, V value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.value == value) return {};
      return std::unexpected(ElfError::of(ElfError::Kind::SymbolHashCollision, key));
    }
    entries_.emplace(key, Entry{std::string(name), value});
    return {};
  }

  void remove(uint32_t key) { entries_.erase(key); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::map<uint32_t, Entry>& entries() const { return entries_; }

 private:
  std::map<uint32_t, Entry> entries_;
};

struct Vm;
// A system call: reads its arguments r1 to r5, reaches the run through the Vm and leaves its
// outcome (a value for r0, or a SyscallError) in the Vm's result.
using SyscallHandler = void (*)(Vm& vm, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t r4, uint64_t r5);
using SyscallRegistry = BasicFunctionTable<SyscallHandler>;

// Internal functions of a program: key to instruction index.
class FunctionTable : public BasicFunctionTable<uint64_t> {
 public:
  // key = murmur3_32("entrypoint") for the name "entrypoint", else murmur3_32(pc as 8 little-endian
  // bytes). A key that names a system call is a SymbolHashCollision. The stored name is
  // "entrypoint" for the entry function and empty otherwise.
  std::expected<uint32_t, ElfError> register_hashed(const SyscallRegistry& syscalls, std::string_view name,
                                                    uint64_t pc);
  std::expected<uint32_t, ElfError> register_entrypoint(const SyscallRegistry& syscalls, uint64_t pc) {
    return register_hashed(syscalls, ENTRYPOINT_NAME, pc);
  }
};

// The machine settings; every load uses exactly these values.
struct VmConfig {
  uint64_t max_call_depth = 64;
  uint64_t stack_frame_size = 4096;
  SbpfVersion enabled_min = SbpfVersion::V0;
  SbpfVersion enabled_max = SbpfVersion::V4;
  bool translate_addresses = true;
  bool stack_frame_gaps = true;
  bool instruction_meter = true;
  bool aligned_memory_map = true;
};

// Settings plus the system-call registry. Filled by one owner, then shared read-only.
struct Loader {
  VmConfig config;
  SyscallRegistry syscalls;

  // Registers a system call under murmur3_32(name); the same handler twice changes nothing,
  // another handler under an existing key fails.
  std::expected<uint32_t, ElfError> register_syscall(std::string_view name, SyscallHandler handler) {
    uint32_t key = murmur3_32(name);
    auto r = syscalls.register_function(key, name, handler);
    if (!r) return std::unexpected(r.error());
    return key;
  }
};

// The program's read-only data as the guest sees it: a range of the Executable's ELF copy, or a
// buffer of its own.
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
};

struct ReadOnlyRegion {
  using Range = ByteRange;
  uint64_t vm_addr = 0;
  std::variant<Range, Bytes> bytes;
};

// A loaded program. Built once, never changed afterwards; owns its ELF copy, its own-buffer
// read-only bytes and its functions, and holds one reference to its Loader.
class Executable {
 public:
  using TextRange = ByteRange;

  // Checks the record's invariants (ranges inside the copy, entry inside the text for V3/V4) and
  // stops the process on a breach: callers build it from checked input.
  Executable(AlignedMemory elf_bytes, ReadOnlyRegion read_only, std::shared_ptr<const Loader> loader,
             uint64_t text_vm_addr, TextRange text_range, uint64_t entry_pc, FunctionTable functions,
             SbpfVersion version);

  ByteView elf_bytes() const { return elf_bytes_.view(); }
  ByteView text() const { return elf_bytes_.view().subspan(text_range_.start, text_range_.end - text_range_.start); }
  TextRange text_range() const { return text_range_; }
  ByteView read_only_bytes() const;
  uint64_t read_only_vm_addr() const { return read_only_.vm_addr; }
  const ReadOnlyRegion& read_only() const { return read_only_; }
  uint64_t text_vm_addr() const { return text_vm_addr_; }
  uint64_t entry_pc() const { return entry_pc_; }
  const FunctionTable& functions() const { return functions_; }
  const Loader& loader() const { return *loader_; }
  const std::shared_ptr<const Loader>& shared_loader() const { return loader_; }
  const VmConfig& config() const { return loader_->config; }
  SbpfVersion sbpf_version() const { return version_; }

 private:
  AlignedMemory elf_bytes_;
  ReadOnlyRegion read_only_;
  std::shared_ptr<const Loader> loader_;
  uint64_t text_vm_addr_;
  TextRange text_range_;
  uint64_t entry_pc_;
  FunctionTable functions_;
  SbpfVersion version_;
};

}  // namespace pb::vm
