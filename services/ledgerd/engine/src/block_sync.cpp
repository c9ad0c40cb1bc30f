#include "ledgerd/engine/block_sync.hpp"

#include <array>
#include <cstring>

#include "common/encoding.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "ledgerd/engine/certificate_json.hpp"

namespace pb {

namespace {

constexpr std::string_view kBlocksAfter =
    "SELECT iteration, parent, proposer, time, txs, certificate FROM agreement_blocks WHERE height>?1 ORDER BY height "
    "LIMIT ?2";

struct Row {
  int64_t iteration;
  ByteView parent;
  int64_t proposer;
  int64_t time;
  std::string_view txs;
  std::optional<std::string_view> certificate;
};

// Stored texts are hex and JSON punctuation: ASCII is settled eight bytes at a time.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return is_valid_utf8(text);
  }
  for (; i < text.size(); ++i)
    if (static_cast<uint8_t>(text[i]) >= 0x80) return is_valid_utf8(text);
  return true;
}

std::optional<std::string_view> utf8_text(const db::Statement& st, int index) {
  auto text = st.column_text(index);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return *text;
}

// The columns with their storage classes, or nothing.
std::optional<Row> read_row(const db::Statement& st) {
  Row r;
  auto iteration = st.column_int64(0);
  auto parent = st.column_blob(1);
  auto proposer = st.column_int64(2);
  auto time = st.column_int64(3);
  auto txs = utf8_text(st, 4);
  if (!iteration || !parent || !proposer || !time || !txs) return std::nullopt;
  if (st.column_type(5) != SQLITE_NULL) {
    r.certificate = utf8_text(st, 5);
    if (!r.certificate) return std::nullopt;
  }
  r.iteration = *iteration;
  r.parent = *parent;
  r.proposer = *proposer;
  r.time = *time;
  r.txs = *txs;
  return r;
}

// The transactions column by the general JSON reader: an array of strings, each hex of either case.
std::optional<std::vector<Bytes>> read_txs_json(std::string_view text) {
  const auto value = read_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Bytes> txs;
  txs.reserve(value->items.size());
  for (const JsonValue& item : value->items) {
    if (!item.is_string()) return std::nullopt;
    auto tx = from_hex(item.text);
    if (!tx) return std::nullopt;
    txs.push_back(std::move(*tx));
  }
  return txs;
}

// Each byte's value as a hex digit of either case, 0xFF for anything else.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<uint8_t>(10 + c);
    t['A' + c] = static_cast<uint8_t>(10 + c);
  }
  return t;
}();

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the recording writes, ["hex","hex",...] with plain strings, read without building a JSON
// tree: a sync answer reads up to 256 full blocks while the voter's thread waits. Whatever this
// cannot settle on its own (an escape inside a string, a value that is not a string, anything
// malformed) goes to the general reader, so both accept and refuse exactly the same texts.
std::optional<std::vector<Bytes>> read_txs(std::string_view text) {
  std::vector<Bytes> txs;
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  skip_space();
  if (i == text.size() || text[i] != '[') return read_txs_json(text);
  ++i;
  skip_space();
  bool closed = i < text.size() && text[i] == ']';
  if (closed) ++i;
  while (!closed) {
    if (i == text.size() || text[i] != '"') return read_txs_json(text);
    const size_t start = ++i;
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) return read_txs_json(text);
    const std::string_view digits = text.substr(start, end - start);
    if (digits.find('\\') != std::string_view::npos) return read_txs_json(text);
    if (digits.size() % 2 != 0) return std::nullopt;  // valid JSON or not, never a hex string
    Bytes tx(digits.size() / 2);
    uint8_t bad = 0;
    for (size_t k = 0; k < tx.size(); ++k) {
      const uint8_t hi = kHexDigit[static_cast<uint8_t>(digits[2 * k])];
      const uint8_t lo = kHexDigit[static_cast<uint8_t>(digits[2 * k + 1])];
      bad |= hi | lo;
      tx[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (bad & 0xF0) return std::nullopt;
    txs.push_back(std::move(tx));
    i = end + 1;
    skip_space();
    if (i == text.size()) return read_txs_json(text);
    if (text[i] == ']') {
      ++i;
      closed = true;
    } else if (text[i] == ',') {
      ++i;
      skip_space();
    } else {
      return read_txs_json(text);
    }
  }
  skip_space();
  if (i != text.size()) return read_txs_json(text);
  return txs;
}

}  // namespace

std::vector<StoredBlock> blocks_after(PoisonMutex& bank_lock, db::Connection& write_conn, uint64_t height,
                                      uint64_t limit, uint64_t max_bytes) {
  std::vector<StoredBlock> out;
  uint64_t bytes = 0;
  auto guard = bank_lock.lock();
  if (!guard) return out;
  auto st = write_conn.cached(kBlocksAfter);
  if (!st || !st->bind_int64(1, static_cast<int64_t>(height)) || !st->bind_int64(2, static_cast<int64_t>(limit)))
    return out;
  while (bytes < max_bytes) {
    auto more = st->step();
    if (!more || !*more) break;
    const auto row = read_row(*st);
    if (!row) continue;
    auto txs = read_txs(row->txs);
    if (!txs || row->parent.size() != 32 || row->proposer < 0 || row->proposer > 0xFFFF) break;
    StoredBlock stored;
    stored.block.iteration = static_cast<uint64_t>(row->iteration);
    std::memcpy(stored.block.parent.data(), row->parent.data(), 32);
    stored.block.proposer = static_cast<uint16_t>(row->proposer);
    stored.block.time = static_cast<uint64_t>(row->time);
    for (const Bytes& tx : *txs) bytes += tx.size();
    stored.block.txs = std::move(*txs);
    if (row->certificate) stored.certificate = read_certificate_json(*row->certificate);
    out.push_back(std::move(stored));
  }
  return out;
}

}  // namespace pb
