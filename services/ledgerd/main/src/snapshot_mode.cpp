// The inspect mode: a committed head checked against this genesis.
#include <algorithm>
#include <string>

#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/main/read_only_modes.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {
namespace {

constexpr std::string_view kIntegrityCheck = "PRAGMA integrity_check";
constexpr std::string_view kHeadBlock = "SELECT block,reply FROM head WHERE id=1";

Result<std::string> describe_head(db::Connection& conn, const GenesisConfig& genesis) {
  // Views and triggers of a file that may come from elsewhere must not run functions with side
  // effects while we read it.
  PB_TRY_VOID(conn.execute_batch("PRAGMA trusted_schema=OFF"));
  {
    auto check = PB_TRY(conn.prepare(kIntegrityCheck));
    if (!PB_TRY(check.step()) || PB_TRY(check.column_text(0)) != "ok") return fail("damaged bank file");
  }
  PB_TRY_VOID(check_head_genesis(conn, genesis.genesis_root));
  const auto head = PB_TRY(load_head(conn));
  if (!head) return fail("no committed bank state");

  auto st = PB_TRY(conn.prepare(kHeadBlock));
  if (!PB_TRY(st.step())) return fail("no committed bank state");
  const Bytes block = to_bytes(PB_TRY(st.column_blob(0)));
  const BlockOutcome outcome = PB_TRY(decode_block_reply(PB_TRY(st.column_blob(1))));

  // Height 0 is the genesis state: there is no committed block to describe.
  if (head->height < 1 || head->root.size() != 32 || block.size() != 32 || outcome.app_hash.size() != 32 ||
      !std::ranges::equal(outcome.app_hash, head->root))
    return fail("invalid saved commit");

  std::string out = "{\"app_hash\":\"" + to_hex(head->root) + "\",\"block\":\"" + to_hex(block) + "\",\"chain\":";
  append_json_string(out, genesis.file.chain_id);
  out += ",\"genesis_root\":\"" + to_hex(genesis.genesis_root) + "\",\"height\":" + std::to_string(head->height) +
         ",\"network\":\"" + to_hex(genesis.network) + "\"}";
  return out;
}

}  // namespace

Result<std::string> inspect_snapshot(const LedgerStart& start) {
  db::Connection conn = PB_TRY(db::Connection::open(start.database_path, db::OpenMode::ReadOnly));
  // Every read below sees one committed state; the transaction only reads and is rolled back.
  auto tx = PB_TRY(db::Transaction::begin(conn, db::Transaction::Kind::Deferred));
  auto report = describe_head(conn, start.genesis);
  auto ended = tx.rollback();
  if (!report) return report;
  if (!ended) return fail(std::move(ended).error());
  return report;
}

}  // namespace pb
