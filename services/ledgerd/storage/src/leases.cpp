#include "ledgerd/storage/leases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

namespace {

constexpr std::string_view kClock = "SELECT seconds FROM storage_clock WHERE id=1";
constexpr std::string_view kSetClock = "UPDATE storage_clock SET seconds=?1 WHERE id=1 AND seconds<>?1";
constexpr std::string_view kLoadLease = "SELECT data FROM storage_leases WHERE id=?1";
constexpr std::string_view kStoreLease =
    "INSERT INTO storage_leases VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET due=excluded.due,"
    "observe=excluded.observe,data=excluded.data";
constexpr std::string_view kDeleteLease = "DELETE FROM storage_leases WHERE id=?1";
constexpr std::string_view kCountLeases = "SELECT count(*) FROM storage_leases";
constexpr std::string_view kDueLeases =
    "SELECT id FROM storage_leases WHERE due<=?1 OR (observe>0 AND observe<=?2) ORDER BY id";

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// SQLite integers are signed; the block's clock and height stay far below 2^63, and one that does
// not is refused rather than bound as a negative number.
Result<int64_t> as_sql_int(uint64_t v) {
  if (v > static_cast<uint64_t>(kMaxI64)) return fail("lease value out of range");
  return static_cast<int64_t>(v);
}

void put_array(std::string& out, const std::array<uint8_t, 32>& bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
}

void put_optional(std::string& out, const std::optional<Hash32>& v) {
  if (v) {
    put_array(out, *v);
  } else {
    out += "null";
  }
}

// Member readers over a parsed object: every member present once, of its type and range.
struct Members {
  const JsonValue& object;

  Result<const JsonValue*> get(std::string_view name) const {
    const JsonValue* found = nullptr;
    for (const JsonMember& m : object.members) {
      if (m.key != name) continue;
      if (found) return fail(fmt::format("duplicate member {}", name));
      found = &m.value;
    }
    if (!found) return fail(fmt::format("missing member {}", name));
    return found;
  }
  Result<uint64_t> unsigned_int(std::string_view name, uint64_t max) const {
    const JsonValue* v = PB_TRY(get(name));
    const std::optional<uint64_t> n = v->as_u64();
    if (!n || *n > max) return fail(fmt::format("invalid member {}", name));
    return *n;
  }
  Result<int64_t> signed_int(std::string_view name) const {
    const JsonValue* v = PB_TRY(get(name));
    if (v->kind == JsonValue::Kind::Number && v->is_integer() && v->text.starts_with('-')) {
      JsonValue magnitude = *v;
      magnitude.text.erase(0, 1);
      const std::optional<uint64_t> n = magnitude.as_u64();
      if (n && *n <= static_cast<uint64_t>(kMaxI64) + 1) return static_cast<int64_t>(0 - *n);
      return fail(fmt::format("invalid member {}", name));
    }
    const std::optional<uint64_t> n = v->as_u64();
    if (!n || *n > static_cast<uint64_t>(kMaxI64)) return fail(fmt::format("invalid member {}", name));
    return static_cast<int64_t>(*n);
  }
  Result<bool> boolean(std::string_view name) const {
    const JsonValue* v = PB_TRY(get(name));
    if (v->kind != JsonValue::Kind::Bool) return fail(fmt::format("invalid member {}", name));
    return v->boolean;
  }
  static Result<Hash32> array_of(const JsonValue& v, std::string_view name) {
    if (!v.is_array() || v.items.size() != 32) return fail(fmt::format("invalid member {}", name));
    Hash32 out{};
    for (size_t i = 0; i < 32; ++i) {
      const std::optional<uint64_t> n = v.items[i].as_u64();
      if (!n || *n > 255) return fail(fmt::format("invalid member {}", name));
      out[i] = static_cast<uint8_t>(*n);
    }
    return out;
  }
  Result<Hash32> bytes32(std::string_view name) const { return array_of(*PB_TRY(get(name)), name); }
  Result<std::optional<Hash32>> optional32(std::string_view name) const {
    const JsonValue* v = PB_TRY(get(name));
    if (v->is_null()) return std::optional<Hash32>();
    return std::optional<Hash32>(PB_TRY(array_of(*v, name)));
  }
};

nlohmann::json array_json(const Hash32& bytes) {
  nlohmann::json a = nlohmann::json::array();
  for (uint8_t b : bytes) a.push_back(b);
  return a;
}

}  // namespace

std::string lease_text(const Live& l) {
  std::string out;
  out.reserve(1'400);
  const auto member = [&](std::string_view name) {
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
  };
  const auto number = [&](std::string_view name, auto v) {
    member(name);
    fmt::format_to(std::back_inserter(out), "{}", v);
  };
  const auto flag = [&](std::string_view name, bool v) {
    member(name);
    out += v ? "true" : "false";
  };
  member("owner");
  put_array(out, l.owner);
  member("provider");
  put_array(out, l.provider);
  member("pointer");
  put_array(out, l.pointer);
  member("root");
  put_array(out, l.root);
  number("bytes", l.bytes);
  number("expires", l.expires);
  number("period", l.period);
  number("rounds", l.rounds);
  number("rent", l.rent);
  number("held", l.held);
  number("deposit", l.deposit);
  number("round", l.round);
  number("due", l.due);
  member("seed");
  put_optional(out, l.seed);
  flag("proved", l.proved);
  flag("full_window", l.full_window);
  flag("observed", l.observed);
  number("issued_height", l.issued_height);
  flag("creator", l.creator);
  number("epoch", l.epoch);
  member("record_link");
  put_array(out, l.record_link);
  member("successor");
  put_optional(out, l.successor);
  out += '}';
  return out;
}

Result<Live> parse_lease_text(std::string_view text) {
  const JsonValue doc = PB_TRY(read_json(text));
  if (!doc.is_object()) return fail("lease record is not an object");
  if (doc.members.size() != 22) return fail("lease record has other members");
  const Members m{doc};
  Live l;
  l.owner = PB_TRY(m.bytes32("owner"));
  l.provider = PB_TRY(m.bytes32("provider"));
  l.pointer = PB_TRY(m.bytes32("pointer"));
  l.root = PB_TRY(m.bytes32("root"));
  l.bytes = static_cast<uint32_t>(PB_TRY(m.unsigned_int("bytes", UINT32_MAX)));
  l.expires = PB_TRY(m.unsigned_int("expires", UINT64_MAX));
  l.period = static_cast<uint32_t>(PB_TRY(m.unsigned_int("period", UINT32_MAX)));
  l.rounds = static_cast<uint16_t>(PB_TRY(m.unsigned_int("rounds", UINT16_MAX)));
  l.rent = PB_TRY(m.unsigned_int("rent", UINT64_MAX));
  l.held = PB_TRY(m.unsigned_int("held", UINT64_MAX));
  l.deposit = PB_TRY(m.unsigned_int("deposit", UINT64_MAX));
  l.round = static_cast<uint16_t>(PB_TRY(m.unsigned_int("round", UINT16_MAX)));
  l.due = PB_TRY(m.unsigned_int("due", UINT64_MAX));
  l.seed = PB_TRY(m.optional32("seed"));
  l.proved = PB_TRY(m.boolean("proved"));
  l.full_window = PB_TRY(m.boolean("full_window"));
  l.observed = PB_TRY(m.boolean("observed"));
  l.issued_height = PB_TRY(m.signed_int("issued_height"));
  l.creator = PB_TRY(m.boolean("creator"));
  l.epoch = static_cast<uint32_t>(PB_TRY(m.unsigned_int("epoch", UINT32_MAX)));
  l.record_link = PB_TRY(m.bytes32("record_link"));
  l.successor = PB_TRY(m.optional32("successor"));
  return l;
}

nlohmann::json lease_json(const Live& l) {
  nlohmann::json j = nlohmann::json::object();
  const auto optional = [](const std::optional<Hash32>& v) { return v ? array_json(*v) : nlohmann::json(nullptr); };
  j["owner"] = array_json(l.owner);
  j["provider"] = array_json(l.provider);
  j["pointer"] = array_json(l.pointer);
  j["root"] = array_json(l.root);
  j["bytes"] = l.bytes;
  j["expires"] = l.expires;
  j["period"] = l.period;
  j["rounds"] = l.rounds;
  j["rent"] = l.rent;
  j["held"] = l.held;
  j["deposit"] = l.deposit;
  j["round"] = l.round;
  j["due"] = l.due;
  j["seed"] = optional(l.seed);
  j["proved"] = l.proved;
  j["full_window"] = l.full_window;
  j["observed"] = l.observed;
  j["issued_height"] = l.issued_height;
  j["creator"] = l.creator;
  j["epoch"] = l.epoch;
  j["record_link"] = array_json(l.record_link);
  j["successor"] = optional(l.successor);
  return j;
}

Result<uint64_t> storage_clock_seconds(db::Connection& conn) {
  auto st = PB_TRY(conn.cached(kClock));
  if (!PB_TRY(st.step())) return fail("storage clock missing");
  const int64_t seconds = PB_TRY(st.column_int64(0));
  if (seconds < 0) return fail("invalid storage clock");
  return static_cast<uint64_t>(seconds);
}

Status set_storage_clock(db::Connection& conn, uint64_t seconds) {
  const uint64_t stored = PB_TRY(storage_clock_seconds(conn));
  if (seconds < stored) return fail("storage clock moved backwards");
  auto st = PB_TRY(conn.cached(kSetClock));
  PB_TRY_VOID(st.bind_int64(1, PB_TRY(as_sql_int(seconds))));
  return st.run();
}

Result<std::optional<Live>> load_lease(db::Connection& conn, const Hash32& id) {
  auto st = PB_TRY(conn.cached(kLoadLease));
  PB_TRY_VOID(st.bind_blob(1, id));
  if (!PB_TRY(st.step())) return std::optional<Live>();
  const std::string_view text = PB_TRY(st.column_text(0));
  return std::optional<Live>(PB_TRY_CTX(parse_lease_text(text), "stored lease"));
}

Status store_lease(db::Connection& conn, const Hash32& id, const Live& lease, EffectsHasher& hasher) {
  const std::string text = lease_text(lease);
  const int64_t observe = !lease.seed || lease.observed ? 0 : lease.issued_height + 1;
  auto st = PB_TRY(conn.cached(kStoreLease));
  PB_TRY_VOID(st.bind_blob(1, id));
  // Record epochs keep every lease within months of the clock, far below 2^63; a larger `due`
  // could only mean "not before the end of time", which the largest integer says as well.
  PB_TRY_VOID(st.bind_int64(2, static_cast<int64_t>(std::min<uint64_t>(lease.due, kMaxI64))));
  PB_TRY_VOID(st.bind_int64(3, observe));
  PB_TRY_VOID(st.bind_text(4, text));
  PB_TRY_VOID(st.run());
  hasher.feed_u8('S').feed(id).feed(blake3(as_bytes(text)));
  return {};
}

Status credit_lease_party(db::Connection& conn, const Key32& account, uint64_t amount, SupplyTotals* burn) {
  const std::optional<AccountState> a = PB_TRY(load_account(conn, account));
  if (!a) return fail("storage account missing");
  uint64_t credited = amount;
  if (burn) {
    // The coins left their payers when the lease opened; what the account cannot hold is burned.
    credited = PB_TRY(fitting_credit(a->balance, amount, *burn));
  } else if (amount > std::numeric_limits<uint64_t>::max() - a->balance) {
    return fail("escrow balance overflow");
  }
  return store_account(conn, account, a->balance + credited, a->nonce);
}

Status delete_lease(db::Connection& conn, const Hash32& id, const Live& lease, EffectsHasher& hasher,
                    SupplyTotals* burn) {
  PB_TRY_VOID(credit_lease_party(conn, lease.owner, lease.held, burn));
  PB_TRY_VOID(credit_lease_party(conn, lease.provider, lease.deposit, burn));
  auto st = PB_TRY(conn.cached(kDeleteLease));
  PB_TRY_VOID(st.bind_blob(1, id));
  PB_TRY_VOID(st.run());
  hasher.feed_u8('X').feed(id).feed_be64(lease.held).feed_be64(lease.deposit);
  return {};
}

Status settle_lease_round(db::Connection& conn, const Hash32& id, Live& lease, EffectsHasher& hasher,
                          SupplyTotals* burn) {
  if (!lease.seed || lease.round >= lease.rounds) return fail("storage round already settled");
  if (lease.held < lease.rent) return fail("unfunded round");
  lease.held -= lease.rent;
  uint64_t slashed = 0;
  if (lease.proved) {
    PB_TRY_VOID(credit_lease_party(conn, lease.provider, lease.rent, burn));
  } else if (lease.full_window && lease.observed) {
    slashed = std::min(lease.rent, lease.deposit);
    lease.deposit -= slashed;
    uint64_t refund = 0;
    if (__builtin_add_overflow(lease.rent, slashed, &refund)) return fail("refund overflow");
    PB_TRY_VOID(credit_lease_party(conn, lease.owner, refund, burn));
  } else {
    PB_TRY_VOID(credit_lease_party(conn, lease.owner, lease.rent, burn));
  }
  hasher.feed_u8('R').feed(id).feed(be16_bytes(lease.round)).feed_u8(lease.proved ? 1 : 0).feed_be64(slashed);
  lease.round += 1;
  lease.seed.reset();
  lease.proved = false;
  return {};
}

Result<uint64_t> count_leases(db::Connection& conn) {
  const int64_t n = PB_TRY(conn.query_int64(kCountLeases));
  return static_cast<uint64_t>(std::max<int64_t>(0, n));
}

Hash32 lease_round_seed(const Hash32& block_hash, uint64_t height) {
  Blake3 h;
  h.update(block_hash);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(height >> (8 * i));
  h.update(ByteView(le, 8));
  return h.finalize();
}

Status run_lease_pass(db::Connection& conn, uint64_t time, uint64_t height, const Hash32& block_hash,
                      EffectsHasher& hasher, SupplyTotals& totals) {
  // All due ids first: the visits below change `due` and `observe`, which must not bring a lease
  // into (or out of) this block's pass.
  std::vector<Hash32> ids;
  {
    auto st = PB_TRY(conn.cached(kDueLeases));
    PB_TRY_VOID(st.bind_int64(1, PB_TRY(as_sql_int(time))));
    PB_TRY_VOID(st.bind_int64(2, PB_TRY(as_sql_int(height))));
    while (PB_TRY(st.step())) ids.push_back(PB_TRY(st.column_blob32(0)));
  }
  const Hash32 seed = lease_round_seed(block_hash, height);
  for (const Hash32& id : ids) {
    std::optional<Live> lease = PB_TRY(load_lease(conn, id));
    if (!lease) return fail("missing scheduled lease");
    if (time < lease->due) {  // selected to record that the seed was seen in time
      lease->observed = true;
      PB_TRY_VOID(store_lease(conn, id, *lease, hasher));
      continue;
    }
    if (lease->seed) PB_TRY_VOID(settle_lease_round(conn, id, *lease, hasher, &totals));
    if (time >= lease->expires || lease->round >= lease->rounds) {
      PB_TRY_VOID(delete_lease(conn, id, *lease, hasher, &totals));
      continue;
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(time, uint64_t{lease->period}, &end)) return fail("invalid storage deadline");
    lease->seed = seed;
    lease->due = std::min(end, lease->expires);
    lease->full_window = lease->expires >= end;
    lease->proved = false;
    lease->observed = false;
    lease->issued_height = static_cast<int64_t>(height);
    PB_TRY_VOID(store_lease(conn, id, *lease, hasher));
  }
  return {};
}

}  // namespace pb
