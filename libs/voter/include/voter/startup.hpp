#pragma once
// Voter start-up: the configuration's checks, the peers and key files, the committee schedule, the
// voter port and its listener, one sender per other voter, then the state files: the delivered
// mark, the state log replayed into a new engine, the signed-through mark raised to the log's
// highest own message, a first engine step, and the committees the host already holds.
//
// Every failure ends the process through voter_fatal ("voterd: " and the message, exit status 2).

#include <memory>
#include <optional>

#include "platform/net.hpp"
#include "voter/config.hpp"
#include "voter/host.hpp"
#include "voter/voter.hpp"

namespace pb {

struct StartOptions {
  // A voter port already bound and listening (tests that must know every port before writing the
  // peers file); without it start-up binds the address of the voter's own peers entry.
  std::optional<TcpListener> listener;
  // The clocks; the system's when empty.
  std::shared_ptr<VoterClock> clock;
};

// Runs every start-up step and returns the voter ready for its first pass of the run loop: the
// port listening, the senders running, the engine holding the restored messages. Fatal failures:
//   "the idle wait must be shorter than the timeout"
//   "id is not in the peers file"
//   "{key_path} must hold 64 hex digits"
//   "the key file does not match this voter's public key in the peers file"
//   "listening on {address}: {error}"
// and those of the peers file and the state files.
std::unique_ptr<Voter> start_voter(const VoterConfig& config, EngineHost& host, StartOptions options = {});

// The voter before its state files are read and its threads exist: a new engine on the schedule
// with the peers' keys, checkpoint keys from the peers, the signed-through mark as read, its
// request turn at its own id. The caller supplies senders, admission and the inbound channel.
std::unique_ptr<Voter> new_voter(const VoterConfig& config, EngineHost& host, KeyTable peer_keys, SigningKey key,
                                 CommitteeSchedule schedule, const std::optional<RotationParams>& rotation,
                                 uint64_t mark);

// The state-file part of start-up, for a voter whose engine is new: reads the delivered mark and
// the state log, raises the mark on disk to the log's highest own iteration, keeps the log's
// proposals in block_store, replays the log into the engine with engine_restore_own, prints "voter
// {id}: restored {count} messages, signed through {mark}, delivered height {height}" on standard
// error and opens the log for appending.
void restore_state(Voter& voter);

// The last start-up steps: sets the engine's clocks, runs a first step and persists it, and (with
// rotation) installs the committees the host already holds.
void begin_agreement(Voter& voter);

}  // namespace pb
