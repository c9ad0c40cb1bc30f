#pragma once
// The tables of the storage program (providers and their deposits, deals, proven rounds, round
// seeds, the settled mark) and the row accessors that the program's handler and the per-block
// round settlement share. Every statement is fixed text with numbered parameters, cached per
// connection; amounts are stored as decimal text and read back leniently.
//
// Rows are written only by the storage program and the settlement, so a row these readers cannot
// decode means a damaged database: it comes back as an internal error (a plain Result error), like
// every SQL failure.
//
// Rounds are signed 64-bit throughout: a round is the ledger clock divided by 60, and the
// settlement and the acceptance window compute round − 2, round − 10 and opened + 10, which must
// not wrap on a ledger whose clock is still small.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb {

inline constexpr uint64_t ROUND_SECONDS = 60;
inline constexpr uint64_t MIN_PROVIDER_DEPOSIT = 10'000'000'000;
inline constexpr int64_t ACCEPT_WINDOW = 10;
inline constexpr uint8_t CHALLENGES_PER_ROUND = 16;
inline constexpr uint32_t MAX_DEAL_BYTES = 67'108'864;

// The round of a ledger-clock second.
inline int64_t storage_round(uint64_t time) { return static_cast<int64_t>(time / ROUND_SECONDS); }

enum class DealState : int64_t { Pending = 0, Active = 1, Closed = 2 };

// A deal as the handler and the settlement read it (without its root, size and class).
struct StorageDealRow {
  Key32 owner{};
  Key32 provider{};
  uint64_t price = 0;
  int64_t rounds = 0;
  int64_t opened = 0;
  std::optional<int64_t> start;  // NULL while pending
  std::optional<int64_t> end;    // NULL while pending
  int64_t state = 0;             // a DealState value as stored
  bool operator==(const StorageDealRow&) const = default;
};

// What a provider serves in a round: enough to draw a challenge, check a proof and sum the rent.
struct ProviderDeal {
  Hash32 id{};
  Hash32 root{};
  int64_t size = 0;
  uint64_t price = 0;
  bool operator==(const ProviderDeal&) const = default;
};

// The locked deposit of an account, nothing for an account that never deposited.
Result<std::optional<uint64_t>> provider_deposit(db::Connection& conn, const Key32& account);
// Creates or overwrites the provider's row; the row is never deleted.
Status set_provider_deposit(db::Connection& conn, const Key32& account, uint64_t amount);

Result<std::optional<StorageDealRow>> load_storage_deal(db::Connection& conn, const Hash32& deal);

// The deals the provider serves in `round` (active, start <= round < end), ascending by id.
// Served by the index on (provider, state, start).
Result<std::vector<ProviderDeal>> provider_deals_in_round(db::Connection& conn, const Key32& provider, int64_t round);

// The sum of the deals' prices; one that does not fit a u64 is the internal error "rent overflow".
Result<uint64_t> sum_deal_prices(std::span<const ProviderDeal> deals);

// The seed of a round, nothing for a round in which no block was applied.
Result<std::optional<Hash32>> round_seed(db::Connection& conn, int64_t round);

// How many rounds in [from, to) the provider proved.
Result<uint64_t> count_proven_rounds(db::Connection& conn, const Key32& provider, int64_t from, int64_t to);

// price × rounds; overflow (or a negative count) is an internal error.
Result<uint64_t> checked_rent(uint64_t price, int64_t rounds);

}  // namespace pb
