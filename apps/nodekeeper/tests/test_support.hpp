#pragma once
// Helpers of the agent's tests: a temporary folder, files, a raw HTTP client and an in-process
// dashboard server on a free loopback port.

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nodekeeper/config.hpp"
#include "nodekeeper/http.hpp"
#include "nodekeeper/state.hpp"

namespace nodekeeper::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_text(const std::string& path);  // empty when missing

// Waits until the condition holds, checking every 20 ms, for at most `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Connects to 127.0.0.1:port, sends the request bytes (optionally in pieces with pauses), and
// reads the answer until the server closes. Empty when nothing came back.
struct RawExchange {
  std::string request;
  std::size_t piece = 0;  // 0 = all at once
  std::chrono::milliseconds pause{0};
  bool shut_write = false;  // close our sending side after the request
};
std::string raw_http(std::uint16_t port, const RawExchange& exchange);
std::string raw_http(std::uint16_t port, const std::string& request);

// The status line ("HTTP/1.1 200 OK") and the body of an answer.
std::string status_line(const std::string& answer);
std::string body_of(const std::string& answer);

// A dashboard server in this process on a free port; config().port is that port.
class TestServer {
 public:
  explicit TestServer(AgentConfig config, HttpLimits limits = {});
  ~TestServer();
  const AgentConfig& config() const { return config_; }
  AgentState& state() { return state_; }
  std::uint16_t port() const { return config_.port; }

 private:
  AgentConfig config_;
  AgentState state_;
  int listen_fd_ = -1;
  std::thread thread_;
};

// An executable shell script named `ledgerd` in `bin`: it records its arguments in args.txt and one
// line per start in starts.txt beside it, prints `stdout_text` and `stderr_text`, then exits with
// the status in exit-code when that file exists, or sleeps.
void write_stub_ledgerd(const std::string& bin, const std::string& stdout_text = "{\"height\":7}\n",
                        const std::string& stderr_text = "stub notice\n");

// The number of open descriptors of a stub ledgerd once it has become its final `sleep` (the shell
// before it holds its script open); -1 when it never gets there.
int stub_descriptors(pid_t pid);

// A data folder in which voter `id` has joined: {id}.key, genesis.json and peers.
void make_joined_folder(const std::string& dir, std::uint32_t id);

}  // namespace nodekeeper::testing

namespace nodekeeper::testing {

// The nodekeeper program started with arguments; its standard output and error are collected in
// files of `dir`. Killed by process id when the object ends.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::string& dir,
               const std::vector<std::string>& extra_env = {});
  ~AgentProcess();
  pid_t pid() const { return pid_; }
  // Waits for the start-up line and returns it (empty when the program ended first or it took
  // longer than a minute).
  std::string startup_line();
  // The port from the start-up line.
  std::uint16_t port();
  // Waits for the program's end (at most a minute); its exit status, or -1.
  int wait_exit();
  std::string stdout_text() const;
  std::string stderr_text() const;
  void kill_now();

 private:
  // Whether the program has ended, collecting its status without waiting.
  bool reaped();

  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace nodekeeper::testing

namespace nodekeeper::testing {

// tests/stub_server.py serving the folder `root` on a free 127.0.0.1 port, over TLS when a
// certificate is given. Killed by process id when the object ends.
class StubServer {
 public:
  explicit StubServer(const std::string& root, const std::string& cert = "", const std::string& key = "");
  ~StubServer();
  std::uint16_t port() const { return port_; }
  // The paths requested so far, one a line.
  std::string requests() const;

 private:
  std::string root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A self-signed certificate for the IP address 127.0.0.1 (cert.pem and key.pem in `dir`).
void make_loopback_certificate(const std::string& dir);

// An executable `voterd` stub in `bin`: keygen refuses an existing key file (status 3) as the real one
// does, writes the key file, prints `payout_printed` for a path inside a "payout" folder and
// `voter_printed` otherwise, and exits with `status`.
void write_stub_voterd(const std::string& bin, const std::string& voter_printed, const std::string& payout_printed,
                       int status = 0);

}  // namespace nodekeeper::testing
