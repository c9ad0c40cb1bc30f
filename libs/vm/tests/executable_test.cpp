#include "vm/executable.hpp"

#include <gtest/gtest.h>

#include "vm/syscalls.hpp"

namespace pb::vm {
namespace {

void handler_a(Vm&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
void handler_b(Vm&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}

TEST(Murmur3, KnownVectors) {
  EXPECT_EQ(murmur3_32(ByteView()), 0u);
  const uint8_t zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(murmur3_32(ByteView(zeros, 4)), 0x2362f9deu);
  // Keys of the entry function and of the seven system calls.
  EXPECT_EQ(murmur3_32("entrypoint"), 0x71e3cf81u);
  const uint32_t keys[] = {0xdb1fe5fa, 0x4c5ace11, 0x0784113c, 0xf7d96807, 0x2e717edf, 0x79f82cd4, 0x9a846ae7};
  for (size_t i = 0; i < SYSCALLS.size(); ++i) EXPECT_EQ(murmur3_32(SYSCALLS[i].name), keys[i]) << SYSCALLS[i].name;
  // Function keys hash the instruction index as 8 little-endian bytes.
  EXPECT_EQ(murmur3_32(ByteView(le64_bytes(0))), 0x63852afcu);
  EXPECT_EQ(murmur3_32(ByteView(le64_bytes(5))), 0x67c25ef7u);
  EXPECT_EQ(murmur3_32(ByteView(le64_bytes(100))), 0xc62b1070u);
}

TEST(SbpfVersionTest, FromFlags) {
  EXPECT_EQ(sbpf_version_from_flags(0), SbpfVersion::V0);
  EXPECT_EQ(sbpf_version_from_flags(4), SbpfVersion::V4);
  for (uint32_t f : {5u, 32u, 0xffffffffu}) EXPECT_EQ(sbpf_version_from_flags(f), SbpfVersion::Reserved);
}

TEST(AlignedMemoryTest, CopyIsAlignedAndExact) {
  for (size_t n : {0u, 1u, 17u, 100u}) {
    Bytes src(n);
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    AlignedMemory m(src);
    EXPECT_EQ(m.size(), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data()) % ELF_COPY_ALIGN, 0u);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), m.data()));
  }
}

TEST(FunctionTableTest, RegisterRules) {
  FunctionTable t;
  ASSERT_TRUE(t.register_function(7, "f", 3));
  ASSERT_TRUE(t.register_function(7, "other", 3));  // same value: unchanged, name kept
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.lookup(7)->name, "f");
  auto collision = t.register_function(7, "g", 4);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(), ElfError::of(ElfError::Kind::SymbolHashCollision, 7));
  EXPECT_EQ(t.lookup(7)->value, 3u);
  t.remove(7);
  EXPECT_EQ(t.lookup(7), nullptr);
}

TEST(FunctionTableTest, RegisterHashedNamesAndSyscallCollisions) {
  Loader loader;
  ASSERT_TRUE(loader.register_syscall("zolt_syscall_log", handler_a));
  ASSERT_TRUE(loader.register_syscall("zolt_syscall_log", handler_a));
  auto clash = loader.register_syscall("zolt_syscall_log", handler_b);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, ElfError::Kind::SymbolHashCollision);

  FunctionTable t;
  auto entry = t.register_entrypoint(loader.syscalls, 2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, 0x71e3cf81u);
  EXPECT_EQ(t.lookup(*entry)->name, "entrypoint");
  auto other = t.register_hashed(loader.syscalls, "helper", 5);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0x67c25ef7u);
  EXPECT_EQ(t.lookup(*other)->name, "");
  // Another pc under the entry key collides.
  EXPECT_FALSE(t.register_entrypoint(loader.syscalls, 3));

  // A function whose key is a system call's key cannot be registered.
  Loader by_pc;
  ASSERT_TRUE(by_pc.syscalls.register_function(0x67c25ef7u, "looks like pc 5", handler_a));
  FunctionTable u;
  auto r = u.register_hashed(by_pc.syscalls, "", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ElfError::of(ElfError::Kind::SymbolHashCollision, 0x67c25ef7u));
  EXPECT_TRUE(u.empty());
}

TEST(SyscallContextTest, ChargingRule) {
  SyscallContext ctx;
  ctx.remaining = 100;
  ASSERT_TRUE(ctx.charge(40));
  EXPECT_EQ(ctx.remaining, 60u);
  ASSERT_TRUE(ctx.charge(60));
  EXPECT_EQ(ctx.remaining, 0u);
  ctx.remaining = 100;
  auto r = ctx.charge(101);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_instruction_limit());
  EXPECT_EQ(r.error().kind(), VmError::Kind::SyscallError);
  EXPECT_EQ(ctx.remaining, 0u);
  ctx.remaining = UINT64_MAX;
  EXPECT_FALSE(ctx.charge(50, UINT64_MAX / 4, 10));  // the product overflows
  EXPECT_EQ(ctx.remaining, 0u);
  ctx.remaining = 10;
  ctx.charge_instructions(25);
  EXPECT_EQ(ctx.remaining, 0u);
}

}  // namespace
}  // namespace pb::vm
