/*
 * Converts between integers, text and raw bytes in a fixed byte order, independent of the host's
 * own. Reader walks over bytes it does not own, while Writer appends to a buffer it owns and
 * returns itself so that calls can be chained. Their be and le methods mirror each other, so
 * reading fields back in the order and widths they were written restores the values. Views from
 * as_bytes, as_chars and Reader borrow their memory and must not outlive it, whereas to_bytes
 * copies.
 */
#pragma once
// Byte strings and bounded readers/writers. Input is only ever read through a Reader, which
// fails (returns an empty optional) on a short input instead of reading past the end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pb {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Hash32 = std::array<uint8_t, 32>;
using Key32 = std::array<uint8_t, 32>;
using Sig64 = std::array<uint8_t, 64>;

inline constexpr Hash32 kZeroHash{};

inline ByteView as_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view as_chars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes to_bytes(ByteView b) { return Bytes(b.begin(), b.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A forward cursor over borrowed bytes. Every read checks the remaining length first; a failed
// read leaves the position unchanged.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  // Cannot wrap below zero, because pos_ never passes the end of data_.
  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> be16() { return read_be<uint16_t>(); }
  std::optional<uint32_t> be32() { return read_be<uint32_t>(); }
  std::optional<uint64_t> be64() { return read_be<uint64_t>(); }
  std::optional<uint16_t> le16() { return read_le<uint16_t>(); }
  std::optional<uint32_t> le32() { return read_le<uint32_t>(); }
  std::optional<uint64_t> le64() { return read_le<uint64_t>(); }

  // n bytes as a view into the input.
  std::optional<ByteView> bytes(size_t n) {
    // Comparing n with what remains, rather than pos_ + n with the size, keeps a huge n from
    // overflowing the sum and passing the check.
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  template <size_t N>
  std::optional<std::array<uint8_t, N>> fixed() {
    if (remaining() < N) return std::nullopt;
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), data_.data() + pos_, N);
    pos_ += N;
    return a;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  std::optional<T> read_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    // Each step moves the earlier bytes up by eight bits, so 12 34 (hex) reads as 0x1234. The cast
    // is needed for narrow types, which the shift promotes to int.
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }
  template <class T>
  std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    // Starts at the last byte, the most significant one here, so 34 12 (hex) also reads as 0x1234.
    // Testing i before decrementing it lets the unsigned index stop after 0.
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(T);
    return v;
  }

  ByteView data_;
  // Advances only after a length check has passed, which keeps it at or below data_.size().
  size_t pos_ = 0;
};

// An appending writer into an owned buffer.
class Writer {
 public:
  Writer() = default;
  // Sets capacity only; size() still starts at 0.
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& be16(uint16_t v) { return put_be(v); }
  Writer& be32(uint32_t v) { return put_be(v); }
  Writer& be64(uint64_t v) { return put_be(v); }
  Writer& le16(uint16_t v) { return put_le(v); }
  Writer& le32(uint32_t v) { return put_le(v); }
  Writer& le64(uint64_t v) { return put_le(v); }
  Writer& bytes(ByteView b) {
    // b must not view this writer's own buffer, since a vector cannot insert a range of itself.
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& bytes(std::string_view s) { return bytes(as_bytes(s)); }
  Writer& zeros(size_t n) {
    out_.resize(out_.size() + n, 0);
    return *this;
  }

  size_t size() const { return out_.size(); }
  const Bytes& view() const { return out_; }
  // Callable only on an rvalue, as in std::move(w).take(), because it moves the buffer out instead
  // of copying it.
  Bytes take() && { return std::move(out_); }
  // Gives write access to bytes already appended; later writes continue from whatever end the
  // caller leaves.
  Bytes& buffer() { return out_; }

 private:
  template <class T>
  Writer& put_be(T v) {
    // Shifts run from the top byte down to 0, so a uint16_t 0x0102 appends 01 then 02; put_le
    // counts up and appends 02 then 01.
    for (size_t i = sizeof(T); i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  template <class T>
  Writer& put_le(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

// Fixed-width big-endian encodings for building hash inputs without a Writer.
inline std::array<uint8_t, 2> be16_bytes(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline std::array<uint8_t, 4> be32_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline std::array<uint8_t, 8> be64_bytes(uint64_t v) {
  std::array<uint8_t, 8> a;
  // The shift falls from 56 to 0, so 0x0102 lands in a[6] = 1 and a[7] = 2.
  for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return a;
}
inline std::array<uint8_t, 8> le64_bytes(uint64_t v) {
  std::array<uint8_t, 8> a;
  for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(v >> (8 * i));
  return a;
}

// Overwrites memory that held a secret in a way the optimiser cannot remove.
void secure_wipe(void* p, size_t n);

}  // namespace pb
