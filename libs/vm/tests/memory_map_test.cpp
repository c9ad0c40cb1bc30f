#include "vm/memory_map.hpp"

#include <gtest/gtest.h>

#include "vm/testing/programs.hpp"

namespace pb::vm {
namespace {

using testing::executable_from_text;

struct RunFixture {
  std::unique_ptr<Executable> exe;
  Bytes input;
  RunMemory mem;
};

RunFixture make_run(SbpfVersion v, size_t input_len = 64) {
  RunFixture r;
  const Bytes text(16, 0), rodata{1, 2, 3, 4, 5, 6, 7, 8};
  r.exe = executable_from_text(text, v, rodata);
  r.input.assign(input_len, 0);
  r.mem = build_memory_map(*r.exe, r.input);
  return r;
}

struct Case {
  SbpfVersion version;
  AccessKind kind;
  uint64_t address;
  uint64_t length;
  const char* error;  // null: the translation succeeds
};

TEST(MemoryMapTest, TranslateTable) {
  using enum AccessKind;
  const SbpfVersion V0 = SbpfVersion::V0, V1 = SbpfVersion::V1, V2 = SbpfVersion::V2;
  const Case cases[] = {
      {V0, Load, 0x200000fff, 1, nullptr},
      {V0, Load, 0x200000fff, 2, "Access violation in stack frame 0 at address 0x200000fff of size 2"},
      {V1, Load, 0x200000fff, 2, "Access violation in stack section at address 0x200000fff of size 2"},
      {V0, Load, 0x200002ff8, 8, "Access violation in stack frame 2 at address 0x200002ff8 of size 8"},
      {V1, Load, 0x200002ff8, 8, "Access violation in stack section at address 0x200002ff8 of size 8"},
      {V0, Load, 0x1fffff000, 1, "Access violation in stack frame -1 at address 0x1fffff000 of size 1"},
      {V0, Load, 0x1ffffe000, 1, "Access violation in program section at address 0x1ffffe000 of size 1"},
      // A read-only region refuses stores even in bounds.
      {V1, Store, 0x100000000, 1, "Access violation in program section at address 0x100000000 of size 1"},
      {V1, Load, 0x100000000, 24, nullptr},
      {V1, Load, 0x100000000, 25, "Access violation in program section at address 0x100000000 of size 25"},
      {V1, Load, 0xfffffff8, 8, "Access violation in unknown section at address 0xfffffff8 of size 8"},
      {V1, Load, 0, 0, "Access violation in unknown section at address 0x0 of size 0"},
      {V1, Load, 0x500000000, 1, "Access violation in unknown section at address 0x500000000 of size 1"},
      {V2, Store, 0x400000000, 64, nullptr},
      {V2, Store, 0x40000003c, 4, nullptr},
      {V2, Store, 0x400000040, 4, "Access violation in input section at address 0x400000040 of size 4"},
      // The heap's last 4 bytes take no 8-byte store; a zero-length access at a region's end succeeds.
      {V1, Store, 0x300007ffc, 8, "Access violation in heap section at address 0x300007ffc of size 8"},
      {V1, Store, 0x300007ffc, 4, nullptr},
      {V1, Load, 0x300008000, 0, nullptr},
      {V1, Load, 0x200001000, 0, nullptr},
      // Offsets near 2^64 must not wrap into bounds.
      {V1, Load, 0x300000010, UINT64_MAX,
       "Access violation in heap section at address 0x300000010 of size 18446744073709551615"},
      {V1, Load, 0xffffffffffffffff, 2, "Access violation in unknown section at address 0xffffffffffffffff of size 2"},
  };
  for (const Case& c : cases) {
    RunFixture r = make_run(c.version);
    auto t = r.mem.map.translate(c.kind, c.address, c.length);
    if (!c.error) {
      EXPECT_TRUE(t) << std::hex << c.address << " " << t.error().text();
    } else {
      ASSERT_FALSE(t) << std::hex << c.address;
      EXPECT_EQ(t.error().text(), c.error);
    }
  }
}

TEST(MemoryMapTest, ErrorsCarryKindAndFrame) {
  RunFixture r = make_run(SbpfVersion::V0);
  auto t = r.mem.map.translate(AccessKind::Store, 0x200002ff8, 8);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), VmError::Kind::StackAccessViolation);
  EXPECT_EQ(t.error().access_kind(), AccessKind::Store);
  EXPECT_EQ(t.error().frame(), 2);
  // Far below the stack the frame number saturates instead of wrapping into a small one.
  auto far = r.mem.map.translate(AccessKind::Load, 0x8000000000000000ULL, 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind(), VmError::Kind::AccessViolation);
  EXPECT_EQ(far.error().region(), "unknown");
}

TEST(MemoryMapTest, LittleEndianLoadsAndStores) {
  RunFixture r = make_run(SbpfVersion::V1);
  const MemoryMap& m = r.mem.map;
  ASSERT_TRUE(m.store<8>(VM_HEAP_START + 3, 0x1122334455667788ULL));
  EXPECT_EQ(*m.load<1>(VM_HEAP_START + 3), 0x88u);
  EXPECT_EQ(*m.load<2>(VM_HEAP_START + 3), 0x7788u);
  EXPECT_EQ(*m.load<4>(VM_HEAP_START + 7), 0x11223344u);
  ASSERT_TRUE(m.store<2>(VM_HEAP_START + 3, 0xabcdef));
  EXPECT_EQ(*m.load<8>(VM_HEAP_START + 3), 0x112233445566cdefULL);
  EXPECT_EQ(*m.load<8>(VM_PROGRAM_START + 16), 0x0807060504030201ULL);
  // A failed store touches nothing.
  EXPECT_FALSE(m.store<8>(VM_PROGRAM_START + 16, 0));
  EXPECT_EQ(*m.load<1>(VM_PROGRAM_START + 16), 1u);
  EXPECT_EQ(r.mem.initial_sp, 0x200001000u);
}

TEST(MemoryMapTest, RegionsMustLieInTheirSlots) {
  VmConfig cfg;
  uint8_t buf[8];
  auto ok =
      MemoryMap::create({{buf, VM_STACK_START, 8, true}, {buf, VM_PROGRAM_START, 8, false}}, cfg, SbpfVersion::V1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->region_count(), 3u);
  auto gap =
      MemoryMap::create({{buf, VM_PROGRAM_START, 8, false}, {buf, VM_HEAP_START, 8, true}}, cfg, SbpfVersion::V1);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), VmError::invalid_memory_region(2));
  // No input region when the input is empty: its slot then holds nothing.
  RunFixture r = make_run(SbpfVersion::V1, 0);
  EXPECT_EQ(r.mem.map.region_count(), 4u);
  EXPECT_FALSE(r.mem.map.translate(AccessKind::Load, VM_INPUT_START, 0));
}

}  // namespace
}  // namespace pb::vm
