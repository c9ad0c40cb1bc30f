#include "ledgerd/v1/identity.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "ledgerd/v1/authority.hpp"
#include "ledgerd/v1/handles.hpp"
#include "ledgerd/v1/recovery.hpp"

namespace pb {

namespace {

// The listings stay small: the key actions keep at most 16 registered keys per account and the
// transaction format at most 16 lanes.
struct KeyEntry {
  Bytes key;
  bool full = false;
};
struct LaneEntry {
  uint16_t lane = 0;
  std::string next;
};
struct PendingEntry {
  uint64_t approvals = 0;
  Bytes new_key;
  std::optional<int64_t> ready_at;
};

Result<std::vector<KeyEntry>> read_keys(db::Connection& conn, const Key32& account) {
  std::vector<KeyEntry> keys;
  auto st = PB_TRY(conn.cached("SELECT key,role FROM account_keys WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  while (PB_TRY(st.step())) {
    KeyEntry e;
    e.key = to_bytes(PB_TRY_CTX(st.column_blob(0), "invalid stored key"));
    e.full = PB_TRY_CTX(st.column_blob(1), "invalid stored role").empty();
    keys.push_back(std::move(e));
  }
  return keys;
}

Result<std::optional<PendingEntry>> read_pending(db::Connection& conn, const Key32& account) {
  auto st = PB_TRY(conn.cached("SELECT new_key,approvals,ready_at FROM recovery_pending WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  if (!PB_TRY(st.step())) return std::optional<PendingEntry>();
  PendingEntry p;
  p.new_key = to_bytes(PB_TRY_CTX(st.column_blob(0), "invalid stored recovery"));
  p.approvals = PB_TRY_CTX(st.column_blob(1), "invalid stored recovery").size() / 32;
  if (st.column_type(2) != SQLITE_NULL) p.ready_at = PB_TRY_CTX(st.column_int64(2), "invalid stored recovery");
  return std::optional<PendingEntry>(std::move(p));
}

Result<std::vector<LaneEntry>> read_lanes(db::Connection& conn, const Key32& account) {
  std::vector<LaneEntry> lanes;
  auto st = PB_TRY(conn.cached("SELECT lane,next FROM lanes WHERE account=?1"));
  PB_TRY_VOID(st.bind_blob(1, account));
  while (PB_TRY(st.step())) {
    const int64_t lane = PB_TRY_CTX(st.column_int64(0), "invalid stored lane");
    if (lane < 0 || lane > std::numeric_limits<uint16_t>::max()) return fail("invalid stored lane");
    const std::string_view next = PB_TRY_CTX(st.column_text(1), "invalid stored lane");
    lanes.push_back({static_cast<uint16_t>(lane), std::string(next)});
  }
  return lanes;
}

void append_hex_string(std::string& out, ByteView bytes) {
  out += '"';
  out += to_hex(bytes);
  out += '"';
}

}  // namespace

Result<std::string> identity_view(db::Connection& conn, const Key32& account) {
  const std::optional<Bytes> handle = PB_TRY(handle_of_account(conn, account));
  const std::vector<KeyEntry> keys = PB_TRY(read_keys(conn, account));
  const std::optional<Recovery> recovery = PB_TRY(load_recovery(conn, account));
  const std::optional<PendingEntry> pending = PB_TRY(read_pending(conn, account));
  const std::vector<LaneEntry> lanes = PB_TRY(read_lanes(conn, account));
  const bool removed = PB_TRY(own_key_removed(conn, account));

  std::string out = "{\"handle\":";
  if (handle) {
    append_json_string(out, utf8_lossy(as_chars(*handle)));
  } else {
    out += "null";
  }
  out += ",\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"key\":";
    append_hex_string(out, keys[i].key);
    out += keys[i].full ? ",\"role\":\"full\"}" : ",\"role\":\"spending\"}";
  }
  out += "],\"lanes\":[";
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"lane\":{},\"next\":", lanes[i].lane);
    append_json_string(out, utf8_lossy(lanes[i].next));
    out += '}';
  }
  out += "],\"ownKeyRemoved\":";
  out += removed ? "true" : "false";
  out += ",\"pendingRecovery\":";
  if (pending) {
    out += fmt::format("{{\"approvals\":{},\"newKey\":", pending->approvals);
    append_hex_string(out, pending->new_key);
    out += ",\"readyAt\":";
    out += pending->ready_at ? fmt::format("{}", *pending->ready_at) : "null";
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"recovery\":";
  if (recovery) {
    out += fmt::format("{{\"delaySeconds\":{},\"guardians\":[", recovery->delay);
    for (size_t i = 0; i < recovery->guardians.size(); ++i) {
      if (i > 0) out += ',';
      append_hex_string(out, recovery->guardians[i]);
    }
    out += fmt::format("],\"threshold\":{}}}", static_cast<unsigned>(recovery->threshold));
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace pb
