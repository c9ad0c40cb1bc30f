#pragma once
// The run command: a voter without a ledger, printing the blocks its committee finalizes.

#include "voterd/command_line.hpp"

namespace pb {

// Reads the peers file (its SHA-256 is the chain id, so a committee shares one file byte for byte),
// builds the voter's configuration and runs the voter with the print host. Never returns: the
// process runs until it is terminated or a fatal error of the voter ends it with status 2.
[[noreturn]] void run_stand_alone(const RunCommand& command);

}  // namespace pb
