#pragma once
// The private-storage lease store and the ledger clock. A lease pays a provider round by round for
// keeping one small object (at most 8,192 bytes): the owner prepaid every round's rent (`held`), the
// provider posted a deposit; each round's seed comes from the block that opens the round, a proved
// round pays the provider, an unproved one returns the rent to the owner (with a penalty from the
// deposit when the provider had a full window and had seen the seed in time), and what is left goes
// back when the lease ends.
//
// Tables (created by the ledger schema): `storage_clock` (one row, the ledger clock in seconds, 0
// before the first block) and `storage_leases` (id, due, observe, data), where `data` is the lease
// record as a compact JSON text with a fixed member order, written by our own writer so that its
// bytes (and the hash of them that enters the block's effects) are the same on every voter.
//
// Writers run on the main thread inside the block's database transaction, on the write connection;
// storage_clock_seconds and load_lease also run on the read-only connection (admission checks and
// JSON-RPC). Every failure here is internal: it refuses the block (or the admission check).
//
// Records fed to the block's effects hash (integers big-endian):
//   S id, BLAKE3 of the stored text          every store_lease
//   X id, held u64, deposit u64              delete_lease (the amounts paid back)
//   R id, round u16, proved u8, slashed u64  settle_lease_round

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/effects_hasher.hpp"
#include "ledgerd/state/core.hpp"

namespace pb {

// The lease record, member order as stored.
struct Live {
  Key32 owner{};         // paid the rent; receives refunds
  Key32 provider{};      // posted the deposit; earns the rent
  Hash32 pointer{};      // the object's pointer in its signed storage record
  Hash32 root{};         // Merkle root of the object's chunks
  uint32_t bytes = 0;    // object size, 1..8,192
  uint64_t expires = 0;  // first + period × rounds
  uint32_t period = 0;   // seconds per round
  uint16_t rounds = 0;
  uint64_t rent = 0;           // per round: ceil(bytes / 1,024) × period
  uint64_t held = 0;           // prepaid rent not yet paid out or refunded
  uint64_t deposit = 0;        // provider deposit still held
  uint16_t round = 0;          // index of the current round
  uint64_t due = 0;            // the second by which the current round must be proved (the first second before round 0)
  std::optional<Hash32> seed;  // the current round's seed; none between rounds
  bool proved = false;
  bool full_window = false;   // the round's window is a whole period, not cut by `expires`
  bool observed = false;      // the seed was seen in a later block before `due`
  int64_t issued_height = 0;  // height of the block that issued the seed; 0 before the first
  bool creator = false;       // the signed record carries the creator flag: only such leases renew
  uint32_t epoch = 0;
  Hash32 record_link{};             // BLAKE3 of the signed storage record's bytes
  std::optional<Hash32> successor;  // the lease that renewed this one
  bool operator==(const Live&) const = default;
};

// The stored text: compact, members in the order above, 32-byte values as arrays of 32 decimal
// numbers, absent optional values as null.
std::string lease_text(const Live& lease);
// Reads a stored text (white space may surround the object; every member must be there once, with
// its type and range). Fails for anything else: the caller reports a damaged lease.
Result<Live> parse_lease_text(std::string_view text);

// The lease as a JSON value for the JSON-RPC lease view: the same 22 members and value forms, the
// members in ascending order of their names.
nlohmann::json lease_json(const Live& lease);

// The ledger clock in seconds. A missing row or a stored value that is not a non-negative integer
// is an error.
Result<uint64_t> storage_clock_seconds(db::Connection& conn);
// For the block engine, first in every block: sets the clock to `seconds` (unchanged when equal);
// "storage clock moved backwards" when `seconds` is below the stored clock (nothing written).
Status set_storage_clock(db::Connection& conn, uint64_t seconds);

Result<std::optional<Live>> load_lease(db::Connection& conn, const Hash32& id);
// Inserts or replaces the lease's row (its `due`, its observe height — issued_height + 1 while a
// seed is out and not yet observed, else 0 — and its text), then feeds S. An unchanged lease feeds
// S again.
Status store_lease(db::Connection& conn, const Hash32& id, const Live& lease, EffectsHasher& hasher);
// Pays `held` back to the owner and then `deposit` to the provider, deletes the row and feeds X.
// `burn` as for credit_lease_party.
Status delete_lease(db::Connection& conn, const Hash32& id, const Live& lease, EffectsHasher& hasher,
                    SupplyTotals* burn);
// Settles the current round (it must have a seed and be below `rounds`): its rent leaves `held`
// for the provider when proved, otherwise for the owner, with min(rent, deposit) of the deposit on
// top when the window was full and observed. Feeds R and moves to the next round with no seed. The
// caller stores or deletes the lease afterwards. `burn` as for credit_lease_party.
Status settle_lease_round(db::Connection& conn, const Hash32& id, Live& lease, EffectsHasher& hasher,
                          SupplyTotals* burn);
// Credits an existing account ("storage account missing" otherwise), its nonce unchanged. The part
// that would take the balance past 2^64 − 1 is burned from `*burn` (the per-block pass, which no
// transaction can be refused for); without `burn` it is the internal error "escrow balance
// overflow", for callers that have already refused a transaction whose payments would not fit.
Status credit_lease_party(db::Connection& conn, const Key32& account, uint64_t amount, SupplyTotals* burn);
Result<uint64_t> count_leases(db::Connection& conn);

// The seed of the rounds a block opens: BLAKE3 of the block hash followed by the height as a
// little-endian u64.
Hash32 lease_round_seed(const Hash32& block_hash, uint64_t height);

// The per-block lease pass, for the block engine: after set_storage_clock and before the storage
// round settlement and the block's transactions, with the block's clock `time`, its `height` and
// hash. Every lease that is due (due <= time) or waits to be observed (0 < observe <= height) is
// collected in ascending id order before any is changed, then each in turn is marked observed (when
// its round is still running), or has its round settled and is then deleted (expired or out of
// rounds) or given its next round with a fresh seed. `totals` are the block's: a payment that an
// account cannot take below 2^64 is burned from them. A due id that does not read as 32 bytes
// fails with the column reading error.
Status run_lease_pass(db::Connection& conn, uint64_t time, uint64_t height, const Hash32& block_hash,
                      EffectsHasher& hasher, SupplyTotals& totals);

}  // namespace pb
