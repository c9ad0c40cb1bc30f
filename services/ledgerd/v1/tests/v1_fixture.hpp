#pragma once
// A ledger in memory with the tables the v1 rules read, and builders of signed v1 transactions, for
// the tests of the check and of execution.

#include <gtest/gtest.h>

#include <ostream>

#include "common/ed25519.hpp"
#include "formats/derived_ids.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/engine/chain_params.hpp"
#include "ledgerd/state/core.hpp"
#include "ledgerd/v1/apply.hpp"
#include "ledgerd/v1/authority.hpp"
#include "ledgerd/v1/tables.hpp"
#include "v1_samples.hpp"

namespace pb {
// Readable failures of comparisons of transaction results: the code and the log.
inline void PrintTo(const V1TxResult& r, std::ostream* os) { *os << "{" << r.code << ", \"" << r.log << "\"}"; }
}  // namespace pb

namespace pb::testing {

using v1_samples::filled;

inline const Hash32 kNetwork = filled<32>(0x01);

inline SigningKey key_of(uint8_t b) { return SigningKey::from_seed(filled<32>(b)); }

inline db::Connection v1_ledger() {
  auto c = db::Connection::open_memory();
  PB_CHECK(c.has_value(), "in-memory database");
  PB_CHECK(create_core_schema(*c).has_value(), "core schema");
  PB_CHECK(create_chain_params_schema(*c).has_value(), "chain params schema");
  PB_CHECK(create_v1_tables(*c).has_value(), "v1 tables");
  return std::move(*c);
}

// One transfer of `amount` to `to`, lane 0, sequence 0, no expiry, max fee 10,000 at price 1 for
// up to 1,000 units; unsigned.
inline V1Transaction transfer_tx(const Key32& account, const Key32& to, uint64_t amount) {
  V1Transaction tx;
  tx.network = kNetwork;
  tx.account = account;
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 1'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{to, amount}});
  return tx;
}

inline Authorization own_auth(const SigningKey& k, const V1Transaction& tx) {
  return Authorization{Authorization::OwnEd25519{k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}};
}
inline Authorization registered_auth(const Key32& account, const SigningKey& k, const V1Transaction& tx) {
  return Authorization{Authorization::RegisteredEd25519{account, k.public_key(), k.sign(ByteView(v1_tx_hash(tx)))}};
}

inline void register_key(db::Connection& c, const Key32& account, const Key32& key, const KeyRole& role) {
  auto st = c.prepare("INSERT INTO account_keys(account,key,role) VALUES(?1,?2,?3)");
  PB_CHECK(st.has_value(), "prepare");
  PB_CHECK(st->bind_blob(1, account) && st->bind_blob(2, StoredKey::ed25519(key).stored_form()) &&
               st->bind_blob(3, encode_stored_role(role)) && st->run(),
           "register key");
}

inline uint64_t balance_of(db::Connection& c, const Key32& id) {
  auto a = load_account(c, id);
  PB_CHECK(a.has_value(), "load account");
  return *a ? (*a)->balance : 0;
}

}  // namespace pb::testing
