#pragma once
// A ledger on disk with the full schema, written through the write connection as block
// application would, and read by the JSON-RPC methods through a pool of read-only connections,
// as in the service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agreement/block.hpp"
#include "common/hash.hpp"
#include "ledgerd/engine/agreement_blocks.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/rpc/dispatch.hpp"
#include "ledgerd/schema/schema.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb::testing {

inline db::Connection open_or_die(const std::string& path, db::OpenMode mode) {
  auto c = db::Connection::open(path, mode);
  PB_CHECK(c.has_value(), "open test ledger");
  return std::move(*c);
}

inline void run_or_die(Status s, std::string_view what) {
  if (!s) die(std::string(what) + ": " + s.error().text());
}

class RpcLedger {
 public:
  RpcLedger() : write(open_or_die(dir.file("state.sqlite3"), db::OpenMode::ReadWrite)) {
    run_or_die(create_ledger_schema(write), "schema");
    ctx.bank = BankReader{&reads};
    ctx.block_texts = std::make_shared<BlockTexts>(std::make_shared<RpcMemoryBudget>());
    ctx.chain_id = "test-chain";
    ctx.network.fill(0x5A);
  }

  // The head row at `height`, as the genesis load (height 0) or a committed block leaves it.
  void set_head(uint64_t height, std::string_view supply = "1000", std::string_view burned = "0") {
    auto st = write.prepare(
        "INSERT OR REPLACE INTO head(id,height,root,block,reply,supply,burned,genesis) "
        "VALUES(1,?1,zeroblob(32),X'',X'',?2,?3,zeroblob(32))");
    PB_CHECK(st.has_value(), "prepare head");
    run_or_die(st->bind_int64(1, static_cast<int64_t>(height)), "bind");
    run_or_die(st->bind_text(2, supply), "bind");
    run_or_die(st->bind_text(3, burned), "bind");
    run_or_die(st->run(), "head");
  }

  // Records block `height` with these transactions and results (and a certificate when asked),
  // through the block engine's own recorder; the app_hash is `app_byte` repeated.
  Block add_block(uint64_t height, std::vector<Bytes> txs, std::vector<TxResult> results, bool certified,
                  uint8_t app_byte = 0) {
    Block b;
    b.iteration = height + 100;
    b.proposer = static_cast<uint16_t>(height % 4);
    b.time = 1'700'000'000'000 + height;
    b.parent.fill(static_cast<uint8_t>(height - 1));
    b.txs = std::move(txs);
    BlockOutcome outcome;
    outcome.results = std::move(results);
    outcome.app_hash = Bytes(32, app_byte ? app_byte : static_cast<uint8_t>(0xA0 + height));
    std::optional<Certificate> cert;
    if (certified) {
      Certificate c;
      c.iteration = b.iteration;
      c.votes.push_back(CertificateEntry{2, Sig64{}});
      c.finals.push_back(CertificateEntry{1, Sig64{}});
      cert = c;
    }
    run_or_die(record_agreement_block(write, height, b, block_hash(b), outcome, cert), "record block");
    return b;
  }

  // Stored blocks never change in the service, which is why their reply texts are kept; a test that
  // changes one in place also forgets the kept texts.
  void exec(std::string_view sql) {
    run_or_die(write.execute_batch(sql), sql);
    ctx.block_texts = std::make_shared<BlockTexts>(std::make_shared<RpcMemoryBudget>());
  }

  // The reply text of a request body.
  std::string call_text(std::string_view body) { return dispatch_rpc(as_bytes(body), ctx); }
  // The parsed reply.
  nlohmann::json call(std::string_view body) { return nlohmann::json::parse(call_text(body)); }
  // The parsed reply of `method` with `params` (a JSON text) and id 1.
  nlohmann::json call(std::string_view method, std::string_view params) {
    return call(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) + R"(","params":)" +
                std::string(params) + "}");
  }

  TempDir dir;
  db::Connection write;
  ReadPool reads{dir.file("state.sqlite3"), 2, std::string(kBankLockUnavailable)};
  RpcContext ctx;

  // Whether a pooled connection was given back inside a transaction (every one of them is looked at).
  bool read_left_in_transaction() {
    std::vector<ReadPool::Lease> all;
    for (size_t i = 0; i < reads.size(); ++i) {
      auto lease = reads.lease();
      PB_CHECK(lease.has_value(), "lease the read pool");
      all.push_back(std::move(*lease));
    }
    for (auto& lease : all) {
      if (lease.conn().in_transaction()) return true;
    }
    return false;
  }

  // Leaves the read pool as a borrower that failed half way would.
  void poison_reads() {
    auto lease = reads.lease();
    PB_CHECK(lease.has_value(), "lease for poisoning");
    lease->mark_failed();
  }
};

// The "data" of a -32603 answer, or a note that the answer was something else.
inline std::string error_data(const nlohmann::json& reply) {
  if (!reply.contains("error")) return "(no error: " + reply.dump() + ")";
  const auto& e = reply["error"];
  if (e.value("code", 0) != -32603) return "(not -32603: " + reply.dump() + ")";
  return e.value("data", std::string("(no data)"));
}

}  // namespace pb::testing
