#include "ledgerd/v1/tables.hpp"

namespace pb {

Status create_v1_tables(db::Connection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS lanes(account BLOB NOT NULL, lane INTEGER NOT NULL, next TEXT NOT NULL, "
      "PRIMARY KEY(account, lane)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS account_keys(account BLOB NOT NULL, key BLOB NOT NULL, role BLOB NOT NULL, "
      "PRIMARY KEY(account, key)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS primary_removed(account BLOB PRIMARY KEY) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS handles(handle BLOB PRIMARY KEY, account BLOB UNIQUE NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS recovery(account BLOB PRIMARY KEY, guardians BLOB NOT NULL, "
      "threshold INTEGER NOT NULL, delay INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS recovery_pending(account BLOB PRIMARY KEY, new_key BLOB NOT NULL, "
      "approvals BLOB NOT NULL, ready_at INTEGER) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS spending(account BLOB NOT NULL, key BLOB NOT NULL, day INTEGER NOT NULL, "
      "spent TEXT NOT NULL, PRIMARY KEY(account, key)) WITHOUT ROWID;");
}

}  // namespace pb
