#pragma once
// The byte conventions shared by the v1 transaction, its actions and authorizations and the
// built-in programs' instruction data: little-endian fixed-width integers, minimal LEB128 varints
// below 2^32, one-byte option flags, bounded byte strings and lists, and no trailing bytes.
//
// V1Cursor reads them and reports the first rule an input breaks as a TxDecodeError; the write_*
// helpers produce the one canonical form the cursor accepts, so decoding and re-encoding give back
// the received bytes. Header-only: every read is small enough to inline into the decoders.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

// The error code of every v1 decoder. The values are part of the format (8 and 9 are unused).
enum class TxDecodeError : uint8_t {
  Truncated = 0,        // the input ended before a field was complete
  TrailingBytes = 1,    // bytes remained after the last field
  BadVersion = 2,       // the first byte of a v1 transaction is not 1
  BadVarint = 3,        // a varint over 5 bytes, not in shortest form, or 2^32 or more
  BadTag = 4,           // an option flag other than 0 and 1, or an enumeration tag out of range
  OverLimit = 5,        // a length, count or value over its bound, or an oversized input
  ReservedPresent = 6,  // the reserved header field is present
  NoActions = 7,        // the action count is 0
  BadHandle = 10,       // a handle name breaks the handle rule
};

// The code's name as written in the type ("Truncated", "OverLimit", ...).
constexpr std::string_view tx_decode_error_name(TxDecodeError e) {
  switch (e) {
    case TxDecodeError::Truncated: return "Truncated";
    case TxDecodeError::TrailingBytes: return "TrailingBytes";
    case TxDecodeError::BadVersion: return "BadVersion";
    case TxDecodeError::BadVarint: return "BadVarint";
    case TxDecodeError::BadTag: return "BadTag";
    case TxDecodeError::OverLimit: return "OverLimit";
    case TxDecodeError::ReservedPresent: return "ReservedPresent";
    case TxDecodeError::NoActions: return "NoActions";
    case TxDecodeError::BadHandle: return "BadHandle";
  }
  return "unknown";
}

template <class T>
using V1Decoded = std::expected<T, TxDecodeError>;

inline std::unexpected<TxDecodeError> decode_fail(TxDecodeError e) { return std::unexpected(e); }

// Propagates a V1Decoded failure from the enclosing function, else yields the value.
#define PB_V1_TRY(expr)                                        \
  ({                                                           \
    auto&& pb_v1_r_ = (expr);                                  \
    if (!pb_v1_r_) return ::std::unexpected(pb_v1_r_.error()); \
    std::move(pb_v1_r_).value();                               \
  })

// A forward cursor over borrowed input. Every read consumes from the front and checks the
// remaining length before it touches a byte or allocates; after a failure the position is
// unspecified and the cursor should be dropped (decoders stop at the first failure).
class V1Cursor {
 public:
  explicit V1Cursor(ByteView data) : p_(data.data()), end_(data.data() + data.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }

  V1Decoded<uint8_t> read_u8() {
    if (p_ == end_) return decode_fail(TxDecodeError::Truncated);
    return *p_++;
  }
  V1Decoded<uint16_t> read_u16_le() { return read_le<uint16_t>(); }
  V1Decoded<uint32_t> read_u32_le() { return read_le<uint32_t>(); }
  V1Decoded<uint64_t> read_u64_le() { return read_le<uint64_t>(); }

  template <size_t N>
  V1Decoded<std::array<uint8_t, N>> read_array() {
    if (remaining() < N) return decode_fail(TxDecodeError::Truncated);
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), p_, N);
    p_ += N;
    return a;
  }

  // A varint below 2^32. The rules apply in this order: input ending inside it → Truncated; a
  // fifth byte with its high bit set → BadVarint; a multi-byte form ending in 0x00 → BadVarint;
  // a value of 2^32 or more → BadVarint.
  V1Decoded<uint32_t> read_varint() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;  // the common one-byte case
    uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return decode_fail(TxDecodeError::Truncated);
      uint8_t b = *p_++;
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i > 0 && b == 0) return decode_fail(TxDecodeError::BadVarint);
        if (value > 0xffffffffull) return decode_fail(TxDecodeError::BadVarint);
        return static_cast<uint32_t>(value);
      }
    }
    return decode_fail(TxDecodeError::BadVarint);
  }

  // A varint that must not exceed bound (OverLimit), after every varint rule.
  V1Decoded<uint32_t> read_varint_max(uint32_t bound) {
    uint32_t v = PB_V1_TRY(read_varint());
    if (v > bound) return decode_fail(TxDecodeError::OverLimit);
    return v;
  }

  // A bounded byte string as a view into the input: the length is checked against its bound
  // (OverLimit) before the bytes are looked for (Truncated).
  V1Decoded<ByteView> read_view_max(uint32_t bound) {
    uint32_t n = PB_V1_TRY(read_varint_max(bound));
    return read_view(n);
  }
  // The same, copied into a new owned buffer; nothing is allocated before both checks pass.
  V1Decoded<Bytes> read_bytes_max(uint32_t bound) {
    ByteView v = PB_V1_TRY(read_view_max(bound));
    return Bytes(v.begin(), v.end());
  }

  // n raw bytes as a view into the input.
  V1Decoded<ByteView> read_view(size_t n) {
    if (remaining() < n) return decode_fail(TxDecodeError::Truncated);
    ByteView v(p_, n);
    p_ += n;
    return v;
  }

  // An option flag: 0 absent, 1 present; any other byte → BadTag. The flag is judged before
  // any byte of the value is looked for.
  V1Decoded<bool> read_flag() {
    uint8_t f = PB_V1_TRY(read_u8());
    if (f > 1) return decode_fail(TxDecodeError::BadTag);
    return f == 1;
  }

  V1Decoded<std::optional<uint64_t>> read_option_u64() {
    if (!PB_V1_TRY(read_flag())) return std::optional<uint64_t>();
    return std::optional<uint64_t>(PB_V1_TRY(read_u64_le()));
  }
  template <size_t N>
  V1Decoded<std::optional<std::array<uint8_t, N>>> read_option_array() {
    if (!PB_V1_TRY(read_flag())) return std::optional<std::array<uint8_t, N>>();
    return std::optional<std::array<uint8_t, N>>(PB_V1_TRY(read_array<N>()));
  }

  // TrailingBytes unless the whole input has been consumed.
  V1Decoded<void> finish() const {
    if (p_ != end_) return decode_fail(TxDecodeError::TrailingBytes);
    return {};
  }

 private:
  template <class T>
  V1Decoded<T> read_le() {
    if (remaining() < sizeof(T)) return decode_fail(TxDecodeError::Truncated);
    T v;
    std::memcpy(&v, p_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    p_ += sizeof(T);
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Canonical writers. Varints are shortest form, 7 bits at a time, least significant group first.
inline void write_varint(Writer& w, uint32_t v) {
  while (v >= 0x80) {
    w.u8(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  w.u8(static_cast<uint8_t>(v));
}

// A length or count as a varint. A size that does not fit in 32 bits cannot come from a decoded
// value; building one is a caller's bug.
inline void write_count(Writer& w, size_t n) {
  PB_CHECK(n <= 0xffffffffu, "v1 encoding: a length or count above 2^32 - 1");
  write_varint(w, static_cast<uint32_t>(n));
}

// A bounded byte string: its length as a varint, then the bytes.
inline void write_bytes_prefixed(Writer& w, ByteView b) {
  write_count(w, b.size());
  w.bytes(b);
}

inline void write_option_u64(Writer& w, const std::optional<uint64_t>& v) {
  if (!v) {
    w.u8(0);
  } else {
    w.u8(1).le64(*v);
  }
}

template <size_t N>
void write_option_array(Writer& w, const std::optional<std::array<uint8_t, N>>& v) {
  if (!v) {
    w.u8(0);
  } else {
    w.u8(1).bytes(ByteView(*v));
  }
}

}  // namespace pb
