/*
 * Converts storage requests to and from a signed JSON text that has exactly one accepted spelling.
 * The writing helpers fix member order and spacing. Reading parses the JSON leniently into typed
 * structs, writes them out again with the same writer, and refuses input that differs in a single
 * byte. The signer's signature, and for an open the provider's consent, are then checked over a
 * prefix plus the request's own text. A change to the writer therefore changes both what is
 * accepted and what is signed.
 */
#include "formats/storage_envelope.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "common/json_text.hpp"

namespace pb {

using namespace storage_envelope;

namespace {

using json = nlohmann::json;

constexpr std::string_view kMagic = "ZST1";
// The length is given because the prefix ends in a zero byte, which a view made from the bare
// literal would drop: 31 visible characters plus the zero make 32.
constexpr std::string_view kSigningPrefix{"ZOLT/private-storage/request/v1\0", 32};

// ---- canonical writer ----

void put_uint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 bytes are enough and to_chars cannot fail.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_bytes32(std::string& out, const std::array<uint8_t, 32>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    put_uint(out, v[i]);
  }
  out += ']';
}

// `,"key":` (the comma left out for the first member).
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  // The key is copied without escaping, so it has to be a plain name; text values go through
  // append_json_string instead.
  out += key;
  out += "\":";
}

void member_uint(std::string& out, std::string_view key, uint64_t v) {
  put_key(out, key);
  put_uint(out, v);
}
void member_bytes32(std::string& out, std::string_view key, const std::array<uint8_t, 32>& v) {
  put_key(out, key);
  put_bytes32(out, v);
}
void member_text(std::string& out, std::string_view key, std::string_view text) {
  put_key(out, key);
  append_json_string(out, text);
}

// The order of these members is part of the format. The reader takes them in any order, but the
// rewritten text must match the input, so moving a line here refuses envelopes written before and
// changes the bytes that get signed.
void put_lease(std::string& out, const Lease& l) {
  out += '{';
  put_key(out, "provider", true);
  put_bytes32(out, l.provider);
  member_uint(out, "provider_nonce", l.provider_nonce);
  member_uint(out, "owner_nonce", l.owner_nonce);
  member_bytes32(out, "pointer", l.pointer);
  member_bytes32(out, "root", l.root);
  member_uint(out, "bytes", l.bytes);
  member_uint(out, "first", l.first);
  member_uint(out, "period", l.period);
  member_uint(out, "rounds", l.rounds);
  member_uint(out, "deposit", l.deposit);
  member_uint(out, "epoch", l.epoch);
  member_uint(out, "epoch_start", l.epoch_start);
  member_uint(out, "epoch_days", l.epoch_days);
  member_bytes32(out, "previous", l.previous);
  member_text(out, "record", l.record);
  out += '}';
}

void put_action(std::string& out, const Action& action) {
  out += '{';
  put_key(out, "action", true);
  if (const auto* open = std::get_if<Open>(&action)) {
    out += "\"open\"";
    put_key(out, "lease");
    put_lease(out, open->lease);
    // An absent renews is left out entirely. Input with "renews":null reads as absent too, but
    // then fails the comparison, because the rewritten text lacks the member.
    if (open->renews) member_bytes32(out, "renews", *open->renews);
  } else if (const auto* proof = std::get_if<Proof>(&action)) {
    out += "\"proof\"";
    member_bytes32(out, "deal", proof->deal);
    member_uint(out, "round", proof->round);
    member_bytes32(out, "seed", proof->seed);
    member_text(out, "chunk", proof->chunk);
    put_key(out, "siblings");
    out += '[';
    for (size_t i = 0; i < proof->siblings.size(); ++i) {
      if (i) out += ',';
      put_bytes32(out, proof->siblings[i]);
    }
    out += ']';
  } else {
    const auto& cancel = std::get<Cancel>(action);
    out += "\"cancel\"";
    member_bytes32(out, "deal", cancel.deal);
    member_uint(out, "nonce", cancel.nonce);
  }
  out += '}';
}

// Appends the Signed object; `request_at` receives where the request's text begins and ends.
void put_signed(std::string& out, const Signed& s, std::pair<size_t, size_t>* request_at = nullptr) {
  out += '{';
  put_key(out, "request", true);
  const size_t begin = out.size();
  write_request_json(s.request, out);
  // Offsets and not pointers, since out may reallocate as it grows. In a full envelope the request
  // begins at 15: 4 bytes of magic, then the 11 of {"request":.
  if (request_at) *request_at = {begin, out.size()};
  member_text(out, "signature", s.signature);
  put_key(out, "consent");
  if (s.consent) {
    append_json_string(out, *s.consent);
  } else {
    // Unlike renews, a missing consent is spelled out as null, so an envelope that omits the
    // member is not canonical.
    out += "null";
  }
  out += '}';
}

// ---- typed reading ----
// The JSON reader is lenient about spelling; these reads are strict about types and widths, and
// the canonical comparison afterwards refuses every spelling but one.

// An object whose members are all declared for it; required and optional members by name.
class Members {
 public:
  // An undeclared member is refused here. A repeated one is not noticed, since the parsed object
  // holds one value per key, but the text written back has it once and so cannot match the input.
  static Result<Members> of(const json& v, std::initializer_list<std::string_view> declared, const char* what) {
    if (!v.is_object()) return fail(std::string(what) + " is not an object");
    for (const auto& [key, value] : v.items()) {
      if (std::find(declared.begin(), declared.end(), key) == declared.end()) {
        return fail(std::string(what) + " has an undeclared member");
      }
    }
    return Members(v);
  }
  // A required member.
  Result<const json*> need(const char* key) const {
    auto it = obj_->find(key);
    if (it == obj_->end()) return fail(std::string("missing \"") + key + "\"");
    return &*it;
  }
  // An optional member; null counts as absent.
  const json* maybe(const char* key) const {
    auto it = obj_->find(key);
    return it == obj_->end() || it->is_null() ? nullptr : &*it;
  }

 private:
  explicit Members(const json& v) : obj_(&v) {}
  // Borrowed: the parsed document has to outlive this object and the pointers it hands out.
  const json* obj_;
};

// An unsigned integer that fits T. Negative numbers, fractions and exponents are another JSON
// type (integer or float) and fail here; so does a value wider than T, instead of wrapping.
template <class T>
Result<T> read_uint(const json& v, const char* key) {
  // The parser keeps non-negative integers as unsigned up to 64 bits; a larger one such as
  // 18446744073709551616 becomes a float and is refused here.
  if (!v.is_number_unsigned()) return fail(std::string("\"") + key + "\" is not an unsigned integer");
  const auto n = v.get_ref<const json::number_unsigned_t&>();
  if (n > std::numeric_limits<T>::max()) return fail(std::string("\"") + key + "\" out of range");
  return static_cast<T>(n);
}

Result<std::array<uint8_t, 32>> read_bytes32(const json& v, const char* key) {
  if (!v.is_array() || v.size() != 32) return fail(std::string("\"") + key + "\" is not an array of 32 bytes");
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 32; ++i) out[i] = PB_TRY(read_uint<uint8_t>(v[i], key));
  return out;
}

Result<std::string> read_text(const json& v, const char* key) {
  if (!v.is_string()) return fail(std::string("\"") + key + "\" is not a text");
  return v.get_ref<const std::string&>();
}

template <class T>
Result<T> uint_member(const Members& m, const char* key) {
  return read_uint<T>(*PB_TRY(m.need(key)), key);
}
Result<std::array<uint8_t, 32>> bytes32_member(const Members& m, const char* key) {
  return read_bytes32(*PB_TRY(m.need(key)), key);
}
Result<std::string> text_member(const Members& m, const char* key) { return read_text(*PB_TRY(m.need(key)), key); }

Result<Lease> read_lease(const json& v) {
  const Members m =
      PB_TRY(Members::of(v,
                         {"provider", "provider_nonce", "owner_nonce", "pointer", "root", "bytes", "first", "period",
                          "rounds", "deposit", "epoch", "epoch_start", "epoch_days", "previous", "record"},
                         "lease"));
  Lease l;
  l.provider = PB_TRY(bytes32_member(m, "provider"));
  l.provider_nonce = PB_TRY(uint_member<uint64_t>(m, "provider_nonce"));
  l.owner_nonce = PB_TRY(uint_member<uint64_t>(m, "owner_nonce"));
  l.pointer = PB_TRY(bytes32_member(m, "pointer"));
  l.root = PB_TRY(bytes32_member(m, "root"));
  // The type arguments set the accepted ranges: bytes, period and epoch end at 4,294,967,295,
  // rounds at 65,535 and epoch_days at 255.
  l.bytes = PB_TRY(uint_member<uint32_t>(m, "bytes"));
  l.first = PB_TRY(uint_member<uint64_t>(m, "first"));
  l.period = PB_TRY(uint_member<uint32_t>(m, "period"));
  l.rounds = PB_TRY(uint_member<uint16_t>(m, "rounds"));
  l.deposit = PB_TRY(uint_member<uint64_t>(m, "deposit"));
  l.epoch = PB_TRY(uint_member<uint32_t>(m, "epoch"));
  l.epoch_start = PB_TRY(uint_member<uint64_t>(m, "epoch_start"));
  l.epoch_days = PB_TRY(uint_member<uint8_t>(m, "epoch_days"));
  l.previous = PB_TRY(bytes32_member(m, "previous"));
  l.record = PB_TRY(text_member(m, "record"));
  return l;
}

Result<Action> read_action(const json& v) {
  if (!v.is_object()) return fail("action is not an object");
  // The tag is read before Members is built, because it decides which members are declared. It
  // sits in the same object, so each set below has to list "action" as well.
  auto tag_it = v.find("action");
  if (tag_it == v.end() || !tag_it->is_string()) return fail("action without a tag");
  const std::string& tag = tag_it->get_ref<const std::string&>();
  if (tag == "open") {
    const Members m = PB_TRY(Members::of(v, {"action", "lease", "renews"}, "open"));
    Open open;
    open.lease = PB_TRY(read_lease(*PB_TRY(m.need("lease"))));
    if (const json* r = m.maybe("renews")) open.renews = PB_TRY(read_bytes32(*r, "renews"));
    return open;
  }
  if (tag == "proof") {
    const Members m = PB_TRY(Members::of(v, {"action", "deal", "round", "seed", "chunk", "siblings"}, "proof"));
    Proof proof;
    proof.deal = PB_TRY(bytes32_member(m, "deal"));
    proof.round = PB_TRY(uint_member<uint16_t>(m, "round"));
    proof.seed = PB_TRY(bytes32_member(m, "seed"));
    proof.chunk = PB_TRY(text_member(m, "chunk"));
    const json& sib = *PB_TRY(m.need("siblings"));
    if (!sib.is_array()) return fail("\"siblings\" is not an array");
    proof.siblings.reserve(sib.size());
    for (const json& s : sib) proof.siblings.push_back(PB_TRY(read_bytes32(s, "siblings")));
    return proof;
  }
  if (tag == "cancel") {
    const Members m = PB_TRY(Members::of(v, {"action", "deal", "nonce"}, "cancel"));
    Cancel cancel;
    cancel.deal = PB_TRY(bytes32_member(m, "deal"));
    cancel.nonce = PB_TRY(uint_member<uint64_t>(m, "nonce"));
    return cancel;
  }
  return fail("unknown action");
}

// Takes members in any order and copies the values out of the JSON, so the result stays valid
// after the document is gone. Whether order and spelling were right is decided later, by the
// rewrite in read_storage_envelope.
Result<Signed> read_signed(const json& v) {
  const Members top = PB_TRY(Members::of(v, {"request", "signature", "consent"}, "envelope"));
  const Members req = PB_TRY(Members::of(*PB_TRY(top.need("request")), {"network", "signer", "action"}, "request"));
  Signed s;
  s.request.network = PB_TRY(bytes32_member(req, "network"));
  s.request.signer = PB_TRY(bytes32_member(req, "signer"));
  s.request.action = PB_TRY(read_action(*PB_TRY(req.need("action"))));
  s.signature = PB_TRY(text_member(top, "signature"));
  if (const json* c = top.maybe("consent")) s.consent = PB_TRY(read_text(*c, "consent"));
  return s;
}

Result<Signed> parse_signed(std::string_view text) {
  // Exceptions never leave: the parser reports a syntax error by a discarded value, and the
  // typed reads above check every type before access; anything else nlohmann (or the allocator)
  // might throw is caught here and refused like bad input.
  try {
    const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("not a JSON value");
    return read_signed(doc);
  } catch (const std::exception&) {
    return fail("not a readable envelope");
  }
}

}  // namespace

void write_request_json(const Request& request, std::string& out) {
  out += '{';
  put_key(out, "network", true);
  put_bytes32(out, request.network);
  member_bytes32(out, "signer", request.signer);
  put_key(out, "action");
  put_action(out, request.action);
  out += '}';
}

// Gives the bytes that the signer signs and, for an open, the provider as well.
// read_storage_envelope builds the same bytes from its canonical text without calling this, so the
// two have to keep one layout: prefix, then request JSON.
Bytes storage_signing_message(const Request& request) {
  std::string text(kSigningPrefix);
  write_request_json(request, text);
  return to_bytes(text);
}

Bytes write_storage_envelope(const Signed& envelope) {
  std::string text(kMagic);
  put_signed(text, envelope);
  return to_bytes(text);
}

bool verify_hex_signature(const Key32& key, ByteView message, std::string_view text) {
  // Two hex digits for each of the 64 signature bytes; text of another length is refused before it
  // is decoded.
  if (text.size() != 128) return false;
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 64) return false;
  Sig64 sig;
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  // Strict verification refuses a key that is not a curve point, as well as one of small order.
  return ed25519_verify(key, message, sig);
}

// Each check relies on the ones before: the size limit bounds the parse, the length is tested
// before the magic is compared, and signatures are looked at only once the text is known to be
// canonical. The first failure decides the message the caller gets.
Result<Signed> read_storage_envelope(ByteView tx, const Hash32& network) {
  if (tx.size() > kMaxStorageEnvelopeBytes) return fail("longer than 8192 bytes");
  if (tx.size() < kMagic.size() || as_chars(tx.first(kMagic.size())) != kMagic) return fail("not a storage request");
  Signed s = PB_TRY(parse_signed(as_chars(tx.subspan(kMagic.size()))));
  if (s.request.network != network) return fail("another network");

  std::string canonical;
  canonical.reserve(tx.size() + kSigningPrefix.size());
  canonical += kMagic;
  std::pair<size_t, size_t> request_at;
  put_signed(canonical, s, &request_at);
  // Catches an added space, reordered members or a repeated key. Sizes are compared first because
  // this form of std::equal reads as many bytes from canonical as tx has.
  if (as_bytes(canonical).size() != tx.size() || !std::equal(tx.begin(), tx.end(), as_bytes(canonical).begin())) {
    return fail("not the canonical text");
  }

  // The signing message reuses the request's text just written: prefix, then those bytes.
  std::string message(kSigningPrefix);
  // The whole text was just found equal to the input, so this slice is also the request exactly as
  // it was received.
  message.append(canonical, request_at.first, request_at.second - request_at.first);
  if (!verify_hex_signature(s.request.signer, as_bytes(message), s.signature)) return fail("bad signature");

  if (const auto* open = std::get_if<Open>(&s.request.action)) {
    // For an open the provider has to agree too: consent is its signature over the same message,
    // checked with the key named in the signed lease.
    if (!s.consent) return fail("open without consent");
    if (!verify_hex_signature(open->lease.provider, as_bytes(message), *s.consent)) return fail("bad consent");
  } else if (s.consent) {
    // Nothing would verify a consent on a proof or a cancel, so it has to be null there.
    return fail("consent on a request other than open");
  }
  return s;
}

}  // namespace pb
