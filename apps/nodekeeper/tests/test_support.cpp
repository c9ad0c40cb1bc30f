/*
 * Gives the tests real files, sockets and child processes to work against, with the set-up and
 * clean-up held in constructors and destructors. Shell stubs and key files are written into a
 * folder first, then a server or program is started on it, and its results are read back from
 * files. Since those results appear at their own pace, wait_until is what joins the two sides:
 * start-up lines, port files, exits and the last server connections are all polled through it.
 * Processes are killed and reaped by the object that spawned them, so a folder they use should
 * outlive that object.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nodekeeper/agent.hpp"

namespace nodekeeper::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so after the call this string holds the name
  // of the folder that was made.
  std::string pattern = (std::filesystem::temp_directory_path() / "nodekeeper-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the folder's permissions, and without them its entries could not be
  // removed. Both calls report through the error code, because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) std::abort();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Copies the bytes unformatted, so line ends survive. For a missing file nothing is inserted and
  // the result is empty, which lets callers poll a file that does not exist yet.
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and once more after a sleep that passes the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string raw_http(std::uint16_t port, const RawExchange& exchange) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string_view rest = exchange.request;
  // With a piece of 4, a request of 10 bytes is offered as 4, 4 and 2 bytes, with a pause after
  // the first two only.
  std::size_t piece = exchange.piece == 0 ? rest.size() : exchange.piece;
  while (!rest.empty()) {
    std::size_t n = std::min(piece, rest.size());
    if (::send(fd, rest.data(), n, MSG_NOSIGNAL) < 0) break;
    rest.remove_prefix(n);
    if (!rest.empty() && exchange.pause.count() > 0) std::this_thread::sleep_for(exchange.pause);
  }
  if (exchange.shut_write) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, 1000) < 0) break;
    // The poll above waits at most a second. When it times out, this call reports EAGAIN instead
    // of blocking, and the loop gets back to its deadline check.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string raw_http(std::uint16_t port, const std::string& request) { return raw_http(port, RawExchange{request}); }

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string body_of(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  // Skips the four bytes of the blank line that ends the headers. An answer without one has an
  // empty body.
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

TestServer::TestServer(AgentConfig config, HttpLimits limits) : config_(std::move(config)) {
  // Port 0 lets the system choose a free port. The chosen one must be in config_ before the thread
  // starts, since the loop is handed config_ itself. The limits are copied into the thread's
  // function because the parameter ends with the constructor.
  auto fd = listen_loopback(0);
  if (!fd) throw std::runtime_error(fd.error());
  listen_fd_ = *fd;
  config_.port = bound_port(listen_fd_);
  thread_ = std::thread([this, limits] { accept_loop(listen_fd_, config_, state_, limits); });
}

TestServer::~TestServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The descriptor is closed only after this join. Closed earlier, its number could be reused
  // while the accept loop still holds it.
  thread_.join();
  ::close(listen_fd_);
  // Connection threads borrow the config and the state: let them finish first.
  wait_until([] { return connections_in_service() == 0; }, std::chrono::seconds(60));
}

void write_stub_ledgerd(const std::string& bin, const std::string& stdout_text, const std::string& stderr_text) {
  std::filesystem::create_directories(bin);
  write_file(bin + "/stdout.txt", stdout_text);
  write_file(bin + "/stderr.txt", stderr_text);
  // args.txt is emptied at each start and so shows the latest one, while starts.txt grows by a
  // line each time. The final exec turns the shell into sleep under the same process id, so a
  // signal to that id reaches the sleep directly.
  std::string script =
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      ": > \"$here/args.txt\"\n"
      "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/args.txt\"; done\n"
      "echo \"$$\" >> \"$here/starts.txt\"\n"
      "cat \"$here/stdout.txt\"\n"
      "cat \"$here/stderr.txt\" >&2\n"
      "if [ -f \"$here/exit-code\" ]; then exit \"$(cat \"$here/exit-code\")\"; fi\n"
      "exec sleep 600\n";
  write_file(bin + "/ledgerd", script);
  ::chmod((bin + "/ledgerd").c_str(), 0755);
}

int stub_descriptors(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  // The kernel's name for the process changes to sleep at the exec, which marks the moment when
  // the shell's own descriptors no longer count.
  if (!wait_until([&] { return read_text(proc + "/comm") == "sleep\n"; }, std::chrono::seconds(30))) return -1;
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

void make_joined_folder(const std::string& dir, std::uint32_t id) {
  std::filesystem::create_directories(dir);
  write_file(dir + "/" + std::to_string(id) + ".key", std::string(64, 'a'));
  write_file(dir + "/genesis.json", "{}\n");
  write_file(dir + "/peers", "0 127.0.0.1:1 " + std::string(64, 'b') + "\n");
}

}  // namespace nodekeeper::testing

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nodekeeper::testing {

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& dir,
                           const std::vector<std::string>& extra_env) {
  // Numbers the output files across the whole test process, so two agents sharing a folder write
  // to agent-0.out and agent-1.out instead of one file.
  static std::atomic<int> counter{0};
  int n = counter++;
  out_path_ = dir + "/agent-" + std::to_string(n) + ".out";
  err_path_ = dir + "/agent-" + std::to_string(n) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {NODEKEEPER_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers borrow the strings' own buffers, so the vector must be complete before they are
  // taken: growing it could move the strings.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&pid_, NODEKEEPER_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() { kill_now(); }

// Once waitpid has collected the child, its id may be given to another process. ended_ therefore
// blocks further waits and kills, and status_ keeps the result for wait_exit.
bool AgentProcess::reaped() {
  int status = 0;
  if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    status_ = status;
  }
  return ended_;
}

void AgentProcess::kill_now() {
  // Makes repeated calls harmless: after an explicit kill or a collected exit, the destructor has
  // nothing left to do.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    ended_ = true;
  }
}

std::string AgentProcess::startup_line() {
  std::string line;
  wait_until(
      [&] {
        std::string out = read_text(out_path_);
        // Output without a line feed is treated as still being written, so half a line is never
        // returned.
        if (out.find('\n') != std::string::npos) {
          line = out.substr(0, out.find('\n'));
          return true;
        }
        return reaped();
      },
      std::chrono::seconds(60));
  return line;
}

std::uint16_t AgentProcess::port() {
  std::string line = startup_line();
  std::size_t at = line.find("127.0.0.1:");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + 10)));
}

int AgentProcess::wait_exit() {
  wait_until([&] { return reaped(); }, std::chrono::seconds(60));
  // A program ended by a signal, as after kill_now, has no exit status and gives -1 just like a
  // timeout.
  if (!ended_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

std::string AgentProcess::stdout_text() const { return read_text(out_path_); }
std::string AgentProcess::stderr_text() const { return read_text(err_path_); }

}  // namespace nodekeeper::testing

namespace nodekeeper::testing {

// The script is told where to write its port, and the constructor waits for that file. If python3
// cannot be spawned or the file does not appear in time, port() stays 0, which callers can check.
StubServer::StubServer(const std::string& root, const std::string& cert, const std::string& key) : root_(root) {
  std::string port_file = root + "/.port";
  std::vector<std::string> args = {"python3", STUB_SERVER_SCRIPT, "--root", root, "--port-file", port_file};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  if (wait_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(30)))
    port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
}

StubServer::~StubServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string StubServer::requests() const { return read_text(root_ + "/requests.log"); }

void make_loopback_certificate(const std::string& dir) {
  // The folder is put between single quotes for the shell, so its path must not contain one. The
  // key is left unencrypted, so openssl asks for no passphrase.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::abort();
}

void write_stub_voterd(const std::string& bin, const std::string& voter_printed, const std::string& payout_printed,
                       int status) {
  std::filesystem::create_directories(bin);
  // Apart from the status passed in, 9 means a command other than keygen and 4 a key file that
  // could not be written. The printed texts sit inside single quotes and must not contain any. The
  // key file is written even when the requested status is a failure.
  std::string script =
      "#!/bin/sh\n"
      "[ \"$1\" = keygen ] || exit 9\n"
      "[ -e \"$2\" ] && exit 3\n"
      "printf '%s' '" +
      std::string(64, '1') +
      "' > \"$2\" || exit 4\n"
      "case \"$2\" in */payout/*) printf '%s\\n' '" +
      payout_printed + "' ;; *) printf '%s\\n' '" + voter_printed +
      "' ;; esac\n"
      "exit " +
      std::to_string(status) + "\n";
  write_file(bin + "/voterd", script);
  ::chmod((bin + "/voterd").c_str(), 0755);
}

}  // namespace nodekeeper::testing
