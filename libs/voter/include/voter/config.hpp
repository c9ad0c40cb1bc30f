#pragma once
// The voter's configuration, the key file it names, and the committee schedule a voter starts
// with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agreement/committee.hpp"
#include "common/ed25519.hpp"
#include "common/ip_address.hpp"
#include "common/result.hpp"
#include "voter/host.hpp"

namespace pb {

// Everything run_voter needs besides its host. The ledger service fills it from its options, the
// stand-alone voter from its command line.
struct VoterConfig {
  std::string peers_path;
  std::string key_path;
  // The signed-through mark; the state log is "{state_path}.log" and the delivered mark
  // "{state_path}.delivered" beside it.
  std::string state_path;
  // Addresses that may connect to the voter port besides the voters' own and loopback.
  std::vector<IpAddress> extra_allowed;
  uint64_t timeout_ms = 0;  // the iteration timer
  // How long an idle leader waits before proposing an empty block; must be below timeout_ms. 0 also
  // turns off the extra engine step of passes on which the timer has not expired.
  uint64_t idle_ms = 0;
  uint64_t gather_ms = 0;  // how long a submitted transaction waits for others before it is offered
  Hash32 chain_id{};       // sent in every hello and bound into every signature
  uint16_t own_id = 0;     // this voter's position among the peers file's voters
};

// The signing key of a key file whose content, without white space at either end, is exactly 64
// hex digits of either case. Error: "{path} must hold 64 hex digits" (a file that cannot be read
// included). The seed is wiped from memory once the key is derived.
Result<SigningKey> load_key_file(const std::string& path);

// The schedule a voter of n peers starts with: without rotation one committee of all n voters with
// stake 1 for every iteration; with rotation (period, size) two committees of voters
// 0..min(size, n)-1 for periods 0 and 1, bounded, so later periods wait for installed committees.
// Error when the host's rotation has a period length or committee size of 0: "the host's rotation
// needs a period length and a committee size of at least 1".
Result<CommitteeSchedule> initial_schedule(size_t n, const VoterConfig& config,
                                           const std::optional<RotationParams>& rotation);

}  // namespace pb
