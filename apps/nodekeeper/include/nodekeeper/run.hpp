#pragma once
// Short-lived helper programs (voterd keygen, curl, ssh-keygen): started close-on-exec clean, their
// standard output captured up to a bound, waited for up to a time limit.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nodekeeper {

struct RunOptions {
  bool search_path = false;                                         // find the program through PATH
  std::optional<std::string> stdin_path;                            // standard input from this file, else /dev/null
  std::size_t max_output = 4u << 20;                                // more standard output than this is a failure
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);  // then the program is killed
};

struct RunResult {
  std::optional<std::string> start_error;  // the system's error text when it could not be started
  int exit_status = -1;                    // -1 when it ended by a signal or was killed
  bool output_overflow = false;
  bool timed_out = false;
  std::string output;  // standard output (standard error goes to /dev/null)

  bool succeeded() const { return !start_error && exit_status == 0 && !output_overflow && !timed_out; }
};

// Runs program with args (args[0] is the program's name as it sees it) and waits for its end.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace nodekeeper
