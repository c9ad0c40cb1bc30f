#pragma once
// The bandwidth program: paid relay channels. A payer locks native coins in a channel naming a
// reader and a relay; the reader signs cumulative receipts; the relay redeems the newest one and is
// paid what it adds to what it was already paid; the payer announces a withdrawal and, one day
// later, takes back what is left. Relays may publish a price. The locked coins of every channel sit
// in one account, the program's own (`bandwidth_program_id`), which always holds at least the sum
// of the channels' escrows.
//
// Runs only while a block is applied, on the write connection inside the savepoint of the
// transaction's actions; a rejection is undone by that savepoint, not here.

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "formats/v1_actions.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/v1/exec_context.hpp"
#include "ledgerd/v1/outcome.hpp"

namespace pb {

// Seconds between a payer's announcement and the first second its withdrawal works; the relay can
// still redeem during it.
inline constexpr uint64_t CHANNEL_WITHDRAWAL_DELAY = 86'400;

// A channel's changing columns as stored.
struct BandwidthChannel {
  uint64_t escrow = 0;               // coins still locked
  uint64_t redeemed = 0;             // paid to the relay so far; only grows
  std::optional<int64_t> unlock_at;  // nothing: no withdrawal announced
  bool operator==(const BandwidthChannel&) const = default;
};

// The channel stored under `id`, or nothing. An amount that does not read back is an internal
// error (amounts are read by value: one leading "+" and leading zeros pass).
Result<std::optional<BandwidthChannel>> load_bandwidth_channel(db::Connection& conn, const Hash32& id);

// Runs one bandwidth-program call. The executor has already refused a call with accounts and
// charged its units; the account list is checked again only so that no other caller can slip
// one through. Data that does not decode is rejected "invalid bandwidth instruction"; once it
// decodes, the program's account joins `touched` whatever follows. A credit past 2^64 − 1 is a
// rejection: "pool overflow" (the program's account), "recipient balance overflow" (the relay or
// the payer). Internal errors: "bandwidth pool short", database errors, unreadable amounts.
ExecOutcome execute_bandwidth_instruction(ExecContext& ctx, std::span<const CallAccount> accounts, ByteView data,
                                          uint32_t index);

}  // namespace pb
