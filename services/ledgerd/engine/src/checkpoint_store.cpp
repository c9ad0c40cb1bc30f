#include "ledgerd/engine/checkpoint_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agreement/checkpoint.hpp"
#include "ledgerd/commitment/commitment.hpp"
#include "platform/console.hpp"

namespace pb {

namespace {

constexpr std::string_view kLoadRoots = "SELECT account_root, result_root FROM commitments WHERE height=?1";
constexpr std::string_view kInsert = "INSERT OR IGNORE INTO checkpoints(height,voter,message) VALUES(?1,?2,?3)";
constexpr std::string_view kLoadStored = "SELECT message FROM checkpoints WHERE height=?1 AND voter=?2";
constexpr std::string_view kPrune = "DELETE FROM checkpoints WHERE height<=?1";

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Result<std::array<Hash32, 2>> stored_roots(db::Connection& conn, int64_t height) {
  auto st = PB_TRY(conn.cached(kLoadRoots));
  PB_TRY_VOID(st.bind_int64(1, height));
  if (!PB_TRY(st.step())) return fail("no commitments row");
  return std::array<Hash32, 2>{PB_TRY(st.column_blob32(0)), PB_TRY(st.column_blob32(1))};
}

}  // namespace

CheckpointRoots checkpoint_roots(PoisonMutex& bank_lock, db::Connection& write_conn, uint64_t height) {
  auto guard = bank_lock.lock();
  if (!guard || height > kMaxSigned) return CheckpointRoots::not_yet();
  if (!state_commitment_enabled(write_conn)) return CheckpointRoots::disabled();
  auto roots = stored_roots(write_conn, static_cast<int64_t>(height));
  if (!roots) return CheckpointRoots::not_yet();
  return CheckpointRoots::ready({(*roots)[0], (*roots)[1], Hash32{}});
}

Status store_checkpoint_record(db::Connection& conn, uint16_t voter, ByteView record) {
  if (record.size() != kCheckpointRecordSize)
    return fail(fmt::format("a checkpoint record is {} bytes, not {}", record.size(), kCheckpointRecordSize));
  Reader in(record);
  in.skip(2);
  const uint64_t height = *in.be64();
  if (height > kMaxSigned) return fail("out of range integral type conversion attempted");
  const int64_t h = static_cast<int64_t>(height);
  {
    auto st = PB_TRY(conn.cached(kInsert));
    PB_TRY_VOID(st.bind_int64(1, h));
    PB_TRY_VOID(st.bind_int64(2, voter));
    PB_TRY_VOID(st.bind_blob(3, record));
    PB_TRY_VOID(st.run());
  }
  if (conn.changes() == 0) {
    auto st = PB_TRY(conn.cached(kLoadStored));
    PB_TRY_VOID(st.bind_int64(1, h));
    PB_TRY_VOID(st.bind_int64(2, voter));
    // The row may have gone between the two statements only if something else deleted it; then
    // there is nothing to compare with.
    if (PB_TRY(st.step())) {
      const ByteView stored = PB_TRY(st.column_blob(0));
      if (!std::equal(stored.begin(), stored.end(), record.begin(), record.end()))
        return fail(fmt::format("voter {} signed two different checkpoints for height {}", voter, height));
    }
  }
  auto st = PB_TRY(conn.cached(kPrune));
  PB_TRY_VOID(st.bind_int64(1, h - CHECKPOINT_RETENTION));
  return st.run();
}

void store_checkpoint(PoisonMutex& bank_lock, db::Connection& write_conn, uint16_t voter, ByteView record) {
  auto guard = bank_lock.lock();
  if (!guard) return;
  if (auto stored = store_checkpoint_record(write_conn, voter, record); !stored)
    print_error_line("checkpoint: " + stored.error().text());
}

}  // namespace pb
