#pragma once
// Real voterd processes for end-to-end tests: run one to its end with its output captured, or start
// one in the background with its output in files, and stop it by its process id.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pb::testing {

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs the program with the arguments (no shell) and waits for its end; killed after the timeout.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          unsigned timeout_seconds = 60);

// A background process with standard input from /dev/null and its output appended to two files.
// Killed (SIGKILL) and reaped when the object goes away, if it still runs, and killed by the kernel
// when the test program itself dies.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                    const std::string& err_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal and, for SIGKILL, reaps the process.
  void kill(int signal);
  // The exit status once the process has ended within the wait (-1 for a signal), else none.
  std::optional<int> wait_for(std::chrono::milliseconds wait);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole file, "" when it does not exist.
std::string read_whole_file(const std::string& path);

// Polls until the predicate holds or the time is up; the predicate's last answer.
template <class Pred>
bool eventually(std::chrono::milliseconds limit, Pred pred) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pb::testing
