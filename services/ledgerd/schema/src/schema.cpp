#include "ledgerd/schema/schema.hpp"

#include "ledgerd/commitment/commitment.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/state/stake_registry.hpp"
#include "ledgerd/v1/tables.hpp"

namespace pb {

namespace {

// The ledger clock starts at 0 with the schema itself, so every later reader finds its one row.
constexpr std::string_view kStorageLeases =
    "CREATE TABLE IF NOT EXISTS storage_clock(id INTEGER PRIMARY KEY, seconds INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO storage_clock VALUES(1,0);"
    "CREATE TABLE IF NOT EXISTS storage_leases(id BLOB PRIMARY KEY, due INTEGER NOT NULL, observe INTEGER NOT NULL, "
    "data TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS storage_due ON storage_leases(due);"
    "CREATE INDEX IF NOT EXISTS storage_observe ON storage_leases(observe);";

constexpr std::string_view kTokens =
    "CREATE TABLE IF NOT EXISTS tokens(token BLOB PRIMARY KEY, issuer BLOB NOT NULL, decimals INTEGER NOT NULL, "
    "max_supply TEXT NOT NULL, supply TEXT NOT NULL, minted TEXT NOT NULL, symbol BLOB NOT NULL, name BLOB NOT NULL) "
    "WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS token_balances(token BLOB NOT NULL, account BLOB NOT NULL, amount TEXT NOT NULL, "
    "PRIMARY KEY(token, account)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS token_approvals(token BLOB NOT NULL, owner BLOB NOT NULL, spender BLOB NOT NULL, "
    "amount TEXT NOT NULL, expiry INTEGER NOT NULL, PRIMARY KEY(token, owner, spender)) WITHOUT ROWID;";

constexpr std::string_view kStorageDeals =
    "CREATE TABLE IF NOT EXISTS storage2_providers(account BLOB PRIMARY KEY, deposit TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS storage2_deals(id BLOB PRIMARY KEY, owner BLOB NOT NULL, provider BLOB NOT NULL, "
    "root BLOB NOT NULL, size INTEGER NOT NULL, class INTEGER NOT NULL, price TEXT NOT NULL, rounds INTEGER NOT NULL, "
    "opened INTEGER NOT NULL, start INTEGER, end INTEGER, state INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS storage2_deals_provider ON storage2_deals(provider, state, start);"
    "CREATE INDEX IF NOT EXISTS storage2_deals_end ON storage2_deals(state, end);"
    "CREATE INDEX IF NOT EXISTS storage2_deals_pending ON storage2_deals(state, opened);"
    "CREATE TABLE IF NOT EXISTS storage2_proven(provider BLOB NOT NULL, round INTEGER NOT NULL, "
    "PRIMARY KEY(provider, round)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS storage2_rounds(round INTEGER PRIMARY KEY, seed BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS storage2_state(id INTEGER PRIMARY KEY CHECK(id=1), settled INTEGER NOT NULL);";

constexpr std::string_view kBandwidth =
    "CREATE TABLE IF NOT EXISTS bandwidth_relays(relay BLOB PRIMARY KEY, price TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bandwidth_channels(id BLOB PRIMARY KEY, payer BLOB NOT NULL, reader BLOB NOT NULL, "
    "relay BLOB NOT NULL, escrow TEXT NOT NULL, redeemed TEXT NOT NULL, unlock_at INTEGER) WITHOUT ROWID;";

constexpr std::string_view kEscrows =
    "CREATE TABLE IF NOT EXISTS escrows(id BLOB PRIMARY KEY, buyer BLOB NOT NULL, merchant BLOB NOT NULL, "
    "app BLOB NOT NULL, amount TEXT NOT NULL, deadline INTEGER NOT NULL, state INTEGER NOT NULL, "
    "opened INTEGER NOT NULL, settled INTEGER) WITHOUT ROWID;";

constexpr std::string_view kRecentBlocks =
    "CREATE TABLE IF NOT EXISTS recent_blocks(height INTEGER PRIMARY KEY, hash BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS recent_blocks_hash ON recent_blocks(hash);"
    "CREATE TABLE IF NOT EXISTS solana_signatures(signature BLOB PRIMARY KEY, height INTEGER NOT NULL) WITHOUT ROWID;";

}  // namespace

Status create_ledger_schema(db::Connection& conn) {
  PB_TRY_VOID(create_core_schema(conn));
  PB_TRY_VOID(conn.execute_batch(kStorageLeases));
  PB_TRY_VOID(create_v1_tables(conn));
  PB_TRY_VOID(conn.execute_batch(kTokens));
  PB_TRY_VOID(conn.execute_batch(kStorageDeals));
  PB_TRY_VOID(conn.execute_batch(kBandwidth));
  PB_TRY_VOID(conn.execute_batch(kEscrows));
  PB_TRY_VOID(create_stake_registry_schema(conn));
  PB_TRY_VOID(conn.execute_batch(kRecentBlocks));
  PB_TRY_VOID(create_chain_params_schema(conn));
  PB_TRY_VOID(create_commitment_schema(conn));
  return {};
}

}  // namespace pb
