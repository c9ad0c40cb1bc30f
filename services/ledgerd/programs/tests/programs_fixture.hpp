#pragma once
// A ledger in memory for the tests of program runs: accounts written and read back row by row,
// with the owner and data columns a run reads.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/encoding.hpp"
#include "ledgerd/programs/run_program.hpp"
#include "ledgerd/programs/testing/sample_programs.hpp"
#include "ledgerd/v1/apply.hpp"
#include "v1_fixture.hpp"

namespace pb {

// Readable failures: the log, code, units and each written account's id prefix and data.
inline void PrintTo(const ProgramRunOutcome& o, std::ostream* os) {
  *os << "{\"" << o.log << "\", " << o.code << ", " << o.used << ", {";
  for (const auto& [id, a] : o.written) *os << to_hex(id).substr(0, 8) << ":" << to_hex(a.data) << " ";
  *os << "}}";
}

}  // namespace pb

namespace pb::testing {

// One `accounts` row as stored.
struct AccountRow {
  std::string balance, nonce;
  Bytes owner, data;
  bool operator==(const AccountRow&) const = default;
};

inline std::optional<AccountRow> account_row(db::Connection& c, const Key32& id) {
  auto st = c.prepare("SELECT balance,nonce,owner,data FROM accounts WHERE public=?1");
  PB_CHECK(st && st->bind_blob(1, id), "select account");
  if (!st->step().value()) return std::nullopt;
  return AccountRow{std::string(st->column_text(0).value()), std::string(st->column_text(1).value()),
                    to_bytes(st->column_blob(2).value()), to_bytes(st->column_blob(3).value())};
}

inline void put_account_row(db::Connection& c, const Key32& id, const AccountRow& row) {
  auto st = c.prepare("INSERT OR REPLACE INTO accounts(public,balance,nonce,owner,data) VALUES(?1,?2,?3,?4,?5)");
  PB_CHECK(st && st->bind_blob(1, id) && st->bind_text(2, row.balance) && st->bind_text(3, row.nonce) &&
               st->bind_blob(4, row.owner) && st->bind_blob(5, row.data) && st->run(),
           "insert account");
}

inline Bytes key_bytes(const Key32& k) { return Bytes(k.begin(), k.end()); }

// Deploys `code` at `address` with a generous budget; the deploy must succeed.
inline void deploy_or_die(db::Connection& c, const Key32& address, const Bytes& code) {
  auto r = run_program(c, Key32{}, ProgramRunKind{ProgramRunKind::Deploy{code, address}}, 10'000'000);
  PB_CHECK(r && r->code == 0, "deploy");
}

inline ProgramRunKind call_kind(const Key32& program, std::vector<std::pair<Key32, uint8_t>> accounts = {},
                                Bytes data = {}) {
  return ProgramRunKind{ProgramRunKind::Call{program, std::move(accounts), std::move(data)}};
}

}  // namespace pb::testing
