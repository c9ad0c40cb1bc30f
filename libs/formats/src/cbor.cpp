/*
 * Reads and writes the small part of CBOR that the formats need: integers, byte strings, array
 * headers and null. Reads go through a cursor that decodes an item's head without moving and
 * advances only once the whole read has succeeded, so a failed read can be followed by another
 * attempt at the same place. Writes append to a buffer and use the shortest head, whereas reads
 * also accept longer ones: 18 05 reads as 5.
 */
#include "formats/cbor.hpp"

#include <limits>

namespace pb {

namespace {

// Writes the head of an item of `major` type with the shortest argument for `value`.
void write_head(Bytes& out, uint8_t major, uint64_t value) {
  // The major type fills the top three bits and leaves five for the argument, so byte strings (2)
  // start at 0x40.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<uint8_t>(m | value));
    return;
  }
  int width;
  if (value <= 0xff) {
    out.push_back(m | 24);
    width = 1;
  } else if (value <= 0xffff) {
    out.push_back(m | 25);
    width = 2;
  } else if (value <= 0xffffffff) {
    out.push_back(m | 26);
    width = 4;
  } else {
    out.push_back(m | 27);
    width = 8;
  }
  // Writes the argument with its highest byte first: 500 is 0x01F4 and comes out as 19 01 F4.
  for (int i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The width named in the conversion texts: the argument's own width.
const char* width_name(uint8_t info) {
  // An argument of at most one byte fits every target type, so the conversion error never asks for
  // its width and the default means 27.
  switch (info) {
    case 25: return "u16";
    case 26: return "u32";
    default: return "u64";
  }
}

}  // namespace

Result<CborReader::Head> CborReader::head() const {
  if (at_end()) return fail("unexpected end of input");
  const uint8_t first = data_[pos_];
  Head h{static_cast<uint8_t>(first >> 5), static_cast<uint8_t>(first & 0x1f), 0, 1};
  if (h.info < 24) {
    h.value = h.info;
  } else if (h.info <= 27) {
    // The codes 24, 25, 26 and 27 give widths of 1, 2, 4 and 8 bytes.
    const size_t width = size_t{1} << (h.info - 24);
    if (data_.size() - pos_ - 1 < width) return fail("unexpected end of input");
    for (size_t i = 0; i < width; ++i) h.value = (h.value << 8) | data_[pos_ + 1 + i];
    h.length += width;
  } else if (h.info < 31) {
    // Covers 28 to 30. The code 31 passes with value 0, so callers have to deal with indefinite
    // lengths themselves.
    return fail("reserved argument");
  }
  return h;
}

// An empty optional means an array of indefinite length, which differs from a count of 0. The
// count is taken as the input states it, and the elements are left for the caller to read.
Result<std::optional<uint64_t>> CborReader::array_header() {
  if (at_end()) return fail("unexpected end of input");
  if (data_[pos_] >> 5 != 4) return fail("expected array");
  if (data_[pos_] == 0x9f) {
    ++pos_;
    return std::optional<uint64_t>{};
  }
  const Head h = PB_TRY(head());
  if (h.info == 31) return fail("expected array");
  pos_ += h.length;
  return std::optional<uint64_t>{h.value};
}

template <class T>
Result<T> CborReader::unsigned_as(const char* target) {
  if (at_end()) return fail("unexpected end of input");
  // Another major type, or 0x1C to 0x1F.
  if (data_[pos_] > 0x1b) return fail(std::string("expected ") + target);
  const Head h = PB_TRY(head());
  // Reading 19 01 2C (300) as a u8 fails with "when converting u16 to u8", and the position stays
  // on the item.
  if (h.value > std::numeric_limits<T>::max()) {
    return fail(std::string("when converting ") + width_name(h.info) + " to " + target);
  }
  pos_ += h.length;
  return static_cast<T>(h.value);
}

Result<uint8_t> CborReader::u8() { return unsigned_as<uint8_t>("u8"); }
Result<uint32_t> CborReader::u32() { return unsigned_as<uint32_t>("u32"); }
Result<uint64_t> CborReader::u64() { return unsigned_as<uint64_t>("u64"); }

Result<ByteView> CborReader::bytes() {
  if (at_end()) return fail("unexpected end of input");
  const uint8_t first = data_[pos_];
  if (first < 0x40 || first > 0x5b) return fail("expected bytes (definite length)");
  const Head h = PB_TRY(head());
  const size_t start = pos_ + h.length;
  // The head was read in full, so start is at most the input size. Comparing with what is left,
  // instead of adding the length to start, avoids an overflow for huge lengths.
  if (h.value > data_.size() - start) return fail("unexpected end of input");
  pos_ = start + static_cast<size_t>(h.value);
  // The result points into the input, so it must not outlive that buffer.
  return data_.subspan(start, static_cast<size_t>(h.value));
}

Status CborReader::null() {
  if (at_end()) return fail("unexpected end of input");
  if (data_[pos_] != 0xf6) return fail("expected null");
  ++pos_;
  return {};
}

// Looks at the first byte only, so a type can be reported for an item whose remainder is cut off
// or malformed.
Result<CborType> CborReader::peek() const {
  if (at_end()) return fail("unexpected end of input");
  const uint8_t first = data_[pos_];
  switch (first >> 5) {
    case 0: return CborType::Unsigned;
    case 1: return CborType::Negative;
    case 2: return CborType::Bytes;
    case 3: return CborType::Text;
    case 4: return CborType::Array;
    case 5: return CborType::Map;
    case 6: return CborType::Tag;
    default: return first == 0xf6 ? CborType::Null : CborType::OtherSimple;
  }
}

Result<std::array<uint8_t, 32>> cbor_read_bstr32(CborReader& r) {
  // Read on a copy so that a string of another length leaves the position alone, as every
  // other failed read does.
  CborReader probe = r;
  const ByteView b = PB_TRY(probe.bytes());
  if (b.size() != 32) return fail("expected 32 bytes");
  std::array<uint8_t, 32> out;
  std::copy(b.begin(), b.end(), out.begin());
  r = probe;
  return out;
}

void cbor_write_uint(Bytes& out, uint64_t value) { write_head(out, 0, value); }

void cbor_write_bstr32(Bytes& out, const std::array<uint8_t, 32>& value) {
  // 0x58 is a byte string with a one-byte length and 0x20 is 32, the same head that the general
  // writer would choose.
  out.push_back(0x58);
  out.push_back(0x20);
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace pb
