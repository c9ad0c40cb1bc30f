#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"

extern char** environ;

namespace pb {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct Pipe {
  File read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_system_error());
  return Pipe{File(fds[0]), File(fds[1])};
}

// Reads both pipes until both reach their end.
Status drain(File& out_pipe, File& err_pipe, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_pipe.fd(), POLLIN, 0}, {err_pipe.fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(last_system_error());
      }
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args) {
  Pipe out = PB_TRY(make_pipe());
  Pipe err = PB_TRY(make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec on the copies only; the pipe ends themselves close.
  posix_spawn_file_actions_adddup2(&actions, out.write.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(system_error(rc).context("starting " + program));
  // Our copies of the write ends must go, or the reads below never see the end of the output.
  out.write = File();
  err.write = File();

  std::string stdout_bytes, stderr_bytes;
  auto drained = drain(out.read, err.read, stdout_bytes, stderr_bytes);
  if (!drained) ::kill(pid, SIGKILL);  // it could block on a pipe nobody reads any more

  int status;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return fail(last_system_error().context("waiting for " + program));
  if (!drained) return fail(std::move(drained).error().context("reading the output of " + program));

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return utf8_lossy(stdout_bytes);
  std::string detail(trim(utf8_lossy(stderr_bytes)));
  if (detail.empty() && WIFSIGNALED(status)) detail = fmt::format("killed by signal {}", WTERMSIG(status));
  return fail(fmt::format("{} failed: {}", program, detail));
}

}  // namespace pb
