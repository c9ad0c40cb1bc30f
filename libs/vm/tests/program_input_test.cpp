#include "vm/program_input.hpp"

#include <gtest/gtest.h>

#include "vm/account_store.hpp"
#include "vm/testing/accounts.hpp"

namespace pb::vm {
namespace {

using testing::MemoryAccountSource;

Key32 key(uint8_t b) { return testing::filled_key(b); }

uint64_t le64_at(const Bytes& b, size_t o) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | b[o + i];
  return v;
}

TEST(ProgramInputTest, EmptyInputIs48Bytes) {
  MemoryAccountSource src;
  CachedAccountStore store(src);
  ProgramInput in;
  in.program_id = key(9);
  auto s = serialize_input(in, store);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->buffer.size(), 48u);
  EXPECT_EQ(le64_at(s->buffer, 0), 0u);
  EXPECT_EQ(le64_at(s->buffer, 8), 0u);
  EXPECT_TRUE(std::equal(s->buffer.begin() + 16, s->buffer.end(), key(9).begin()));
}

TEST(ProgramInputTest, RecordLayoutDuplicatesAndWritableList) {
  MemoryAccountSource src;
  src.accounts[key(1)] = VmAccount{{10, 20, 30, 40, 50}, key(7), 1234, true};
  src.accounts[key(2)] = VmAccount{{}, key(8), 5, false};
  CachedAccountStore store(src);
  ProgramInput in;
  in.accounts = {{true, true, key(1)}, {false, false, key(2)}, {false, false, key(1)}};
  in.data = {0xaa, 0xbb};
  in.program_id = key(3);
  auto s = serialize_input(in, store);
  ASSERT_TRUE(s);
  const Bytes& b = s->buffer;
  EXPECT_EQ(le64_at(b, 0), 3u);
  // A: 88 + 5 + 10240 + 3 padding + 8 bytes, from offset 8.
  const size_t a = 8;
  EXPECT_EQ(b[a], 0xff);
  EXPECT_EQ(b[a + 1], 1);
  EXPECT_EQ(b[a + 2], 1);
  EXPECT_TRUE(std::equal(b.begin() + a + 8, b.begin() + a + 40, key(1).begin()));
  EXPECT_TRUE(std::equal(b.begin() + a + 40, b.begin() + a + 72, key(7).begin()));
  EXPECT_EQ(le64_at(b, a + 72), 1234u);
  EXPECT_EQ(le64_at(b, a + 80), 5u);
  EXPECT_EQ(b[a + 88], 10);
  const size_t record_a = 88 + 5 + 10240 + 3 + 8;
  const size_t bb = a + record_a;
  EXPECT_EQ(bb % 8, 0u);
  EXPECT_EQ(b[bb], 0xff);
  EXPECT_EQ(b[bb + 2], 0);
  const size_t record_b = 88 + 0 + 10240 + 0 + 8;
  const size_t dup = bb + record_b;
  // The duplicate mark: the first index with the same key and seven zero bytes.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(b[dup + i], 0) << i;
  EXPECT_EQ(le64_at(b, dup + 8), 2u);
  EXPECT_EQ(b[dup + 16], 0xaa);
  EXPECT_EQ(b.size(), dup + 8 + 8 + 2 + 32);
  ASSERT_EQ(s->writable.size(), 1u);
  EXPECT_EQ(s->writable[0].key, key(1));
  EXPECT_EQ(s->writable[0].length_offset, a + 80);
  EXPECT_EQ(s->writable[0].data, (Bytes{10, 20, 30, 40, 50}));
  // Each account is read from the source once.
  EXPECT_EQ(src.loads[key(1)], 1);
}

TEST(ProgramInputTest, RefusalsAndOnlyFirstOccurrenceFlagsCount) {
  MemoryAccountSource src;
  src.accounts[key(1)] = VmAccount{{1}, key(7), 0, false};
  CachedAccountStore store(src);
  ProgramInput in;
  in.accounts = {{false, true, key(1)}};
  EXPECT_EQ(serialize_input(in, store).error(), ProgramStatus::AccessDenied);
  in.accounts = {{false, false, key(5)}};
  EXPECT_EQ(serialize_input(in, store).error(), ProgramStatus::AccountNotFound);
  in.accounts = {{false, true, key(5)}};
  EXPECT_EQ(serialize_input(in, store).error(), ProgramStatus::AccountNotFound);
  // The duplicate's writable mark is neither checked nor written.
  in.accounts = {{false, false, key(1)}, {true, true, key(1)}};
  auto s = serialize_input(in, store);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->writable.empty());
}

TEST(ProgramInputTest, DuplicateIndexAbove255IsAGenericError) {
  MemoryAccountSource src;
  ProgramInput in;
  for (int i = 0; i < 257; ++i) {
    Key32 k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    src.accounts[k] = VmAccount{};
    in.accounts.push_back({false, false, k});
  }
  Key32 at256 = in.accounts[256].key;
  in.accounts.push_back({false, false, at256});
  CachedAccountStore store(src);
  EXPECT_EQ(serialize_input(in, store).error(), ProgramStatus::GenericError);
  in.accounts.back().key = in.accounts[255].key;
  CachedAccountStore store2(src);
  EXPECT_TRUE(serialize_input(in, store2));
}

struct WriteBack {
  MemoryAccountSource src;
  std::unique_ptr<CachedAccountStore> store;
  SerializedInput input;
  WriteBack() {
    src.accounts[key(1)] = VmAccount{{1, 2, 3}, key(7), 9, true};
    store = std::make_unique<CachedAccountStore>(src);
    ProgramInput in;
    in.accounts = {{false, true, key(1)}};
    input = *serialize_input(in, *store);
  }
  void set_length(uint64_t n) {
    for (int i = 0; i < 8; ++i) input.buffer[input.writable[0].length_offset + i] = static_cast<uint8_t>(n >> (8 * i));
  }
};

TEST(ProgramInputTest, WriteBackGrowthShrinkAndCommitRule) {
  {
    WriteBack w;
    w.set_length(3 + 10240);
    w.input.buffer[w.input.writable[0].length_offset + 8 + 3 + 10239] = 0x77;
    ASSERT_TRUE(write_back_input(w.input.buffer, w.input.writable, *w.store));
    const VmAccount* a = w.store->lookup(key(1));
    ASSERT_EQ(a->data.size(), 10243u);
    EXPECT_EQ(a->data.back(), 0x77);
    EXPECT_EQ(a->owner, key(7));
    EXPECT_EQ(a->balance, 9u);
  }
  {
    WriteBack w;
    w.set_length(3 + 10241);
    EXPECT_EQ(write_back_input(w.input.buffer, w.input.writable, *w.store).error(), ProgramStatus::BadPointer);
  }
  {
    WriteBack w;
    w.set_length(0);
    ASSERT_TRUE(write_back_input(w.input.buffer, w.input.writable, *w.store));
    EXPECT_TRUE(w.store->lookup(key(1))->data.empty());
    EXPECT_EQ(w.store->written().size(), 1u);
  }
  {
    // Unchanged data calls nothing, so an account only read is not committed.
    WriteBack w;
    ASSERT_TRUE(write_back_input(w.input.buffer, w.input.writable, *w.store));
    EXPECT_TRUE(w.store->written().empty());
    w.store->commit_to_source();
    ASSERT_TRUE(w.src.committed);
    EXPECT_TRUE(w.src.committed->empty());
  }
}

TEST(CachedAccountStoreTest, OperationsAndWhatACommitCarries) {
  MemoryAccountSource src;
  src.accounts[key(1)] = VmAccount{{1}, key(7), 3, true};
  src.accounts[key(2)] = VmAccount{{2}, key(7), 4, false};
  src.accounts[key(4)] = VmAccount{{4}, key(7), 0, true};
  CachedAccountStore store(src);

  EXPECT_EQ(store.write_access(key(9)).error(), ProgramStatus::AccountNotFound);
  EXPECT_EQ(store.write_access(key(2)).error(), ProgramStatus::AccessDenied);
  EXPECT_TRUE(store.write_access(key(1)));
  EXPECT_EQ(store.set_data(key(2), Bytes{5}).error(), ProgramStatus::AccessDenied);
  EXPECT_EQ(store.set_data(key(9), Bytes{5}).error(), ProgramStatus::AccessDenied);
  // create refuses a key the ledger knows even when the run never touched it.
  EXPECT_EQ(store.create(key(4), Bytes{}, true).error(), ProgramStatus::GenericError);
  ASSERT_TRUE(store.create(key(5), Bytes{8, 8}, false));
  EXPECT_EQ(store.create(key(5), Bytes{}, false).error(), ProgramStatus::GenericError);
  const VmAccount* created = store.lookup(key(5));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->owner, Key32{});
  EXPECT_EQ(created->balance, 0u);
  EXPECT_FALSE(created->writable);
  // A put of identical bytes still counts as a write.
  ASSERT_TRUE(store.set_data(key(1), Bytes{1}));
  ASSERT_EQ(*store.account_data(key(1)), Bytes{1});
  EXPECT_EQ(store.account_data(key(8)), nullptr);
  EXPECT_EQ(src.loads[key(9)], 1);  // the absent mark is cached
  (void)store.lookup(key(9));
  EXPECT_EQ(src.loads[key(9)], 1);

  store.commit_to_source();
  ASSERT_TRUE(src.committed);
  std::vector<Key32> keys;
  for (auto& [k, v] : *src.committed) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<Key32>{key(1), key(5)}));  // ordered; read-only key(2), key(4) absent
}

TEST(CachedAccountStoreTest, SourceErrorIsSticky) {
  MemoryAccountSource src;
  EXPECT_FALSE(src.failed());
  src.break_reads(Error("disk I/O error"));
  src.break_reads(Error("disk I/O error"));
  ASSERT_TRUE(src.failed());
  EXPECT_EQ(src.error()->text(), "disk I/O error");
  EXPECT_EQ(status_name(ProgramStatus::InvalidElf), "InvalidElf");
  EXPECT_EQ(status_name(ProgramStatus::InstrLimitExceeded), "InstrLimitExceeded");
}

}  // namespace
}  // namespace pb::vm
