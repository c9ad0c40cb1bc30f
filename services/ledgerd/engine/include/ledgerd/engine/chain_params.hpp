#pragma once
// Chain parameters and voter payouts: the fee rules fixed at genesis. `chain_params` holds named
// values as text ("fee_per_signature", "fee_leader_percent", "state_commitment"); `voter_payouts`
// the 32-byte payout account of each voter id. Both are written once, by the genesis load.

#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

inline constexpr uint64_t DEFAULT_FEE_PER_SIGNATURE = 500;

// Creates chain_params and voter_payouts idempotently.
Status create_chain_params_schema(db::Connection& conn);

// The named parameter as an unsigned 64-bit number, nothing when there is no row. A stored text
// that is not a decimal number ("+" and leading zeros pass) fails with "stored chain parameter",
// the parser's reason as its cause.
Result<std::optional<uint64_t>> chain_param(db::Connection& conn, std::string_view name);

// "fee_per_signature", 500 when absent.
Result<uint64_t> load_fee_per_signature(db::Connection& conn);

// The fee parameters of one block, each read on its first use and kept for the rest of the block:
// they are fixed at genesis, and every transaction would otherwise read them again. Reads and
// errors are those of load_fee_per_signature and chain_param("fee_leader_percent"); an error is
// not kept (the next use reads again). Lives no longer than the block's transaction.
class BlockFeeParams {
 public:
  explicit BlockFeeParams(db::Connection& conn) : conn_(conn) {}
  Result<uint64_t> per_signature();
  Result<std::optional<uint64_t>> leader_percent();
  // Forgets what was read, so the next use reads again.
  void forget() {
    per_signature_.reset();
    leader_percent_.reset();
  }

 private:
  db::Connection& conn_;
  std::optional<uint64_t> per_signature_;
  std::optional<std::optional<uint64_t>> leader_percent_;
};

struct VoterPayout {
  uint16_t voter = 0;
  Key32 account{};
};

// Writes the fee parameters and one payout row per voter in the given order, with plain inserts
// (existing rows fail with the table's key error). A leader percent above 100 fails with
// "leader share above 100%" before anything is written.
Status store_fee_params(db::Connection& conn, uint64_t per_signature, uint64_t leader_percent,
                        std::span<const VoterPayout> payouts);

}  // namespace pb
