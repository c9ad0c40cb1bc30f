#include "ledgerd/engine/agreement_blocks.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "ledgerd/engine/certificate_json.hpp"

namespace pb {

namespace {

constexpr std::string_view kInsertTx = "INSERT OR IGNORE INTO agreement_txs VALUES(?1,?2,?3)";
constexpr std::string_view kInsertBlock =
    "INSERT OR REPLACE INTO agreement_blocks VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

// SQLite integers are signed: a value above 2^63 - 1 has no faithful form there.
Result<int64_t> signed_column(uint64_t v, std::string_view what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fail(Error("out of range integral type conversion attempted").context(std::string(what)));
  return static_cast<int64_t>(v);
}

}  // namespace

std::string block_txs_json(const std::vector<Bytes>& txs) {
  size_t size = 2;
  for (const Bytes& tx : txs) size += tx.size() * 2 + 3;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < txs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out += to_hex(txs[i]);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

std::string block_codes_json(std::span<const TxResult> results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", results[i].code);
  }
  out.push_back(']');
  return out;
}

std::string block_logs_json(std::span<const TxResult> results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, results[i].log);
  }
  out.push_back(']');
  return out;
}

Status record_agreement_block(db::Connection& conn, uint64_t height, const Block& block, const Hash32& hash,
                              const BlockOutcome& outcome, const std::optional<Certificate>& certificate) {
  const int64_t h = PB_TRY(signed_column(height, "block height"));
  const int64_t iteration = PB_TRY(signed_column(block.iteration, "block iteration"));
  const int64_t time = PB_TRY(signed_column(block.time, "block time"));

  PB_TRY_VOID(conn.execute_batch(kCreateAgreementTables));

  {
    Sha256 sha;
    auto st = PB_TRY(conn.cached(kInsertTx));
    for (size_t i = 0; i < block.txs.size(); ++i) {
      sha.update(block.txs[i]);
      const Hash32 tx_hash = sha.finalize();
      PB_TRY_VOID(st.bind_blob(1, tx_hash));
      PB_TRY_VOID(st.bind_int64(2, h));
      PB_TRY_VOID(st.bind_int64(3, static_cast<int64_t>(i)));
      PB_TRY_VOID(st.run());
      st.reset();
    }
  }

  auto st = PB_TRY(conn.cached(kInsertBlock));
  PB_TRY_VOID(st.bind_int64(1, h));
  PB_TRY_VOID(st.bind_blob(2, hash));
  PB_TRY_VOID(st.bind_blob(3, block.parent));
  PB_TRY_VOID(st.bind_int64(4, iteration));
  PB_TRY_VOID(st.bind_int64(5, block.proposer));
  PB_TRY_VOID(st.bind_int64(6, time));
  PB_TRY_VOID(st.bind_text(7, block_txs_json(block.txs)));
  PB_TRY_VOID(st.bind_text(8, block_codes_json(outcome.results)));
  PB_TRY_VOID(st.bind_text(9, block_logs_json(outcome.results)));
  PB_TRY_VOID(st.bind_blob(10, outcome.app_hash));
  if (certificate) {
    PB_TRY_VOID(st.bind_text(11, certificate_json(*certificate)));
  } else {
    PB_TRY_VOID(st.bind_null(11));
  }
  return st.run();
}

}  // namespace pb
