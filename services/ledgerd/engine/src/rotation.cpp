#include "ledgerd/engine/rotation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/encoding.hpp"
#include "common/json_reader.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "ledgerd/state/stake_registry.hpp"

namespace pb {

namespace {

constexpr std::string_view kLoadRoster = "SELECT roster FROM rotation_committees WHERE period=?1";
constexpr std::string_view kStoreRoster = "INSERT OR REPLACE INTO rotation_committees(period, roster) VALUES(?1, ?2)";
constexpr std::string_view kStoredRosters = "SELECT roster FROM rotation_committees WHERE period>=2 ORDER BY period";

// Periods travel as the signed form of their bits, as every u64 in this database does.
int64_t as_signed(uint64_t v) { return static_cast<int64_t>(v); }

Status store_roster(db::Connection& conn, uint64_t period, const RotatedCommittee& committee) {
  auto st = PB_TRY(conn.cached(kStoreRoster));
  PB_TRY_VOID(st.bind_int64(1, as_signed(period)));
  PB_TRY_VOID(st.bind_text(2, rotation_roster_json(committee)));
  return st.run();
}

std::optional<uint16_t> voter_id(const JsonValue& v) {
  const auto id = v.as_u64();
  if (!id || *id > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(*id);
}

// An array of [voter id, second] pairs, each read by `second`.
template <class T, class Read>
std::optional<std::vector<std::pair<uint16_t, T>>> read_pairs(const JsonValue* list, Read&& second) {
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::pair<uint16_t, T>> out;
  out.reserve(list->items.size());
  for (const JsonValue& pair : list->items) {
    if (!pair.is_array() || pair.items.size() != 2) return std::nullopt;
    const auto id = voter_id(pair.items[0]);
    if (!id) return std::nullopt;
    std::optional<T> value = second(pair.items[1]);
    if (!value) return std::nullopt;
    out.emplace_back(*id, std::move(*value));
  }
  return out;
}

// The committee formed from the registry as it stands, or nothing when no candidate qualifies.
Result<std::optional<RotatedCommittee>> form_committee(db::Connection& conn, uint16_t seats) {
  const std::vector<StakeCandidate> candidates = PB_TRY(list_stake_candidates(conn));
  std::vector<std::pair<uint16_t, uint64_t>> chosen;
  for (const StakeCandidate& c : candidates)
    if (c.approved && c.bonded >= SEAT_BOND) chosen.emplace_back(c.node, c.bonded);
  if (chosen.empty()) return std::optional<RotatedCommittee>();
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (chosen.size() > seats) chosen.resize(seats);
  std::sort(chosen.begin(), chosen.end());
  return std::optional<RotatedCommittee>(PB_TRY(committee_from_candidates(conn, chosen)));
}

Result<std::optional<RotatedCommittee>> committee_for_period_locked(db::Connection& conn, const RotationParams& params,
                                                                    uint64_t period) {
  PB_TRY_VOID(conn.execute_batch(kCreateRotationCommittees));
  if (auto stored = load_rotation_roster(conn, period)) return stored;
  if (auto formed = PB_TRY(form_committee(conn, params.committee_size))) {
    PB_TRY_VOID(store_roster(conn, period, *formed));
    return formed;
  }
  // Nobody qualifies: the committee stays as it was.
  if (period == 0) return std::optional<RotatedCommittee>();
  auto previous = load_rotation_roster(conn, period - 1);
  if (!previous) return std::optional<RotatedCommittee>();
  PB_TRY_VOID(store_roster(conn, period, *previous));
  return previous;
}

}  // namespace

std::optional<RotationParams> rotation_params(const std::optional<GenesisStake>& stake) {
  if (!stake) return std::nullopt;
  return RotationParams{stake->period, stake->seats};
}

std::optional<RotatedCommittee> committee_for_period(PoisonMutex& bank_lock, db::Connection& write_conn,
                                                     const std::optional<RotationParams>& params, uint64_t period) {
  if (!params) return std::nullopt;
  auto guard = bank_lock.lock();
  if (!guard) return std::nullopt;
  auto committee = committee_for_period_locked(write_conn, *params, period);
  if (!committee) return std::nullopt;
  return std::move(*committee);
}

std::vector<RotatedCommittee> stored_committees(PoisonMutex& bank_lock, db::Connection& write_conn) {
  std::vector<RotatedCommittee> out;
  auto guard = bank_lock.lock();
  if (!guard) return out;
  if (!write_conn.execute_batch(kCreateRotationCommittees)) return out;
  auto st = write_conn.cached(kStoredRosters);
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto text = st->column_text(0);
    if (!text) continue;
    if (auto committee = parse_rotation_roster(*text)) out.push_back(std::move(*committee));
  }
  return out;
}

Result<RotatedCommittee> committee_from_candidates(db::Connection& conn,
                                                   std::span<const std::pair<uint16_t, uint64_t>> committee) {
  const std::vector<StakeCandidate> candidates = PB_TRY(list_stake_candidates(conn));
  RotatedCommittee out;
  out.stakes.assign(committee.begin(), committee.end());
  std::stable_sort(out.stakes.begin(), out.stakes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.keys.reserve(candidates.size());
  out.addresses.reserve(candidates.size());
  for (const StakeCandidate& c : candidates) {
    out.keys.emplace_back(c.node, c.voting_key);
    out.addresses.emplace_back(c.node, utf8_lossy(as_chars(c.address)));
  }
  return out;
}

std::string rotation_roster_json(const RotatedCommittee& committee) {
  std::string out = "{\"addrs\":[";
  for (size_t i = 0; i < committee.addresses.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "[{},", committee.addresses[i].first);
    append_json_string(out, committee.addresses[i].second);
    out.push_back(']');
  }
  out += "],\"keys\":[";
  for (size_t i = 0; i < committee.keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "[{},\"{}\"]", committee.keys[i].first, to_hex(committee.keys[i].second));
  }
  out += "],\"members\":[";
  for (size_t i = 0; i < committee.stakes.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "[{},{}]", committee.stakes[i].first, committee.stakes[i].second);
  }
  out += "]}";
  return out;
}

std::optional<RotatedCommittee> parse_rotation_roster(std::string_view text) {
  const auto value = read_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto members = read_pairs<uint64_t>(value->find("members"), [](const JsonValue& v) { return v.as_u64(); });
  if (!members) return std::nullopt;
  auto keys = read_pairs<Key32>(value->find("keys"), [](const JsonValue& v) -> std::optional<Key32> {
    if (!v.is_string()) return std::nullopt;
    return hex32_any_case(v.text);
  });
  if (!keys) return std::nullopt;
  auto addresses = read_pairs<std::string>(value->find("addrs"), [](const JsonValue& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.text;
  });
  if (!addresses) return std::nullopt;
  return RotatedCommittee{std::move(*members), std::move(*keys), std::move(*addresses)};
}

std::optional<RotatedCommittee> load_rotation_roster(db::Connection& conn, uint64_t period) {
  auto st = conn.cached(kLoadRoster);
  if (!st || !st->bind_int64(1, as_signed(period))) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->column_text(0);
  if (!text) return std::nullopt;
  return parse_rotation_roster(*text);
}

}  // namespace pb
