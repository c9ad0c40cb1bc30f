/*
 * Turns genesis JSON into the typed model, the model into canonical text, and a file into a
 * checked start-up configuration. Reading runs through read_record, which matches members against
 * a shape table and hands each value to a lambda by its index, so the tables and the lambdas have
 * to agree on order. The first failure travels outward through PB_TRY with its message and
 * position. genesis_root hashes the text of genesis_json, so any change to the bytes written there
 * changes the root of an existing ledger.
 */
#include "ledgerd/genesis/genesis.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>

#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "ledgerd/state/values.hpp"

namespace pb {

namespace {

// ---- Reading ----

// The shape of one record: its description for messages, its members in declaration order, how
// many leading members are required, and whether unknown members are skipped instead of refused.
struct RecordShape {
  std::string_view description;  // "struct Genesis"
  std::span<const std::string_view> fields;
  // Counts from the front, so required members have to come before optional ones: with 4, a
  // Genesis needs network, peers, accounts and bonds.
  size_t required;
  bool skip_unknown = false;
};

constexpr std::array<std::string_view, 2> kFileFields = {"chain_id", "app_state"};
// The position of a name is the case number in genesis_from_json and the element position in the
// array form. Moving a name changes both, as well as the order listed in error messages.
constexpr std::array<std::string_view, 9> kGenesisFields = {
    "network", "peers", "accounts", "bonds", "payment_profile", "fees", "state_commitment", "voters", "stake"};
constexpr std::array<std::string_view, 2> kFeesFields = {"per_signature", "leader_percent"};
constexpr std::array<std::string_view, 2> kVoterFields = {"payout", "stake"};
constexpr std::array<std::string_view, 4> kStakeFields = {"period", "seats", "approvers", "candidates"};
constexpr std::array<std::string_view, 3> kCandidateFields = {"operator", "voting_key", "address"};

// The one shape that skips unknown members; it applies to the top level only, and the records
// inside app_state still refuse them.
const RecordShape kFileShape{"struct GenesisFile", kFileFields, 2, true};
const RecordShape kGenesisShape{"struct Genesis", kGenesisFields, 4};
const RecordShape kFeesShape{"struct GenesisFees", kFeesFields, 2};
const RecordShape kVoterShape{"struct GenesisVoter", kVoterFields, 2};
const RecordShape kStakeShape{"struct GenesisStake", kStakeFields, 4};
const RecordShape kCandidateShape{"struct GenesisCandidate", kCandidateFields, 3};

std::unexpected<Error> invalid_type(const JsonValue& v, std::string_view expected) {
  return fail(json_error(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.pos));
}

// Two names read "`payout` or `stake`"; the longer tables here give "one of `operator`,
// `voting_key`, `address`".
std::string expected_names(std::span<const std::string_view> fields) {
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0], fields[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i]);
  }
  return out;
}

using FieldReader = std::function<Status(size_t index, const JsonValue& value)>;

// Reads a record given as an object of members or as an array of member values in declaration
// order, handing each present member to `read` in document order.
Status read_record(const JsonValue& v, const RecordShape& shape, const FieldReader& read) {
  if (v.is_object()) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (const JsonMember& m : v.members) {
      // An index equal to the number of fields stands for a name that was not found.
      size_t index = shape.fields.size();
      for (size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i] == m.key) index = i;
      if (index == shape.fields.size()) {
        if (shape.skip_unknown) continue;
        return fail(
            json_error(fmt::format("unknown field `{}`, expected {}", m.key, expected_names(shape.fields)), m.pos));
      }
      // Checked before the value is read, so a second occurrence cannot overwrite the first. Keys
      // of a map follow another rule, see read_map.
      if (seen[index]) return fail(json_error(fmt::format("duplicate field `{}`", m.key), m.pos));
      seen[index] = true;
      // Values are read while the members are walked, so a bad value is reported ahead of an
      // unknown or repeated member that comes later, and ahead of any missing one.
      PB_TRY_VOID(read(index, m.value));
    }
    // A missing member has no position of its own, so the error points at the end of the object
    // and names the first one absent in declaration order.
    for (size_t i = 0; i < shape.required; ++i)
      if (!seen[i]) return fail(json_error(fmt::format("missing field `{}`", shape.fields[i]), v.end));
    return {};
  }
  if (v.is_array()) {
    const size_t n = v.items.size();
    // Elements are read before the length is judged, so a bad element is reported rather than a
    // wrong count.
    for (size_t i = 0; i < n && i < shape.fields.size(); ++i) PB_TRY_VOID(read(i, v.items[i]));
    // The message gives the full number of fields, not the required one: three elements for a
    // Genesis yield "invalid length 3, expected struct Genesis with 9 elements". From four on, the
    // fields not given keep their defaults.
    if (n < shape.required)
      return fail(json_error(
          fmt::format("invalid length {}, expected {} with {} elements", n, shape.description, shape.fields.size()),
          v.end));
    // Surplus elements are refused for every shape, skip_unknown or not, and the error points at
    // the first of them.
    if (n > shape.fields.size()) return fail(json_error("trailing characters", v.items[shape.fields.size()].pos));
    return {};
  }
  return invalid_type(v, shape.description);
}

Result<std::string> read_string(const JsonValue& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.text;
}

template <class T>
using ValueReader = std::function<Result<T>(const JsonValue&)>;

// A map in key byte order; a repeated key keeps its later value.
template <class T>
Result<std::map<std::string, T>> read_map(const JsonValue& v, const ValueReader<T>& read_value) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, T> out;
  // Every occurrence of a key is read and checked, so a bad value fails the map even if a later
  // entry would have replaced it.
  for (const JsonMember& m : v.members) out.insert_or_assign(m.key, PB_TRY(read_value(m.value)));
  return out;
}

Result<IpAddress> read_ip(const JsonValue& v) {
  if (!v.is_string()) return invalid_type(v, "IP address");
  auto ip = parse_ip_address(v.text);
  if (!ip) return fail(json_error("invalid IP address syntax", v.pos));
  return *ip;
}

Result<uint64_t> read_unsigned(const JsonValue& v, uint64_t max, std::string_view type) {
  // A fraction is an invalid type, while an integer out of range is an invalid value: seats of
  // 70000 give "invalid value: integer `70000`, expected u16".
  if (v.kind != JsonValue::Kind::Number || !v.is_integer()) return invalid_type(v, type);
  auto n = v.as_u64();
  if (!n || *n > max)
    return fail(json_error(fmt::format("invalid value: integer `{}`, expected {}", v.text, type), v.pos));
  return *n;
}

Result<bool> read_bool(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Bool) return invalid_type(v, "a boolean");
  return v.boolean;
}

// null, "short-blocks", or the one-member object {"short-blocks": null}.
Result<std::optional<PaymentProfile>> read_payment_profile(const JsonValue& v) {
  constexpr std::string_view kVariant = "short-blocks";
  const auto unknown_variant = [](std::string_view text, JsonPosition pos) {
    return fail(json_error(fmt::format("unknown variant `{}`, expected `short-blocks`", text), pos));
  };
  // An empty optional inside a successful result: null means that no profile is set, and it is not
  // an error.
  if (v.is_null()) return std::optional<PaymentProfile>();
  if (v.is_string()) {
    if (v.text != kVariant) return unknown_variant(v.text, v.pos);
    return std::optional<PaymentProfile>(PaymentProfile::ShortBlocks);
  }
  if (v.is_object()) {
    // The object form needs exactly one member; {} is refused with "invalid length 0, expected map
    // with a single key".
    if (v.members.size() != 1)
      return fail(
          json_error(fmt::format("invalid length {}, expected map with a single key", v.members.size()), v.pos));
    const JsonMember& m = v.members[0];
    if (m.key != kVariant) return unknown_variant(m.key, m.pos);
    if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
    return std::optional<PaymentProfile>(PaymentProfile::ShortBlocks);
  }
  return invalid_type(v, "enum PaymentProfile");
}

Result<GenesisFees> read_fees(const JsonValue& v) {
  GenesisFees f;
  // read_record passes only indexes below the number of fields, here 0 or 1, so the else branch is
  // leader_percent.
  PB_TRY_VOID(read_record(v, kFeesShape, [&](size_t i, const JsonValue& x) -> Status {
    (i == 0 ? f.per_signature : f.leader_percent) = PB_TRY(read_string(x));
    return {};
  }));
  return f;
}

Result<GenesisVoter> read_voter(const JsonValue& v) {
  GenesisVoter voter;
  PB_TRY_VOID(read_record(v, kVoterShape, [&](size_t i, const JsonValue& x) -> Status {
    (i == 0 ? voter.payout : voter.stake) = PB_TRY(read_string(x));
    return {};
  }));
  return voter;
}

Result<GenesisCandidate> read_candidate(const JsonValue& v) {
  GenesisCandidate c;
  PB_TRY_VOID(read_record(v, kCandidateShape, [&](size_t i, const JsonValue& x) -> Status {
    // The slots follow the order of kCandidateFields, and that table's three names keep the index
    // in bounds.
    std::string* slots[] = {&c.operator_id, &c.voting_key, &c.address};
    *slots[i] = PB_TRY(read_string(x));
    return {};
  }));
  return c;
}

Result<GenesisStake> read_stake(const JsonValue& v) {
  GenesisStake s;
  PB_TRY_VOID(read_record(v, kStakeShape, [&](size_t i, const JsonValue& x) -> Status {
    switch (i) {
      case 0: s.period = PB_TRY(read_unsigned(x, UINT64_MAX, "u64")); break;
      // The limit passed to read_unsigned is UINT16_MAX, so the cast cannot cut anything off.
      case 1: s.seats = static_cast<uint16_t>(PB_TRY(read_unsigned(x, UINT16_MAX, "u16"))); break;
      case 2:
        if (!x.is_array()) return invalid_type(x, "a sequence");
        s.approvers.clear();
        for (const JsonValue& a : x.items) s.approvers.push_back(PB_TRY(read_string(a)));
        break;
      case 3: s.candidates = PB_TRY(read_map<GenesisCandidate>(x, read_candidate)); break;
    }
    return {};
  }));
  return s;
}

}  // namespace

Result<Genesis> genesis_from_json(const JsonValue& v) {
  Genesis g;
  PB_TRY_VOID(read_record(v, kGenesisShape, [&](size_t i, const JsonValue& x) -> Status {
    // Members that are absent never reach this switch and keep the defaults of Genesis: empty
    // maps, no commitment, and unset optionals.
    switch (i) {
      case 0: g.network = PB_TRY(read_string(x)); break;
      case 1: g.peers = PB_TRY(read_map<IpAddress>(x, read_ip)); break;
      case 2: g.accounts = PB_TRY(read_map<std::string>(x, read_string)); break;
      case 3: g.bonds = PB_TRY(read_map<std::string>(x, read_string)); break;
      case 4: g.payment_profile = PB_TRY(read_payment_profile(x)); break;
      case 5:
        // An explicit null leaves the fees unset, as if the member were absent, but it still
        // counts as seen, so a second "fees" is a duplicate.
        if (x.is_null())
          g.fees.reset();
        else
          g.fees = PB_TRY(read_fees(x));
        break;
      case 6: g.state_commitment = PB_TRY(read_bool(x)); break;
      case 7: g.voters = PB_TRY(read_map<GenesisVoter>(x, read_voter)); break;
      case 8:
        if (x.is_null())
          g.stake.reset();
        else
          g.stake = PB_TRY(read_stake(x));
        break;
    }
    return {};
  }));
  return g;
}

Result<Genesis> read_genesis(std::string_view text) {
  const JsonValue v = PB_TRY(read_json(text));
  return genesis_from_json(v);
}

Result<GenesisFile> read_genesis_file(std::string_view bytes) {
  const JsonValue v = PB_TRY(read_json(bytes));
  GenesisFile file;
  // The two members may come in either order, and both are required.
  PB_TRY_VOID(read_record(v, kFileShape, [&](size_t i, const JsonValue& x) -> Status {
    if (i == 0)
      file.chain_id = PB_TRY(read_string(x));
    else
      file.app_state = PB_TRY(genesis_from_json(x));
    return {};
  }));
  return file;
}

// ---- Canonical text ----

namespace {

void put_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

template <class T, class F>
void put_map(std::string& out, const std::map<std::string, T>& map, F&& put_value) {
  out += '{';
  bool first = true;
  // std::map iterates in key byte order, so the order of entries in the file has no effect on the
  // text or the root. The callback appends the value to the same string.
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    put_key(out, key);
    put_value(value);
  }
  out += '}';
}

}  // namespace

std::string genesis_json(const Genesis& g) {
  std::string out;
  // An estimate to save reallocations; the string still grows if the text is longer.
  out.reserve(256 + 160 * (g.accounts.size() + g.bonds.size() + g.peers.size() + g.voters.size()));
  const auto put_string = [&](const std::string& s) { append_json_string(out, s); };
  out += '{';
  put_key(out, "network");
  put_string(g.network);
  out += ',';
  put_key(out, "peers");
  put_map(out, g.peers, [&](const IpAddress& ip) { append_json_string(out, format_ip(ip)); });
  out += ',';
  put_key(out, "accounts");
  put_map(out, g.accounts, put_string);
  out += ',';
  put_key(out, "bonds");
  put_map(out, g.bonds, put_string);
  // From here on, members are written only when set. A file with "fees": null and one without fees
  // therefore give the same text and the same root, and so do a false state_commitment or an empty
  // voters map and their absence.
  if (g.payment_profile) {
    out += ',';
    put_key(out, "payment_profile");
    put_string("short-blocks");
  }
  if (g.fees) {
    out += ',';
    put_key(out, "fees");
    out += '{';
    put_key(out, "per_signature");
    put_string(g.fees->per_signature);
    out += ',';
    put_key(out, "leader_percent");
    put_string(g.fees->leader_percent);
    out += '}';
  }
  if (g.state_commitment) {
    out += ',';
    put_key(out, "state_commitment");
    out += "true";
  }
  if (!g.voters.empty()) {
    out += ',';
    put_key(out, "voters");
    put_map(out, g.voters, [&](const GenesisVoter& v) {
      out += '{';
      put_key(out, "payout");
      put_string(v.payout);
      out += ',';
      put_key(out, "stake");
      put_string(v.stake);
      out += '}';
    });
  }
  if (g.stake) {
    const GenesisStake& s = *g.stake;
    out += ',';
    put_key(out, "stake");
    out += '{';
    put_key(out, "period");
    // Period and seats are the numbers of this text and go out without quotes; amounts and
    // percentages are strings.
    out += decimal_text(s.period);
    out += ',';
    put_key(out, "seats");
    out += decimal_text(static_cast<uint64_t>(s.seats));
    out += ',';
    put_key(out, "approvers");
    out += '[';
    // Approvers keep their given order and repetitions, so unlike the entries of a map, reordering
    // them changes the root.
    for (size_t i = 0; i < s.approvers.size(); ++i) {
      if (i) out += ',';
      put_string(s.approvers[i]);
    }
    out += "],";
    put_key(out, "candidates");
    put_map(out, s.candidates, [&](const GenesisCandidate& c) {
      out += '{';
      put_key(out, "operator");
      put_string(c.operator_id);
      out += ',';
      put_key(out, "voting_key");
      put_string(c.voting_key);
      out += ',';
      put_key(out, "address");
      put_string(c.address);
      out += '}';
    });
    out += '}';
  }
  out += '}';
  return out;
}

Hash32 genesis_root(std::string_view chain_id, const Genesis& genesis) {
  static const DeriveKey kGenesis("ZOLT private bank genesis v1");
  Blake3 h = kGenesis.hasher();
  // The length marks where the chain id ends. Without it, bytes could move from the end of the id
  // to the start of the text and leave the hash input unchanged.
  h.update_be64(chain_id.size());
  h.update(chain_id);
  h.update(genesis_json(genesis));
  return h.finalize();
}

// ---- Start-up validation ----

Result<GenesisConfig> build_genesis_config(GenesisFile file) {
  // A reference into file, which is moved from at the end; whatever needs g, the root included,
  // has to be computed before that move.
  const Genesis& g = file.app_state;
  // The length is in bytes, from 1 to 50.
  if (file.chain_id.empty() || file.chain_id.size() > 50) return fail("invalid chain identifier");
  const Key32 network = PB_TRY(parse_public_id(g.network));
  if (network == Key32{} || g.bonds.empty()) return fail("missing network identity or validators");
  // One peer per bond is a comparison of counts; the loop below then requires each node id to be
  // 40 characters that decode as hex.
  if (g.peers.size() != g.bonds.size()) return fail("invalid consensus peer roster");
  for (const auto& [node_id, address] : g.peers) {
    if (node_id.size() != 40 || !decode_hex_text(node_id)) return fail("invalid consensus peer roster");
  }
  const Hash32 root = genesis_root(file.chain_id, g);
  if (!g.voters.empty()) {
    // Stakes are compared as text with the first voter's, so "100" and "0100" count as unequal. A
    // genesis without voters skips the check.
    const std::string& first = g.voters.begin()->second.stake;
    for (const auto& [id, voter] : g.voters) {
      if (voter.stake != first)
        return fail("genesis gives voters unequal stakes; the engine's stake-weighted committee is not built yet");
    }
  }
  GenesisConfig config;
  config.file = std::move(file);
  config.network = network;
  config.genesis_root = root;
  return config;
}

}  // namespace pb
