#pragma once
// Runs a piece of code in a forked child and captures what it wrote, for tests of code that ends
// the process (exit statuses, exact fatal lines) or must not disturb the test process.

#include <functional>
#include <string>

namespace pb::testing {

struct ChildResult {
  // The exit status, or -1 when the child was killed by a signal (then `signal` says which).
  int exit_status = -1;
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Forks, runs body in the child with standard output and standard error captured, and exits the
// child with status 0 if body returns. The child is killed after timeout_seconds.
ChildResult run_in_child(const std::function<void()>& body, unsigned timeout_seconds = 30);

}  // namespace pb::testing
