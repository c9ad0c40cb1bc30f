#pragma once
// Child processes. Programs are started directly (no shell), found on PATH when the name has no
// slash, with an empty standard input; nothing of ours leaks into them (every descriptor this
// project opens is close-on-exec).

#include <string>
#include <vector>

#include "common/result.hpp"

namespace pb {

// Runs a program to its end and returns what it wrote on standard output (invalid UTF-8 replaced
// by U+FFFD, nothing trimmed). Standard output and standard error are drained together, so a
// chatty program cannot stall on a full pipe. A program that cannot be started gives the system's
// error with the context "starting {program}"; one that exits with a status other than 0 (or is
// killed by a signal) gives "{program} failed: {stderr}", its standard error trimmed at both ends.
Result<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace pb
