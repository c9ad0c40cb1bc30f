#pragma once
// A ledgerd child: started in a session of its own with standard input from /dev/null and its
// standard output and error carried through pipes into the node's log files, which the agent
// rotates. The agent learns of the child's end through a pidfd, so asking never reaps it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nodekeeper {

struct ChildLogs {
  std::string out_path;  // standard output appended here
  std::string err_path;  // standard error appended here
  std::uint64_t rotate_bytes = 64ull << 20;
};

class ChildProcess {
 public:
  // Opens both logs for appending (created when missing), then spawns the program with the
  // arguments (argv[0] is the program path) in the agent's environment and working directory. The
  // error names what failed with the system's error text; nothing stays open on failure.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> start(const std::string& program,
                                                                         const std::vector<std::string>& args,
                                                                         const ChildLogs& logs);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still there, so none is left behind by accident.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Whether the process has ended, without waiting and without reaping it (a failing check
  // answers false: the caller counts the child as not running).
  bool has_exited() const;

  // Reaps the process when it has ended; its wait status then, none while it runs. A failing
  // check counts as ended (status -1).
  std::optional<int> try_reap();

  // SIGKILL to the child's whole session group, then waits up to `wait` for its end and reaps it.
  // False when it did not end in time: the child is still there and may be killed again.
  bool kill_and_reap(std::chrono::milliseconds wait);

 private:
  ChildProcess() = default;
  void finish_logs();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int stop_fd_ = -1;  // eventfd that tells the log pump to drain and end
  std::thread pump_;
};

}  // namespace nodekeeper
