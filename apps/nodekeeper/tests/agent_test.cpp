// The nodekeeper program end to end: start-up line and errors, and a supervised stub ledgerd
// stopped and started through the API.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>

#include "nodekeeper/agent.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::AgentProcess;
using testing::body_of;
using testing::raw_http;
using namespace std::chrono_literals;

// The gateway and release site of the started agents: a closed local port, so nothing leaves the
// machine.
const std::string kClosed = "http://127.0.0.1:9";

TEST(NodekeeperAgent, CommandLineErrorsExitWithStatus2) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, std::string("nodekeeper: ") + kUsage + "\n"},
      {{"run"}, std::string("nodekeeper: ") + kUsage + "\n"},
      {{"serve", "--dir"}, "nodekeeper: --dir needs a value\n"},
      {{"serve", "--gateway", "http://127.0.0.1.example"}, "nodekeeper: --gateway must be https://\n"},
  };
  for (const auto& c : cases) {
    AgentProcess agent(c.args, dir.path());
    EXPECT_EQ(agent.wait_exit(), 2);
    EXPECT_EQ(agent.stderr_text(), c.error);
    EXPECT_EQ(agent.stdout_text(), "");
  }
}

TEST(NodekeeperAgent, PortTakenExitsWithStatus1BeforeTheStartUpLine) {
  testing::TempDir dir;
  auto taken = listen_loopback(0);
  ASSERT_TRUE(taken);
  std::string port = std::to_string(bound_port(*taken));
  AgentProcess agent({"serve", "--port", port, "--dir", dir.path()}, dir.path());
  EXPECT_EQ(agent.wait_exit(), 1);
  EXPECT_EQ(agent.stdout_text(), "");
  EXPECT_EQ(agent.stderr_text(), "nodekeeper: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  ::close(*taken);
}

TEST(NodekeeperAgent, StartUpLineAndDataFolderFromTheEnvironment) {
  testing::TempDir dir;
  AgentProcess agent({"serve", "--port", "0", "--no-supervise", "--gateway", kClosed, "--updates", kClosed}, dir.path(),
                     {"ZOLT_VOTERS=" + dir.file("voters")});
  std::string line = agent.startup_line();
  std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(line, "nodekeeper 0.1.0: dashboard at http://127.0.0.1:" + std::to_string(port) + "/ (data " +
                      dir.file("voters") + ")");
  auto answer = raw_http(
      port, "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-ZOLT-Agent: 1\r\n\r\n");
  EXPECT_NE(body_of(answer).find("\"sync\":\"not-joined\""), std::string::npos);
}

TEST(NodekeeperAgent, SupervisesLedgerdAndStopsItThroughTheApi) {
  testing::TempDir root;
  std::string data = root.file("data"), bin = root.file("bin");
  testing::make_joined_folder(data, 0);
  testing::write_stub_ledgerd(bin);
  // A killed agent leaves its ledgerd running (it is in a session of its own): end the stubs too.
  struct KillStubs {
    std::string starts;
    // A stub spawned just before the agent died records itself a moment later: look for a while.
    ~KillStubs() {
      for (int round = 0; round < 20; ++round) {
        std::istringstream pids(testing::read_text(starts));
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  } kill_stubs{bin + "/starts.txt"};
  AgentProcess agent({"serve", "--port", "0", "--dir", data, "--bin", bin, "--gateway", kClosed, "--updates", kClosed},
                     root.path());
  std::uint16_t port = agent.port();
  ASSERT_NE(port, 0);
  std::string head = "HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-ZOLT-Agent: 1\r\n\r\n";
  auto status = [&] { return body_of(raw_http(port, "GET /api/status " + head)); };
  ASSERT_TRUE(testing::wait_until([&] { return status().find("\"running\":true") != std::string::npos; }, 30s))
      << status();
  EXPECT_TRUE(testing::wait_until([&] { return status().find("\"sync\":\"synced\"") != std::string::npos; }, 30s));
  ASSERT_TRUE(testing::wait_until([&] { return !testing::read_text(bin + "/starts.txt").empty(); }, 30s));
  pid_t child = std::stoi(testing::read_text(bin + "/starts.txt"));
  // The child does not hold the dashboard's listening socket.
  EXPECT_EQ(testing::stub_descriptors(child), 3);

  EXPECT_EQ(body_of(raw_http(port, "POST /api/stop " + head)), "{\"ok\":true}");
  ASSERT_TRUE(testing::wait_until([&] { return status().find("\"running\":false") != std::string::npos; }, 30s));
  EXPECT_NE(status().find("\"sync\":\"stopped\""), std::string::npos);
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_EQ(body_of(raw_http(port, "POST /api/start " + head)), "{\"ok\":true}");
  ASSERT_TRUE(testing::wait_until([&] { return status().find("\"running\":true") != std::string::npos; }, 30s));
}

}  // namespace
}  // namespace nodekeeper
