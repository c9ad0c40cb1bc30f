#include "voterd/run_command.hpp"

#include <fmt/format.h>

#include <csignal>

#include "common/hash.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "voter/config.hpp"
#include "voter/run_loop.hpp"
#include "voterd/print_host.hpp"

namespace pb {

void run_stand_alone(const RunCommand& command) {
  // The voter reads and checks the file again itself; here only its exact bytes matter.
  auto peers = read_file(command.peers_path);
  if (!peers) voter_fatal(fmt::format("reading {}: {}", command.peers_path, peers.error().text()));

  VoterConfig config;
  config.peers_path = command.peers_path;
  config.key_path = command.key_path;
  config.state_path = command.state_path;
  config.extra_allowed = {};  // loopback and the voters' own addresses only
  config.timeout_ms = command.timeout_ms;
  config.idle_ms = command.idle_ms;
  config.gather_ms = 0;  // offer queued transactions to the next proposal at once
  config.chain_id = sha256(*peers);
  config.own_id = command.id;

  // Block lines whose reader has gone are dropped; the voter keeps voting.
  std::signal(SIGPIPE, SIG_IGN);

  static PrintHost host;
  run_voter(config, host);
}

}  // namespace pb
