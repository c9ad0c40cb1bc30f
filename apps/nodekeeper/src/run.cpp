/*
 * Runs a program and collects its standard output, within one deadline and a size limit. The child
 * is spawned with a pipe as its output, the parent reads until the pipe closes or a limit is hit,
 * and then the child is reaped, after a kill if necessary.
 */
#include "nodekeeper/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spawn_signals.hpp"

extern char** environ;

namespace nodekeeper {

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.start_error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path ? options.stdin_path->c_str() : "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in order, so this comes after the pipe has been copied to descriptor 1.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  set_child_signals(attr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The pointers lead into args, whose first entry serves as argv[0].
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = options.search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    result.start_error = std::strerror(rc);
    return result;
  }

  // Read until the output closes, the bound is passed or the time is up.
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  char buffer[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd p {
      out[0], POLLIN, 0
    };
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A retry recomputes the remaining time from the fixed deadline, so signals cannot extend it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = ready == 0;
      break;
    }
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output arrives only when every write end is closed, hence the parent's own close
    // after the spawn.
    if (n <= 0) break;
    // The chunk that would pass the limit is dropped whole: with a limit of 10 and 8 held, reading
    // 4 keeps 8.
    if (result.output.size() + static_cast<std::size_t>(n) > options.max_output) {
      result.output_overflow = true;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (result.timed_out || result.output_overflow) ::kill(pid, SIGKILL);

  // The output is closed; the program ends soon (or was killed). Bound this wait too.
  int status = 0;
  while (true) {
    // Blocks after a kill, otherwise polls so that the deadline still applies to a child that
    // closed its output but keeps running.
    pid_t r = ::waitpid(pid, &status, result.timed_out || result.output_overflow ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (r == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  // A child ended by a signal leaves exit_status as it was initialised.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace nodekeeper
