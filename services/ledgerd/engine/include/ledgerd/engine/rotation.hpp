#pragma once
// Committee rotation from stake. With a genesis `stake` section the committee changes every
// `period` iterations: periods 0 and 1 are the peers file's, and from period 2 on the ledger forms
// each period's committee from its stake registry the first time the voter asks for it, and freezes
// it in `rotation_committees` as a roster text. A frozen committee never changes afterwards, even
// when the registry does.
//
// These are the bank's EngineHost operations 4 to 6. They run on the voter's thread between blocks
// on the write connection under the bank lock, each statement in autocommit mode, and never fail
// towards the voter: every problem reads as "no committee yet" or a shorter list, silently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/poison_mutex.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "voter/host.hpp"

namespace pb {

// Created on first use by the operations below.
inline constexpr std::string_view kCreateRotationCommittees =
    "CREATE TABLE IF NOT EXISTS rotation_committees(period INTEGER PRIMARY KEY, roster TEXT NOT NULL)";

// (period, seats) of the genesis stake section; nothing without one (one fixed committee).
std::optional<RotationParams> rotation_params(const std::optional<GenesisStake>& stake);

// The committee of `period`: the stored one when its roster reads; otherwise formed now from the
// approved candidates bonded at least SEAT_BOND (the `seats` largest stakes, smaller voter ids
// first among equals) and stored; with no such candidate the previous period's stored committee,
// stored again under this period. Nothing without rotation (no table is touched), for period 0 or
// 1 without qualifying candidates, while the bank lock is poisoned, or on any SQL error.
std::optional<RotatedCommittee> committee_for_period(PoisonMutex& bank_lock, db::Connection& write_conn,
                                                     const std::optional<RotationParams>& params, uint64_t period);

// The stored committees of periods 2 and up, in period order; rows whose roster does not read are
// left out. Empty while the lock is poisoned or on an SQL error.
std::vector<RotatedCommittee> stored_committees(PoisonMutex& bank_lock, db::Connection& write_conn);

// The committee's lists: `stakes` the given (voter id, stake) pairs in ascending id order, `keys`
// and `addresses` every stake candidate in ascending node order, members or not (addresses with
// any non-UTF-8 bytes replaced by U+FFFD).
Result<RotatedCommittee> committee_from_candidates(db::Connection& conn,
                                                   std::span<const std::pair<uint16_t, uint64_t>> committee);

// The compact roster text {"addrs":[[id,"address"],...],"keys":[[id,"hex"],...],"members":[[id,stake],...]}.
std::string rotation_roster_json(const RotatedCommittee& committee);

// A roster text back as a committee, lists in their stored order; nothing unless it is a JSON
// object whose "members" are [id 0..65535, stake u64] pairs, "keys" [id, 64 hex digits of either
// case] and "addrs" [id, string] (other members ignored).
std::optional<RotatedCommittee> parse_rotation_roster(std::string_view text);

// The stored committee of a period; nothing when there is no row, the row does not read, or on an
// SQL error (including a missing table).
std::optional<RotatedCommittee> load_rotation_roster(db::Connection& conn, uint64_t period);

}  // namespace pb
