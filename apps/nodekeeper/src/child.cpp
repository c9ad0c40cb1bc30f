#include "nodekeeper/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nodekeeper/files.hpp"
#include "spawn_signals.hpp"

extern char** environ;

namespace nodekeeper {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Debian 12's <sys/pidfd.h> declares these without C linkage, so the system calls are made directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Copies what the child writes into the logs until both pipes are closed, or, once told to stop,
// until what is already in the pipes has been read.
void pump_logs(int out_fd, int err_fd, int stop_fd, LogFile out_log, LogFile err_log) {
  Fd out(out_fd), err(err_fd);
  bool out_open = true, err_open = true, draining = false;
  char buffer[16384];
  while (out_open || err_open) {
    struct pollfd fds[3] = {
        {out_open ? out.fd : -1, POLLIN, 0}, {err_open ? err.fd : -1, POLLIN, 0}, {draining ? -1 : stop_fd, POLLIN, 0}};
    int ready = ::poll(fds, 3, draining ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;  // drained
    if (fds[2].revents != 0) draining = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? out_log : err_log).write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(const std::string& program,
                                                                              const std::vector<std::string>& args,
                                                                              const ChildLogs& logs) {
  auto out_log = LogFile::open(logs.out_path, logs.rotate_bytes);
  if (!out_log) return std::unexpected("cannot open " + out_log.error());
  auto err_log = LogFile::open(logs.err_path, logs.rotate_bytes);
  if (!err_log) return std::unexpected("cannot open " + err_log.error());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe: " + errno_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe: " + errno_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.fd < 0) return std::unexpected("cannot make an eventfd: " + errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  // Every descriptor of the agent is close-on-exec already; this also covers any a library opened
  // without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own: no controlling terminal, and its own process group to kill as a whole.
  set_child_signals(attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot run " + program + ": " + errno_text(rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The child is not reaped before we reap it, so its pid cannot be reused meanwhile.
  child->pidfd_ = pidfd_open(pid);
  if (child->pidfd_ < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child->reaped_ = true;
    return std::unexpected("cannot watch the node process: " + errno_text(err));
  }
  child->stop_fd_ = stop.release();
  child->pump_ = std::thread(pump_logs, out_read.release(), err_read.release(), child->stop_fd_, std::move(*out_log),
                             std::move(*err_log));
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) kill_and_reap(std::chrono::seconds(10));
  if (reaped_) {
    finish_logs();
  } else if (pump_.joinable()) {
    // The process would not end: the pump goes on alone and keeps polling its stop descriptor.
    pump_.detach();
    stop_fd_ = -1;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool ChildProcess::has_exited() const {
  if (reaped_) return true;
  struct pollfd p {
    pidfd_, POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::optional<int> ChildProcess::try_reap() {
  if (reaped_) return -1;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  finish_logs();
  return r == pid_ ? status : -1;
}

bool ChildProcess::kill_and_reap(std::chrono::milliseconds wait) {
  if (reaped_) return true;
  // The group id is the child's pid (it leads its own session); ESRCH means it is gone already.
  ::kill(-pid_, SIGKILL);
  pidfd_send_signal(pidfd_, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {
      pidfd_, POLLIN, 0
    };
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready == 1) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 || ready < 0) return false;
  }
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
  finish_logs();
  return true;
}

void ChildProcess::finish_logs() {
  if (!pump_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  pump_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
}

}  // namespace nodekeeper
