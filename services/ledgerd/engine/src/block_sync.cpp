#include "ledgerd/engine/block_sync.hpp"

#include <cstring>

#include "common/encoding.hpp"
#include "common/json_reader.hpp"
#include "ledgerd/engine/certificate_json.hpp"
#include "platform/utf8.hpp"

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

std::optional<std::string_view> utf8_text(const db::Statement& st, int index) {
  auto text = st.column_text(index);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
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

std::optional<std::vector<Bytes>> read_txs(std::string_view text) {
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

}  // namespace

std::vector<StoredBlock> blocks_after(PoisonMutex& bank_lock, db::Connection& write_conn, uint64_t height,
                                      uint64_t limit) {
  std::vector<StoredBlock> out;
  auto guard = bank_lock.lock();
  if (!guard) return out;
  auto st = write_conn.cached(kBlocksAfter);
  if (!st || !st->bind_int64(1, static_cast<int64_t>(height)) || !st->bind_int64(2, static_cast<int64_t>(limit)))
    return out;
  for (;;) {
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
    stored.block.txs = std::move(*txs);
    if (row->certificate) stored.certificate = read_certificate_json(*row->certificate);
    out.push_back(std::move(stored));
  }
  return out;
}

}  // namespace pb
