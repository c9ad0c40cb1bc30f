/*
 * Translates the instruction data of the five built-in programs between bytes and typed structs,
 * and derives the ids by which those programs are recognised. A decoder puts a cursor over the
 * data, reads a tag that selects the struct, reads the fields in wire order, and succeeds only if
 * no bytes remain. An encoder writes the index of the variant alternative as the tag and lets a
 * visitor write the fields. The two halves share no table, so a change of tag, field order or
 * width has to be made in both. Token, storage and bandwidth decoding reports failure without a
 * reason, while escrow and stake decoding keeps the error code.
 */
#include "formats/builtins.hpp"

#include "common/hash.hpp"

namespace pb {

namespace {

using E = TxDecodeError;

// The tag of an instruction: a varint (its own failures pass through) below `variants`.
V1Decoded<uint32_t> read_tag(V1Cursor& c, uint32_t variants) {
  uint32_t tag = PB_V1_TRY(c.read_varint());
  // Because larger tags stop here, the default case of each switch below stands for exactly one
  // tag: with 6 variants it can only be 5.
  if (tag >= variants) return decode_fail(E::BadTag);
  return tag;
}

// The instruction, once nothing is left after its last field.
template <class Ins, class Variant>
V1Decoded<Ins> finished(const V1Cursor& c, Variant&& v) {
  // The arguments that read the last fields are evaluated before this body starts, so the check
  // sees the cursor after them. Data with one extra byte is refused, even when all its fields are
  // good.
  PB_V1_TRY(c.finish());
  return Ins{std::forward<Variant>(v)};
}

// Reduces any failure to an empty optional, for the public decoders that promise no reason. The
// value is moved out because an instruction may own strings or lists.
template <class T>
std::optional<T> without_code(V1Decoded<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Accepts only ASCII capitals and digits, so "AB1" passes while "Ab1" and an empty symbol fail.
// The length limit is not tested here; the caller has already applied it while reading.
bool valid_symbol(ByteView s) {
  if (s.empty()) return false;
  for (uint8_t ch : s) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

// Makes an owned copy, so the decoded instruction does not depend on the input buffer for its
// text.
std::string to_string(ByteView b) { return std::string(as_chars(b)); }

// Create has value rules beyond its form; a broken one has no code of its own, and the token
// decoder reports none, so any code serves.
V1Decoded<TokenInstruction::Create> read_token_create(V1Cursor& c) {
  // One byte of decimals plus eight of supply make 9. This single test is what allows the next two
  // reads to be dereferenced without a check of their own.
  if (c.remaining() < 9) return decode_fail(E::Truncated);
  TokenInstruction::Create v;
  v.decimals = *c.read_u8();
  v.max_supply = *c.read_u64_le();
  // Both texts stay views into the input until the value rules have passed, so a refused
  // instruction copies neither of them.
  ByteView symbol = PB_V1_TRY(c.read_view_max(kMaxTokenSymbol));
  ByteView name = PB_V1_TRY(c.read_view_max(kMaxTokenName));
  // The value rules wait until all four fields are read, so a cut-off name fails as a form error
  // first. A maximum supply of zero is refused, and decimals may equal the limit but not exceed
  // it.
  if (v.max_supply == 0 || v.decimals > kMaxTokenDecimals || !valid_symbol(symbol) || !valid_token_name(name)) {
    return decode_fail(E::OverLimit);
  }
  v.symbol = to_string(symbol);
  v.name = to_string(name);
  return v;
}

// The case numbers must equal the positions of the alternatives in the instruction's variant,
// since the encoder writes that position as the tag. Reordering the variant would change the wire
// format without any error here.
V1Decoded<TokenInstruction> decode_token(V1Cursor& c) {
  using T = TokenInstruction;
  switch (PB_V1_TRY(read_tag(c, 6))) {
    case 0: return finished<T>(c, PB_V1_TRY(read_token_create(c)));
    case 1: {
      T::Mint v;
      v.token = PB_V1_TRY(c.read_array<32>());
      v.to = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      return finished<T>(c, v);
    }
    // Transfer has the same 72-byte layout as Mint (32 + 32 + 8), so the tag alone tells the two
    // apart.
    case 2: {
      T::Transfer v;
      v.token = PB_V1_TRY(c.read_array<32>());
      v.to = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      return finished<T>(c, v);
    }
    case 3: {
      T::Burn v;
      v.token = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      return finished<T>(c, v);
    }
    // The expiry is a plain 8-byte number after the amount. Any value is accepted, as no clock is
    // consulted while decoding.
    case 4: {
      T::Approve v;
      v.token = PB_V1_TRY(c.read_array<32>());
      v.spender = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      v.expiry = PB_V1_TRY(c.read_u64_le());
      return finished<T>(c, v);
    }
    // Tag 5. The owner comes before the recipient; both are 32-byte keys, so swapping the two
    // reads would still decode, but with the parties exchanged.
    default: {
      T::TransferFrom v;
      v.token = PB_V1_TRY(c.read_array<32>());
      v.owner = PB_V1_TRY(c.read_array<32>());
      v.to = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      return finished<T>(c, v);
    }
  }
}

// Reads 81 bytes of fixed-width fields (32 + 32 + 4 + 1 + 8 + 4) and then judges their values, so
// short input is reported before a value out of range.
V1Decoded<StorageInstruction::OpenDeal> read_open_deal(V1Cursor& c) {
  StorageInstruction::OpenDeal v;
  v.provider = PB_V1_TRY(c.read_array<32>());
  v.root = PB_V1_TRY(c.read_array<32>());
  v.size = PB_V1_TRY(c.read_u32_le());
  v.storage_class = PB_V1_TRY(c.read_u8());
  v.price = PB_V1_TRY(c.read_u64_le());
  v.rounds = PB_V1_TRY(c.read_u32_le());
  // The size limits are inclusive, the storage class is 0 or 1, and at least one round is
  // required. The price has no rule here, so zero passes.
  if (v.size < kMinDealSize || v.size > kMaxDealSize || v.storage_class > 1 || v.rounds < 1 ||
      v.rounds > kMaxDealRounds) {
    return decode_fail(E::OverLimit);
  }
  return v;
}

// Reads one opening in its wire form only. Whether the data and siblings lead to the deal's root
// is not checked here.
V1Decoded<ProofOpening> read_opening(V1Cursor& c) {
  ProofOpening o;
  o.deal = PB_V1_TRY(c.read_array<32>());
  o.chunk = PB_V1_TRY(c.read_u32_le());
  o.data = PB_V1_TRY(c.read_bytes_max(kMaxOpeningData));
  uint32_t n = PB_V1_TRY(c.read_varint_max(kMaxOpeningSiblings));
  // The bytes must be present before the list is sized: a count of 3 needs 96 bytes left. It also
  // means that the array reads in the loop below cannot fail, which is why they are dereferenced
  // directly.
  if (c.remaining() < size_t{n} * 32) return decode_fail(E::Truncated);
  o.siblings.resize(n);
  for (auto& s : o.siblings) s = *c.read_array<32>();
  return o;
}

// Reads the round, a count and that many openings. Each opening has a variable length, so the next
// one can be found only by reading the one before it.
V1Decoded<StorageInstruction::Prove> read_prove(V1Cursor& c) {
  if (c.remaining() < 9) return decode_fail(E::Truncated);  // the round and one byte of count
  StorageInstruction::Prove v;
  v.round = *c.read_u64_le();
  uint32_t n = PB_V1_TRY(c.read_varint_max(kMaxProofOpenings));
  // A proof without openings is well formed but refused, so a decoded Prove holds at least one.
  if (n == 0) return decode_fail(E::OverLimit);
  // The count has passed its upper bound by now, which keeps this reservation limited whatever
  // number the input gives.
  v.openings.reserve(n);
  for (uint32_t i = 0; i < n; ++i) v.openings.push_back(PB_V1_TRY(read_opening(c)));
  return v;
}

// Deposit and Withdraw share one layout, an 8-byte amount, and Accept and End share another, a
// 32-byte deal id. Only the tag separates them, and an amount of zero is accepted.
V1Decoded<StorageInstruction> decode_storage(V1Cursor& c) {
  using S = StorageInstruction;
  switch (PB_V1_TRY(read_tag(c, 6))) {
    case 0: return finished<S>(c, S::Deposit{PB_V1_TRY(c.read_u64_le())});
    case 1: return finished<S>(c, PB_V1_TRY(read_open_deal(c)));
    case 2: return finished<S>(c, S::Accept{PB_V1_TRY(c.read_array<32>())});
    case 3: return finished<S>(c, PB_V1_TRY(read_prove(c)));
    case 4: return finished<S>(c, S::End{PB_V1_TRY(c.read_array<32>())});
    default: return finished<S>(c, S::Withdraw{PB_V1_TRY(c.read_u64_le())});
  }
}

// Follows the same pattern with five tags, so the default case is tag 4.
V1Decoded<BandwidthInstruction> decode_bandwidth(V1Cursor& c) {
  using B = BandwidthInstruction;
  switch (PB_V1_TRY(read_tag(c, 5))) {
    case 0: return finished<B>(c, B::SetPrice{PB_V1_TRY(c.read_u64_le())});
    case 1: {
      B::OpenChannel v;
      v.reader = PB_V1_TRY(c.read_array<32>());
      v.relay = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      return finished<B>(c, v);
    }
    // Takes 136 bytes after the tag (32 + 32 + 8 + 64). The signature is only carried along; a
    // caller that relies on it has to verify it separately.
    case 2: {
      B::Redeem v;
      v.payer = PB_V1_TRY(c.read_array<32>());
      v.reader = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      v.signature = PB_V1_TRY(c.read_array<64>());
      return finished<B>(c, v);
    }
    case 3: {
      B::StartWithdrawal v;
      v.reader = PB_V1_TRY(c.read_array<32>());
      v.relay = PB_V1_TRY(c.read_array<32>());
      return finished<B>(c, v);
    }
    // Has the same two keys in the same order as StartWithdrawal, and so the same 64 bytes after a
    // different tag.
    default: {
      B::Withdraw v;
      v.reader = PB_V1_TRY(c.read_array<32>());
      v.relay = PB_V1_TRY(c.read_array<32>());
      return finished<B>(c, v);
    }
  }
}

// Open carries 108 bytes after its tag (three 32-byte values, 8 for the amount, 4 for the
// timeout). The other three instructions carry just one 32-byte id.
V1Decoded<EscrowInstruction> decode_escrow(V1Cursor& c) {
  using S = EscrowInstruction;
  switch (PB_V1_TRY(read_tag(c, 4))) {
    case 0: {
      S::Open v;
      v.order = PB_V1_TRY(c.read_array<32>());
      v.merchant = PB_V1_TRY(c.read_array<32>());
      v.app = PB_V1_TRY(c.read_array<32>());
      v.amount = PB_V1_TRY(c.read_u64_le());
      v.timeout = PB_V1_TRY(c.read_u32_le());
      return finished<S>(c, v);
    }
    case 1: return finished<S>(c, S::Release{PB_V1_TRY(c.read_array<32>())});
    case 2: return finished<S>(c, S::Refund{PB_V1_TRY(c.read_array<32>())});
    default: return finished<S>(c, S::Settle{PB_V1_TRY(c.read_array<32>())});
  }
}

V1Decoded<StakeInstruction> decode_stake(V1Cursor& c) {
  using S = StakeInstruction;
  switch (PB_V1_TRY(read_tag(c, 6))) {
    case 0: {
      S::Candidate v;
      v.voting_key = PB_V1_TRY(c.read_array<32>());
      v.payout = PB_V1_TRY(c.read_array<32>());
      // The only field of a stake instruction with a variable length. Its length is limited as it
      // is read, and the result is moved into the instruction below to avoid a second copy.
      v.address = PB_V1_TRY(c.read_bytes_max(kMaxCandidateAddress));
      return finished<S>(c, std::move(v));
    }
    case 1: return finished<S>(c, S::Bond{PB_V1_TRY(c.read_u64_le())});
    case 2: return finished<S>(c, S::Unbond{PB_V1_TRY(c.read_u64_le())});
    // Claim has no fields, so its whole encoding is the tag byte, and anything after it is refused
    // as trailing data.
    case 3: return finished<S>(c, S::Claim{});
    case 4: return finished<S>(c, S::Approve{PB_V1_TRY(c.read_array<32>())});
    default: return finished<S>(c, S::Unapprove{PB_V1_TRY(c.read_array<32>())});
  }
}

// Encoders: the tag as one byte (every tag is below 128), then the fields in wire order.
template <class Ins, class Visitor>
Bytes encode_with(const Ins& ins, Visitor&& write_fields) {
  // This is a starting size and not a limit: an encoded Redeem, for example, takes 137 bytes with
  // its tag.
  Writer w(64);
  w.u8(static_cast<uint8_t>(ins.value.index()));
  // The visit picks the overload for the alternative held. It has to compile for all of them, so a
  // new instruction without a matching overload is found at build time.
  std::visit([&](const auto& v) { write_fields(w, v); }, ins.value);
  return std::move(w).take();
}

// Mirrors the reads of decode_token field by field. Nothing is validated on the way out, so a
// Create with zero supply encodes but would not decode again.
struct TokenFields {
  void operator()(Writer& w, const TokenInstruction::Create& v) const {
    w.u8(v.decimals).le64(v.max_supply);
    // Both texts need a length in front, since without one the decoder could not tell where the
    // symbol ends and the name begins.
    write_bytes_prefixed(w, as_bytes(v.symbol));
    write_bytes_prefixed(w, as_bytes(v.name));
  }
  void operator()(Writer& w, const TokenInstruction::Mint& v) const {
    w.bytes(ByteView(v.token)).bytes(ByteView(v.to)).le64(v.amount);
  }
  void operator()(Writer& w, const TokenInstruction::Transfer& v) const {
    w.bytes(ByteView(v.token)).bytes(ByteView(v.to)).le64(v.amount);
  }
  void operator()(Writer& w, const TokenInstruction::Burn& v) const { w.bytes(ByteView(v.token)).le64(v.amount); }
  void operator()(Writer& w, const TokenInstruction::Approve& v) const {
    w.bytes(ByteView(v.token)).bytes(ByteView(v.spender)).le64(v.amount).le64(v.expiry);
  }
  void operator()(Writer& w, const TokenInstruction::TransferFrom& v) const {
    w.bytes(ByteView(v.token)).bytes(ByteView(v.owner)).bytes(ByteView(v.to)).le64(v.amount);
  }
};

// Counterpart of decode_storage. Numbers are written little-endian at fixed width, and only lists
// and byte strings carry a length.
struct StorageFields {
  void operator()(Writer& w, const StorageInstruction::Deposit& v) const { w.le64(v.amount); }
  void operator()(Writer& w, const StorageInstruction::OpenDeal& v) const {
    w.bytes(ByteView(v.provider)).bytes(ByteView(v.root)).le32(v.size).u8(v.storage_class);
    w.le64(v.price).le32(v.rounds);
  }
  void operator()(Writer& w, const StorageInstruction::Accept& v) const { w.bytes(ByteView(v.deal)); }
  void operator()(Writer& w, const StorageInstruction::Prove& v) const {
    w.le64(v.round);
    // The count precedes the openings, and each opening repeats the scheme for its own siblings.
    // The siblings need no individual length because each is 32 bytes.
    write_count(w, v.openings.size());
    for (const auto& o : v.openings) {
      w.bytes(ByteView(o.deal)).le32(o.chunk);
      write_bytes_prefixed(w, o.data);
      write_count(w, o.siblings.size());
      for (const auto& s : o.siblings) w.bytes(ByteView(s));
    }
  }
  void operator()(Writer& w, const StorageInstruction::End& v) const { w.bytes(ByteView(v.deal)); }
  void operator()(Writer& w, const StorageInstruction::Withdraw& v) const { w.le64(v.amount); }
};

// Counterpart of decode_bandwidth. StartWithdrawal and Withdraw write identical fields, so the tag
// written beforehand carries the whole difference.
struct BandwidthFields {
  void operator()(Writer& w, const BandwidthInstruction::SetPrice& v) const { w.le64(v.price); }
  void operator()(Writer& w, const BandwidthInstruction::OpenChannel& v) const {
    w.bytes(ByteView(v.reader)).bytes(ByteView(v.relay)).le64(v.amount);
  }
  void operator()(Writer& w, const BandwidthInstruction::Redeem& v) const {
    w.bytes(ByteView(v.payer)).bytes(ByteView(v.reader)).le64(v.amount).bytes(ByteView(v.signature));
  }
  void operator()(Writer& w, const BandwidthInstruction::StartWithdrawal& v) const {
    w.bytes(ByteView(v.reader)).bytes(ByteView(v.relay));
  }
  void operator()(Writer& w, const BandwidthInstruction::Withdraw& v) const {
    w.bytes(ByteView(v.reader)).bytes(ByteView(v.relay));
  }
};

// Counterpart of decode_escrow. The timeout takes four bytes where the amount takes eight, and the
// widths must match the reads.
struct EscrowFields {
  void operator()(Writer& w, const EscrowInstruction::Open& v) const {
    w.bytes(ByteView(v.order)).bytes(ByteView(v.merchant)).bytes(ByteView(v.app));
    w.le64(v.amount).le32(v.timeout);
  }
  void operator()(Writer& w, const EscrowInstruction::Release& v) const { w.bytes(ByteView(v.escrow)); }
  void operator()(Writer& w, const EscrowInstruction::Refund& v) const { w.bytes(ByteView(v.escrow)); }
  void operator()(Writer& w, const EscrowInstruction::Settle& v) const { w.bytes(ByteView(v.escrow)); }
};

struct StakeFields {
  void operator()(Writer& w, const StakeInstruction::Candidate& v) const {
    w.bytes(ByteView(v.voting_key)).bytes(ByteView(v.payout));
    write_bytes_prefixed(w, v.address);
  }
  void operator()(Writer& w, const StakeInstruction::Bond& v) const { w.le64(v.amount); }
  void operator()(Writer& w, const StakeInstruction::Unbond& v) const { w.le64(v.amount); }
  // Writes nothing, but has to exist because the visit needs an overload for this alternative too.
  void operator()(Writer&, const StakeInstruction::Claim&) const {}
  void operator()(Writer& w, const StakeInstruction::Approve& v) const { w.bytes(ByteView(v.operator_id)); }
  void operator()(Writer& w, const StakeInstruction::Unapprove& v) const { w.bytes(ByteView(v.operator_id)); }
};

}  // namespace

// The id is a derived hash over no input, so the context string alone fixes it, and changing that
// string would change the program's identity. It is computed on the first call and kept; the
// returned reference stays valid until the process ends.
const Hash32& token_program_id() {
  static const Hash32 id = derive_key("ZOLT token program v1", ByteView());
  return id;
}
// Each program has a context string of its own, which is what keeps the five ids apart.
const Hash32& storage_program_id() {
  static const Hash32 id = derive_key("ZOLT storage program v1", ByteView());
  return id;
}
const Hash32& bandwidth_program_id() {
  static const Hash32 id = derive_key("ZOLT bandwidth program v1", ByteView());
  return id;
}
const Hash32& escrow_program_id() {
  static const Hash32 id = derive_key("ZOLT escrow program v1", ByteView());
  return id;
}
const Hash32& stake_program_id() {
  static const Hash32 id = derive_key("ZOLT stake program v1", ByteView());
  return id;
}

// Compares the full 32 bytes with each id in turn. An unknown program is an ordinary result,
// reported as an empty optional.
std::optional<BuiltinProgram> builtin_program_of(const Hash32& program) {
  if (program == token_program_id()) return BuiltinProgram::Token;
  if (program == storage_program_id()) return BuiltinProgram::Storage;
  if (program == bandwidth_program_id()) return BuiltinProgram::Bandwidth;
  if (program == escrow_program_id()) return BuiltinProgram::Escrow;
  if (program == stake_program_id()) return BuiltinProgram::Stake;
  return std::nullopt;
}

// Walks the name one code point at a time and accepts only well-formed UTF-8 without control
// characters. The limit counts bytes, not characters, so a name in a script with three-byte
// characters fits a third as many.
bool valid_token_name(ByteView name) {
  if (name.empty() || name.size() > kMaxTokenName) return false;
  size_t i = 0;
  while (i < name.size()) {
    uint8_t b0 = name[i];
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      // The lead byte gives its low bits and each following byte adds six. C3 A9 starts as 3 and
      // becomes (3 << 6) | 0x29 = 0xE9.
      cp = b0 & 0x1f;
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      cp = b0 & 0x0f;
      len = 3;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF (F5..FF)
    }
    // Stops a sequence that the end of the name cuts off, before the loop below would read past
    // it. The loop condition keeps i under the size, so the subtraction cannot wrap.
    if (name.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t b = name[i + k];
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF are not
    // UTF-8 even when their bytes look right.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      // E0 80 AF yields 0x2F, which fits one byte; ED A0 80 yields the surrogate 0xD800; F4 90 80
      // 80 yields 0x110000. All three end here.
      return false;
    }
    // Refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F. A line feed fails, and so does C2
    // 85, although it is valid UTF-8 for 0x85.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += len;
  }
  return true;
}

// An empty result covers bad form and broken value rules alike, so a caller cannot tell which it
// was.
std::optional<TokenInstruction> decode_token_instruction(ByteView data) {
  V1Cursor c(data);
  return without_code(decode_token(c));
}

std::optional<StorageInstruction> decode_storage_instruction(ByteView data) {
  V1Cursor c(data);
  return without_code(decode_storage(c));
}

std::optional<BandwidthInstruction> decode_bandwidth_instruction(ByteView data) {
  V1Cursor c(data);
  return without_code(decode_bandwidth(c));
}

// Passes the error code on, unlike the three decoders above, so the code chosen at each failure
// inside decode_escrow is visible to callers.
V1Decoded<EscrowInstruction> decode_escrow_instruction(ByteView data) {
  V1Cursor c(data);
  return decode_escrow(c);
}

V1Decoded<StakeInstruction> decode_stake_instruction(ByteView data) {
  V1Cursor c(data);
  return decode_stake(c);
}

// Each public encoder pairs its instruction type with the matching set of field writers; the tag
// and buffer handling are common to all five.
Bytes encode_token_instruction(const TokenInstruction& ins) { return encode_with(ins, TokenFields{}); }
Bytes encode_storage_instruction(const StorageInstruction& ins) { return encode_with(ins, StorageFields{}); }
Bytes encode_bandwidth_instruction(const BandwidthInstruction& ins) { return encode_with(ins, BandwidthFields{}); }
Bytes encode_escrow_instruction(const EscrowInstruction& ins) { return encode_with(ins, EscrowFields{}); }
Bytes encode_stake_instruction(const StakeInstruction& ins) { return encode_with(ins, StakeFields{}); }

}  // namespace pb
