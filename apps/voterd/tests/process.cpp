/*
 * Starts programs by exec without a shell, either through the child helper with the output
 * returned as strings, or by a direct fork with the output appended to files. For a background
 * process, status_ is the shared state: it is empty until wait_for has reaped the child and fixed
 * from then on. Signals, waits and the destructor all consult it, since a process can be reaped
 * only once.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testing/child.hpp"

namespace pb::testing {
namespace {

// The pointers borrow from program and args, which must outlive the array. The program's path
// comes first as argv[0], and execv needs the closing null.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, unsigned timeout_seconds) {
  std::vector<char*> argv = argv_of(program, args);
  ChildResult r = run_in_child(
      [&] {
        int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      },
      timeout_seconds);
  return ProgramResult{r.exit_status, std::move(r.out), std::move(r.err)};
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& out_path, const std::string& err_path) {
  std::vector<char*> argv = argv_of(program, args);
  // Taken before the fork, so the child can compare it with its actual parent.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // Only calls that are safe after fork in a threaded process, up to the exec. A test program
    // that dies must not leave voters running: the child follows it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between the fork and
    // that call, the child already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The same status 127 as a failed exec, so a caller sees either failure through wait_for.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) kill(SIGKILL);
}

void BackgroundProcess::kill(int signal) {
  // Once reaped, the process id may be given to an unrelated process, so it must not be signalled
  // again.
  if (status_) return;
  ::kill(pid_, signal);
  // Other signals return at once, as the process may catch them; the caller then uses wait_for.
  if (signal == SIGKILL) wait_for(std::chrono::seconds(30));
}

std::optional<int> BackgroundProcess::wait_for(std::chrono::milliseconds wait) {
  if (status_) return status_;
  // The predicate runs before the time is checked, so a wait of 0 still makes one waitpid call.
  // That is what running() relies on.
  eventually(wait, [&] {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means still running and -1 an error; both leave status_ empty.
    if (r == pid_) status_ = decode_status(status);
    return status_.has_value();
  });
  return status_;
}

bool BackgroundProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pb::testing
