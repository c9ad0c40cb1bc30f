#pragma once
// The small CBOR (RFC 8949) subset of the signed storage record: definite arrays, unsigned
// integers, definite byte strings and null. The reader is lenient about argument widths (a
// non-shortest argument reads like the shortest one); canonical form is the caller's business,
// by re-encoding and comparing bytes. Every read either succeeds and advances, or fails with a
// short text and leaves the position where it was.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

// What the next item is, judged by its first byte alone.
enum class CborType : uint8_t { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Null, OtherSimple };

class CborReader {
 public:
  explicit CborReader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // An array header: its length, or nullopt for an indefinite-length array (0x9F).
  Result<std::optional<uint64_t>> array_header();
  // An unsigned integer that must fit the target width.
  Result<uint8_t> u8();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // A definite-length byte string, as a view into the input.
  Result<ByteView> bytes();
  // The single byte 0xF6.
  Status null();
  // The type of the next item, without consuming it. Fails only at the end of the input.
  Result<CborType> peek() const;

 private:
  struct Head {
    uint8_t major;
    uint8_t info;    // the low five bits of the first byte
    uint64_t value;  // the argument
    size_t length;   // bytes taken by the head
  };
  // Reads the first byte and its argument without moving; info 31 gives value 0.
  Result<Head> head() const;
  template <class T>
  Result<T> unsigned_as(const char* target);

  ByteView data_;
  size_t pos_ = 0;
};

// A byte string of exactly 32 bytes.
Result<std::array<uint8_t, 32>> cbor_read_bstr32(CborReader& r);

// Writers of the canonical (shortest) forms.
void cbor_write_uint(Bytes& out, uint64_t value);
void cbor_write_bstr32(Bytes& out, const std::array<uint8_t, 32>& value);

}  // namespace pb
