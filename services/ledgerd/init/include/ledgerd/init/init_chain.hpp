#pragma once
// Loading the genesis into an empty ledger. build_init_chain turns the validated genesis into a
// request (chain id, canonical application state, validator roster, initial height);
// init_chain checks that request against the bank's own genesis and then writes, in one
// transaction, the accounts, the bonds, the fee parameters and voter payouts, the stake registry
// with the stake program's pool account, the commitment switch and the head row at height 0.
// Any failure rolls everything back. Loading a ledger that already holds this genesis at height 0
// changes nothing and succeeds, so a restart before the first block is harmless.

#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/genesis/genesis.hpp"

namespace pb {

// The least bond of a validator is 10^12 base units (1,000 coins); a bond is a whole number of
// coins (10^9 base units), and its voting power is that number.
inline constexpr uint64_t BASE_UNITS_PER_COIN = 1'000'000'000;

struct InitValidator {
  Bytes public_key;
  uint64_t power = 0;
};

struct InitChainRequest {
  Bytes chain_id;
  Bytes app_state;  // genesis_json of the application state
  std::vector<InitValidator> validators;
  uint64_t initial_height = 0;
};

// One validator per bond in key order (keys decoded as hex of either case); fails with
// "invalid test bond" for a bond under 1,000 coins or not a whole number of coins.
Result<InitChainRequest> build_init_chain(const GenesisConfig& config);

// Loads the genesis on the write connection under the bank lock ("bank lock unavailable" when an
// earlier holder failed) and returns the genesis root. Refusals before anything is written:
// "mismatched chain or initial height", "mismatched application genesis", "duplicate validator",
// "validator roster does not match bonds", "invalid test bond", "bonded power mismatch". A head
// row other than this genesis at height 0 fails with "genesis on nonempty bank".
Result<Hash32> init_chain(const GenesisConfig& config, db::Connection& write_conn, PoisonMutex& bank_lock,
                          const InitChainRequest& request);

}  // namespace pb
