/*
 * Drives the store of signed checkpoint records against an in-memory database and checks three
 * things: the roots reported for a height, the records kept, and the lines printed on standard
 * error. The fixture owns one connection and one lock, which a test can mark failed. Tests push
 * encoded records through store() and then look at the checkpoints table with plain SQL. An empty
 * string from store() means that nothing was reported, not that a row was written, so the row
 * counts are checked beside it.
 */
#include "ledgerd/engine/checkpoint_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agreement/checkpoint.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/chain_params.hpp"

namespace pb {
namespace {

using db::Connection;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// A record as a voter signs it; the signature bytes only need to differ between records here.
CheckpointBytes record(uint16_t voter, uint64_t height, uint8_t variant = 0) {
  // Two calls that differ only in variant give the same voter and height but other bytes, which is
  // what makes a conflict: record(2, 50) against record(2, 50, 7).
  Sig64 sig;
  sig.fill(variant);
  return encode_checkpoint(height, {filled(1), filled(2), filled(3), Hash32{}}, voter, sig);
}

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_chain_params_schema(conn_));
    ASSERT_TRUE(create_commitment_schema(conn_));
  }
  // What store_checkpoint prints on standard error.
  std::string store(uint16_t voter, ByteView bytes) {
    ::testing::internal::CaptureStderr();
    store_checkpoint(lock_, conn_, voter, bytes);
    return ::testing::internal::GetCapturedStderr();
  }
  // The condition is pasted into the SQL text; the default "1" is true for every row and counts
  // the whole table.
  int64_t count(std::string_view where = "1") {
    return conn_.query_int64("SELECT count(*) FROM checkpoints WHERE " + std::string(where)).value();
  }
  // The size of the account root is a parameter so that a test can store one of the wrong length;
  // the other root is 32 bytes in every row.
  void commitments_row(int64_t height, size_t account_root_size) {
    auto st = conn_.prepare("INSERT INTO commitments VALUES(?1,?2,?3,1)").value();
    ASSERT_TRUE(st.bind_int64(1, height));
    ASSERT_TRUE(st.bind_blob(2, Bytes(account_root_size, 0xAA)));
    ASSERT_TRUE(st.bind_blob(3, Bytes(32, 0xBB)));
    ASSERT_TRUE(st.run());
  }

  Connection conn_ = Connection::open_memory().value();
  PoisonMutex lock_{"bank lock unavailable"};
};

TEST_F(Checkpoints, RootsFollowTheCommitmentSwitchAndRows) {
  commitments_row(5, 32);
  commitments_row(6, 31);
  // Off: disabled for every height, and received records are still kept.
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 5), CheckpointRoots::disabled());
  EXPECT_EQ(store(1, record(1, 5)), "");
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(enable_state_commitment(conn_));
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 5), CheckpointRoots::ready({filled(0xAA), filled(0xBB), Hash32{}}));
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 6), CheckpointRoots::not_yet());  // a 31-byte root
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 7), CheckpointRoots::not_yet());  // not applied yet
  // This height is 2^63, one more than a signed 64-bit SQLite integer can hold; the answer is
  // still not_yet, not an error.
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 9223372036854775808u), CheckpointRoots::not_yet());

  {
    // The mark takes effect for later lock() calls once this guard is gone. Height 5 was ready a
    // moment ago, so the not_yet below comes from the lock alone.
    auto g = lock_.lock().value();
    g.mark_failed();
  }
  EXPECT_EQ(checkpoint_roots(lock_, conn_, 5), CheckpointRoots::not_yet());
  EXPECT_EQ(store(2, record(2, 5)), "");  // silently nothing
  EXPECT_EQ(count(), 1);
}

TEST_F(Checkpoints, OneRecordPerVoterAndHeightAndConflictsAreReported) {
  EXPECT_EQ(store(2, record(2, 50)), "");
  EXPECT_EQ(store(2, record(2, 50)), "");  // the same record again
  EXPECT_EQ(count(), 1);
  // The first record wins: the conflict is printed and the stored blob, read back below, still
  // equals record(2, 50).
  EXPECT_EQ(store(2, record(2, 50, 7)), "checkpoint: voter 2 signed two different checkpoints for height 50\n");
  auto st = conn_.prepare("SELECT message FROM checkpoints WHERE height=50 AND voter=2").value();
  ASSERT_TRUE(st.step().value());
  const ByteView kept = st.column_blob(0).value();
  const CheckpointBytes first = record(2, 50);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), first.begin(), first.end()));

  // Rows are keyed by the caller's voter id, not the one inside the record.
  EXPECT_EQ(store(3, record(2, 50, 7)), "");
  EXPECT_EQ(count("voter=3"), 1);
}

TEST_F(Checkpoints, MalformedRecordsAreRefusedWithALine) {
  // A height of 2^63 fits the record's unsigned field but not the signed integer it is stored as,
  // so the record is refused on conversion.
  const CheckpointBytes r = record(1, 9223372036854775808u);
  EXPECT_EQ(store(1, r), "checkpoint: out of range integral type conversion attempted\n");
  const CheckpointBytes ok = record(1, 10);
  EXPECT_EQ(store(1, ByteView(ok).first(201)), "checkpoint: a checkpoint record is 201 bytes, not 202\n");
  Bytes longer(ok.begin(), ok.end());
  longer.push_back(0);
  EXPECT_EQ(store(1, longer), "checkpoint: a checkpoint record is 203 bytes, not 202\n");
  EXPECT_EQ(count(), 0);
}

TEST_F(Checkpoints, OnlyTheLastTenThousandHeightsAreKept) {
  EXPECT_EQ(store(0, record(0, 1)), "");
  EXPECT_EQ(store(0, record(0, 9000)), "");
  EXPECT_EQ(count(), 2);  // nothing deleted below height 10000
  // These rows bypass store_checkpoint to sit around the edge of the window. Storing height 25000
  // puts the edge at 25000 - 10000 = 15000: rows at or below it go, among them 1 and 9000, and
  // 15001 stays.
  ASSERT_TRUE(
      conn_.execute_batch("INSERT INTO checkpoints VALUES(14999,0,x'00'),(15000,0,x'00'),(15001,0,x'00'),"
                          "(20000,0,x'00')"));
  EXPECT_EQ(store(1, record(1, 25000)), "");
  EXPECT_EQ(count("height<=15000"), 0);
  EXPECT_EQ(count(), 3);  // 15001, 20000 and 25000
  // A conflict prunes nothing.
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO checkpoints VALUES(1000,0,x'00')"));
  // Variant 9 conflicts with the record kept for voter 1 at 25000. Height 1000 lies below the edge
  // of 15000, so it would vanish if a refused record still pruned.
  EXPECT_NE(store(1, record(1, 25000, 9)), "");
  EXPECT_EQ(count("height=1000"), 1);
}

TEST_F(Checkpoints, SqlErrorsArePrintedNotPassedOn) {
  ASSERT_TRUE(conn_.execute_batch("DROP TABLE checkpoints"));
  const std::string line = store(1, record(1, 10));
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind("checkpoint: ", 0), 0u) << line;
  EXPECT_NE(line.find("no such table: checkpoints"), std::string::npos) << line;
}

}  // namespace
}  // namespace pb
