#include "ledgerd/engine/block_reply.hpp"

#include <fmt/format.h>

#include <expected>
#include <span>
#include <utility>

#include "common/utf8.hpp"

namespace pb {

// ---- Encoding ----

namespace {

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A length-delimited field of one key byte: key, length, content.
size_t delimited_size(size_t content) { return 1 + varint_size(content) + content; }

void put_delimited(Bytes& out, uint8_t key, ByteView content) {
  out.push_back(key);
  put_varint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Field keys: (number << 3) | wire type.
constexpr uint8_t kKeyTxResults = 0x12;         // ResponseFinalizeBlock.tx_results, 2, delimited
constexpr uint8_t kKeyValidatorUpdates = 0x1A;  // ResponseFinalizeBlock.validator_updates, 3, delimited
constexpr uint8_t kKeyAppHash = 0x2A;           // ResponseFinalizeBlock.app_hash, 5, delimited
constexpr uint8_t kKeyCode = 0x08;              // ExecTxResult.code, 1, varint
constexpr uint8_t kKeyLog = 0x1A;               // ExecTxResult.log, 3, delimited
constexpr uint8_t kKeyPubKey = 0x0A;            // ValidatorUpdate.pub_key, 1, delimited
constexpr uint8_t kKeyPower = 0x10;             // ValidatorUpdate.power, 2, varint
constexpr uint8_t kKeyEd25519 = 0x0A;           // PublicKey.sum ed25519, 1, delimited

size_t tx_result_size(const TxResult& r) {
  size_t n = 0;
  if (r.code != 0) n += 1 + varint_size(r.code);
  if (!r.log.empty()) n += delimited_size(r.log.size());
  return n;
}

size_t validator_update_size(const ValidatorUpdate& u) {
  size_t n = delimited_size(delimited_size(u.pub_key.size()));
  if (u.power != 0) n += 1 + varint_size(static_cast<uint64_t>(u.power));
  return n;
}

}  // namespace

Bytes encode_block_reply(const BlockOutcome& outcome) {
  size_t total = 0;
  for (const TxResult& r : outcome.results) total += delimited_size(tx_result_size(r));
  for (const ValidatorUpdate& u : outcome.validator_updates) total += delimited_size(validator_update_size(u));
  if (!outcome.app_hash.empty()) total += delimited_size(outcome.app_hash.size());

  Bytes out;
  out.reserve(total);
  for (const TxResult& r : outcome.results) {
    out.push_back(kKeyTxResults);
    put_varint(out, tx_result_size(r));
    if (r.code != 0) {
      out.push_back(kKeyCode);
      put_varint(out, r.code);
    }
    if (!r.log.empty()) put_delimited(out, kKeyLog, as_bytes(r.log));
  }
  for (const ValidatorUpdate& u : outcome.validator_updates) {
    out.push_back(kKeyValidatorUpdates);
    put_varint(out, validator_update_size(u));
    // A present pub_key is written even when empty; the key travels as the Ed25519 alternative.
    out.push_back(kKeyPubKey);
    put_varint(out, delimited_size(u.pub_key.size()));
    put_delimited(out, kKeyEd25519, u.pub_key);
    if (u.power != 0) {
      out.push_back(kKeyPower);
      put_varint(out, static_cast<uint64_t>(u.power));  // a negative power takes ten bytes
    }
  }
  if (!outcome.app_hash.empty()) put_delimited(out, kKeyAppHash, outcome.app_hash);
  PB_CHECK(out.size() == total, "block reply length computed ahead differs from the bytes written");
  return out;
}

// ---- Decoding ----
//
// Every check, and the order in which they are made, decides which text a malformed reply gets, and
// voters that read the same bytes must fail the same way. Embedded messages are read on the one
// shared input, not on a sub-slice: a field that runs past its message's declared end is only
// noticed when the message's fields end ("delimited length exceeded"), unless it also runs past the
// whole input ("buffer underflow").

namespace {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// The reason plus the (message, field) pairs that enclose the fault, innermost first.
struct DecodeError {
  std::vector<std::pair<const char*, const char*>> path;
  std::string reason;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using DecodeStatus = Decoded<void>;

std::unexpected<DecodeError> refuse(std::string reason) { return std::unexpected(DecodeError{{}, std::move(reason)}); }

// Adds the enclosing field to a failure of a known field.
template <class T>
Decoded<T> within(Decoded<T> r, const char* message, const char* field) {
  if (!r) r.error().path.emplace_back(message, field);
  return r;
}

#define PB_DECODE_TRY(expr)                                               \
  ({                                                                      \
    auto&& pb_dec_r_ = (expr);                                            \
    if (!pb_dec_r_) return std::unexpected(std::move(pb_dec_r_).error()); \
    std::move(pb_dec_r_).value();                                         \
  })
#define PB_DECODE_TRY_VOID(expr)                                          \
  do {                                                                    \
    auto&& pb_dec_r_ = (expr);                                            \
    if (!pb_dec_r_) return std::unexpected(std::move(pb_dec_r_).error()); \
  } while (0)

// A field that is read and checked, and whose value is not kept.
template <class T>
DecodeStatus dropped(Decoded<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Embedded messages and groups may nest this deep.
constexpr uint32_t kRecursionLimit = 100;

// At most ten bytes; the tenth may only carry the top bit of a 64-bit value.
Decoded<uint64_t> read_varint(Reader& in) {
  uint64_t value = 0;
  for (int count = 0; count < 10; ++count) {
    const auto byte = in.u8();
    if (!byte) return refuse("invalid varint");
    value |= static_cast<uint64_t>(*byte & 0x7F) << (7 * count);
    if (*byte < 0x80) {
      if (count == 9 && *byte >= 0x02) return refuse("invalid varint");
      return value;
    }
  }
  return refuse("invalid varint");
}

struct Key {
  uint32_t tag;
  WireType wire;
};

Decoded<Key> read_key(Reader& in) {
  const uint64_t key = PB_DECODE_TRY(read_varint(in));
  if (key > UINT32_MAX) return refuse(fmt::format("invalid key value: {}", key));
  const uint64_t wire = key & 0x07;
  if (wire > 5) return refuse(fmt::format("invalid wire type value: {}", wire));
  const uint32_t tag = static_cast<uint32_t>(key) >> 3;
  if (tag == 0) return refuse("invalid tag value: 0");
  return Key{tag, static_cast<WireType>(wire)};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
  if (expected != actual)
    return refuse(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  return {};
}

DecodeStatus check_depth(uint32_t depth_left) {
  if (depth_left == 0) return refuse("recursion limit reached");
  return {};
}

// Skips a field of a number the message does not define; a group is skipped field by field up to
// its matching end, each level counting against the depth.
DecodeStatus skip_field(WireType wire, uint32_t tag, Reader& in, uint32_t depth_left) {
  PB_DECODE_TRY_VOID(check_depth(depth_left));
  uint64_t len = 0;
  switch (wire) {
    case WireType::Varint: (void)PB_DECODE_TRY(read_varint(in)); break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited: len = PB_DECODE_TRY(read_varint(in)); break;
    case WireType::StartGroup:
      for (;;) {
        const Key inner = PB_DECODE_TRY(read_key(in));
        if (inner.wire == WireType::EndGroup) {
          if (inner.tag != tag) return refuse("unexpected end group tag");
          break;
        }
        PB_DECODE_TRY_VOID(skip_field(inner.wire, inner.tag, in, depth_left - 1));
      }
      break;
    case WireType::EndGroup: return refuse("unexpected end group tag");
  }
  if (len > in.remaining()) return refuse("buffer underflow");
  in.skip(static_cast<size_t>(len));
  return {};
}

Decoded<uint64_t> read_varint_field(WireType wire, Reader& in) {
  PB_DECODE_TRY_VOID(check_wire_type(WireType::Varint, wire));
  return read_varint(in);
}

Decoded<ByteView> read_bytes_field(WireType wire, Reader& in) {
  PB_DECODE_TRY_VOID(check_wire_type(WireType::LengthDelimited, wire));
  const uint64_t len = PB_DECODE_TRY(read_varint(in));
  if (len > in.remaining()) return refuse("buffer underflow");
  return *in.bytes(static_cast<size_t>(len));
}

Decoded<ByteView> read_string_field(WireType wire, Reader& in) {
  const ByteView text = PB_DECODE_TRY(read_bytes_field(wire, in));
  if (!is_valid_utf8(as_chars(text))) return refuse("invalid string value: data is not UTF-8 encoded");
  return text;
}

// An embedded message: its fields, each handed to `field`, must end exactly at its declared length.
template <class FieldFn>
DecodeStatus read_message(WireType wire, Reader& in, uint32_t depth_left, FieldFn&& field) {
  PB_DECODE_TRY_VOID(check_wire_type(WireType::LengthDelimited, wire));
  PB_DECODE_TRY_VOID(check_depth(depth_left));
  const uint64_t len = PB_DECODE_TRY(read_varint(in));
  const size_t remaining = in.remaining();
  if (len > remaining) return refuse("buffer underflow");
  const size_t limit = remaining - static_cast<size_t>(len);
  while (in.remaining() > limit) {
    const Key key = PB_DECODE_TRY(read_key(in));
    PB_DECODE_TRY_VOID(field(key.tag, key.wire, in, depth_left - 1));
  }
  if (in.remaining() != limit) return refuse("delimited length exceeded");
  return {};
}

// The messages whose contents the ledger drops: read by a table of their fields, so that they are
// checked exactly like the ones it keeps.
enum class FieldKind : uint8_t { Varint, String, Bytes, Message };

struct MessageDesc;
struct FieldDesc {
  uint32_t number;
  const char* name;
  FieldKind kind;
  const MessageDesc* message;
};
struct MessageDesc {
  const char* name;
  std::span<const FieldDesc> fields;
};

constexpr FieldDesc kDurationFields[] = {{1, "seconds", FieldKind::Varint, nullptr},
                                         {2, "nanos", FieldKind::Varint, nullptr}};
constexpr MessageDesc kDuration{"Duration", kDurationFields};
constexpr FieldDesc kBlockParamsFields[] = {{1, "max_bytes", FieldKind::Varint, nullptr},
                                            {2, "max_gas", FieldKind::Varint, nullptr}};
constexpr MessageDesc kBlockParams{"BlockParams", kBlockParamsFields};
constexpr FieldDesc kEvidenceParamsFields[] = {{1, "max_age_num_blocks", FieldKind::Varint, nullptr},
                                               {2, "max_age_duration", FieldKind::Message, &kDuration},
                                               {3, "max_bytes", FieldKind::Varint, nullptr}};
constexpr MessageDesc kEvidenceParams{"EvidenceParams", kEvidenceParamsFields};
constexpr FieldDesc kValidatorParamsFields[] = {{1, "pub_key_types", FieldKind::String, nullptr}};
constexpr MessageDesc kValidatorParams{"ValidatorParams", kValidatorParamsFields};
constexpr FieldDesc kVersionParamsFields[] = {{1, "app", FieldKind::Varint, nullptr}};
constexpr MessageDesc kVersionParams{"VersionParams", kVersionParamsFields};
constexpr FieldDesc kAbciParamsFields[] = {{1, "vote_extensions_enable_height", FieldKind::Varint, nullptr}};
constexpr MessageDesc kAbciParams{"AbciParams", kAbciParamsFields};
constexpr FieldDesc kConsensusParamsFields[] = {{1, "block", FieldKind::Message, &kBlockParams},
                                                {2, "evidence", FieldKind::Message, &kEvidenceParams},
                                                {3, "validator", FieldKind::Message, &kValidatorParams},
                                                {4, "version", FieldKind::Message, &kVersionParams},
                                                {5, "abci", FieldKind::Message, &kAbciParams}};
constexpr MessageDesc kConsensusParams{"ConsensusParams", kConsensusParamsFields};
constexpr FieldDesc kEventAttributeFields[] = {{1, "key", FieldKind::String, nullptr},
                                               {2, "value", FieldKind::String, nullptr},
                                               {3, "index", FieldKind::Varint, nullptr}};
constexpr MessageDesc kEventAttribute{"EventAttribute", kEventAttributeFields};
// `type` is a reserved word where these names come from, and the error path keeps its escaped form.
constexpr FieldDesc kEventFields[] = {{1, "r#type", FieldKind::String, nullptr},
                                      {2, "attributes", FieldKind::Message, &kEventAttribute}};
constexpr MessageDesc kEvent{"Event", kEventFields};

DecodeStatus read_dropped_field(const MessageDesc& message, uint32_t tag, WireType wire, Reader& in,
                                uint32_t depth_left);

DecodeStatus read_dropped_message(const MessageDesc& message, WireType wire, Reader& in, uint32_t depth_left) {
  return read_message(wire, in, depth_left, [&](uint32_t tag, WireType w, Reader& r, uint32_t d) {
    return read_dropped_field(message, tag, w, r, d);
  });
}

DecodeStatus read_dropped_field(const MessageDesc& message, uint32_t tag, WireType wire, Reader& in,
                                uint32_t depth_left) {
  for (const FieldDesc& f : message.fields) {
    if (f.number != tag) continue;
    DecodeStatus s;
    switch (f.kind) {
      case FieldKind::Varint: s = dropped(read_varint_field(wire, in)); break;
      case FieldKind::String: s = dropped(read_string_field(wire, in)); break;
      case FieldKind::Bytes: s = dropped(read_bytes_field(wire, in)); break;
      case FieldKind::Message: s = read_dropped_message(*f.message, wire, in, depth_left); break;
    }
    return within(std::move(s), message.name, f.name);
  }
  return skip_field(wire, tag, in, depth_left);
}

// ExecTxResult: code and log are kept.
DecodeStatus read_tx_result_field(TxResult& out, uint32_t tag, WireType wire, Reader& in, uint32_t depth_left) {
  constexpr const char* kName = "ExecTxResult";
  switch (tag) {
    case 1: {
      const auto v = within(read_varint_field(wire, in), kName, "code");
      if (!v) return std::unexpected(v.error());
      out.code = static_cast<uint32_t>(*v);  // a uint32 field keeps the low 32 bits of its varint
      return {};
    }
    case 2: return within(dropped(read_bytes_field(wire, in)), kName, "data");
    case 3: {
      const auto v = within(read_string_field(wire, in), kName, "log");
      if (!v) return std::unexpected(v.error());
      out.log.assign(as_chars(*v));
      return {};
    }
    case 4: return within(dropped(read_string_field(wire, in)), kName, "info");
    case 5: return within(dropped(read_varint_field(wire, in)), kName, "gas_wanted");
    case 6: return within(dropped(read_varint_field(wire, in)), kName, "gas_used");
    case 7: return within(read_dropped_message(kEvent, wire, in, depth_left), kName, "events");
    case 8: return within(dropped(read_string_field(wire, in)), kName, "codespace");
    default: return skip_field(wire, tag, in, depth_left);
  }
}

// A validator update as read, before the check that its key is an Ed25519 one.
struct ReadUpdate {
  enum class Sum : uint8_t { none, ed25519, other };
  bool has_pub_key = false;
  Sum sum = Sum::none;
  Bytes key;
  int64_t power = 0;
};

// PublicKey: a one-of whose later alternative replaces an earlier one.
DecodeStatus read_public_key_field(ReadUpdate& out, uint32_t tag, WireType wire, Reader& in, uint32_t depth_left) {
  if (tag != 1 && tag != 2) return skip_field(wire, tag, in, depth_left);
  const auto v = within(read_bytes_field(wire, in), "PublicKey", "sum");
  if (!v) return std::unexpected(v.error());
  out.sum = tag == 1 ? ReadUpdate::Sum::ed25519 : ReadUpdate::Sum::other;
  out.key = to_bytes(*v);
  return {};
}

DecodeStatus read_update_field(ReadUpdate& out, uint32_t tag, WireType wire, Reader& in, uint32_t depth_left) {
  switch (tag) {
    case 1:
      // A repeated pub_key merges into the one already read.
      out.has_pub_key = true;
      return within(read_message(wire, in, depth_left,
                                 [&](uint32_t t, WireType w, Reader& r, uint32_t d) {
                                   return read_public_key_field(out, t, w, r, d);
                                 }),
                    "ValidatorUpdate", "pub_key");
    case 2: {
      const auto v = within(read_varint_field(wire, in), "ValidatorUpdate", "power");
      if (!v) return std::unexpected(v.error());
      out.power = static_cast<int64_t>(*v);
      return {};
    }
    default: return skip_field(wire, tag, in, depth_left);
  }
}

struct ReadReply {
  std::vector<TxResult> results;
  std::vector<ReadUpdate> updates;
  Bytes app_hash;
};

DecodeStatus read_reply_field(ReadReply& out, uint32_t tag, WireType wire, Reader& in, uint32_t depth_left) {
  constexpr const char* kName = "ResponseFinalizeBlock";
  switch (tag) {
    case 1: return within(read_dropped_message(kEvent, wire, in, depth_left), kName, "events");
    case 2: {
      TxResult r;
      PB_DECODE_TRY_VOID(within(read_message(wire, in, depth_left,
                                             [&](uint32_t t, WireType w, Reader& rd, uint32_t d) {
                                               return read_tx_result_field(r, t, w, rd, d);
                                             }),
                                kName, "tx_results"));
      out.results.push_back(std::move(r));
      return {};
    }
    case 3: {
      ReadUpdate u;
      PB_DECODE_TRY_VOID(within(read_message(wire, in, depth_left,
                                             [&](uint32_t t, WireType w, Reader& rd, uint32_t d) {
                                               return read_update_field(u, t, w, rd, d);
                                             }),
                                kName, "validator_updates"));
      out.updates.push_back(std::move(u));
      return {};
    }
    case 4:
      return within(read_dropped_message(kConsensusParams, wire, in, depth_left), kName, "consensus_param_updates");
    case 5: {
      const auto v = within(read_bytes_field(wire, in), kName, "app_hash");
      if (!v) return std::unexpected(v.error());
      out.app_hash = to_bytes(*v);
      return {};
    }
    default: return skip_field(wire, tag, in, depth_left);
  }
}

Error decode_error_text(const DecodeError& e) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : e.path) fmt::format_to(std::back_inserter(text), "{}.{}: ", message, field);
  text += e.reason;
  return Error(std::move(text));
}

Decoded<ReadReply> read_reply(ByteView bytes) {
  ReadReply reply;
  Reader in(bytes);
  while (!in.empty()) {
    const Key key = PB_DECODE_TRY(read_key(in));
    PB_DECODE_TRY_VOID(read_reply_field(reply, key.tag, key.wire, in, kRecursionLimit));
  }
  return reply;
}

}  // namespace

Result<BlockOutcome> decode_block_reply(ByteView bytes) {
  auto read = read_reply(bytes);
  if (!read) return fail(decode_error_text(read.error()));
  BlockOutcome outcome;
  outcome.results = std::move(read->results);
  outcome.validator_updates.reserve(read->updates.size());
  for (ReadUpdate& u : read->updates) {
    if (!u.has_pub_key || u.sum != ReadUpdate::Sum::ed25519) return fail("stored validator update is not Ed25519");
    outcome.validator_updates.push_back(ValidatorUpdate{std::move(u.key), u.power});
  }
  outcome.app_hash = std::move(read->app_hash);
  return outcome;
}

}  // namespace pb
