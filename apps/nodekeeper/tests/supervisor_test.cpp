// The supervisor with a stub ledgerd: the exact command line, restarts after an exit, retries after
// a failed start, stopping within a tick, and the logs it writes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "nodekeeper/files.hpp"
#include "nodekeeper/status.hpp"
#include "nodekeeper/supervisor.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::read_text;
using testing::wait_until;
using namespace std::chrono_literals;

struct NodekeeperSupervisor : ::testing::Test {
  testing::TempDir root;
  std::string data = root.file("data");
  std::string bin = root.file("bin");
  AgentConfig config;
  AgentState state;

  void SetUp() override {
    config.data_dir = data;
    config.bin_dir = bin;
    testing::make_joined_folder(data, 2);
    testing::write_stub_ledgerd(bin);
  }
  void TearDown() override {
    AgentLock lock(state);
    lock->child.reset();  // kills and reaps a child left running
  }
  bool running() {
    AgentLock lock(state);
    return lock->child && !lock->child->has_exited();
  }
  pid_t child_pid() {
    AgentLock lock(state);
    return lock->child ? lock->child->pid() : -1;
  }
  int starts() {
    std::string text = read_text(bin + "/starts.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The stub records its start itself, a moment after the tick that spawned it.
  bool started_times(int n) {
    return wait_until([&] { return starts() == n; }, 30s);
  }
  bool has_child() {
    AgentLock lock(state);
    return lock->child != nullptr;
  }
};

TEST_F(NodekeeperSupervisor, StartsLedgerdWithTheExactArgumentsAndLogs) {
  Supervisor supervisor(config, state);
  ASSERT_TRUE(supervisor.tick());
  ASSERT_TRUE(running());
  ASSERT_TRUE(wait_until([&] { return read_text(data + "/v2.err") == "stub notice\n"; }, 30s));
  EXPECT_EQ(read_text(bin + "/args.txt"), bin + "/ledgerd\n--home\n" + data + "/v2/bank\n--genesis\n" + data +
                                              "/genesis.json\n--owned-voter\n2\n--owned-peers\n" + data +
                                              "/peers\n--owned-key\n" + data + "/2.key\n");
  EXPECT_EQ(read_text(data + "/v2.log"), "{\"height\":7}\n");
  EXPECT_TRUE(std::filesystem::is_directory(data + "/v2"));
  // The child holds no descriptor of ours beyond its standard three.
  EXPECT_EQ(testing::stub_descriptors(child_pid()), 3);
  // It stays running while wanted.
  ASSERT_TRUE(supervisor.tick());
  EXPECT_TRUE(started_times(1));
  EXPECT_TRUE(running());
}

TEST_F(NodekeeperSupervisor, RestartsOnTheFifthTickAfterAnExitIsSeen) {
  testing::write_file(bin + "/exit-code", "3");
  Supervisor supervisor(config, state);
  ASSERT_TRUE(supervisor.tick());
  ASSERT_TRUE(wait_until([&] { return !running(); }, 30s));
  ASSERT_TRUE(supervisor.tick());  // sees the exit
  EXPECT_EQ(supervisor.restart_delay(), 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(supervisor.tick());
  EXPECT_FALSE(has_child());
  ASSERT_TRUE(supervisor.tick());
  EXPECT_TRUE(has_child());
  EXPECT_TRUE(started_times(2));
  // Each start appends to the same logs.
  ASSERT_TRUE(wait_until([&] { return read_text(data + "/v2.log") == "{\"height\":7}\n{\"height\":7}\n"; }, 30s));
}

TEST_F(NodekeeperSupervisor, RetriesAFailedStartOnThe31stTick) {
  std::filesystem::remove(bin + "/ledgerd");
  Supervisor supervisor(config, state);
  ASSERT_TRUE(supervisor.tick());
  {
    AgentLock lock(state);
    ASSERT_TRUE(lock->start_error);
    EXPECT_EQ(*lock->start_error, "cannot run " + bin + "/ledgerd: No such file or directory");
  }
  EXPECT_NE(status_json(config, state).find("Your node could not start"), std::string::npos);
  testing::write_stub_ledgerd(bin);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(supervisor.tick());
  EXPECT_FALSE(has_child());
  ASSERT_TRUE(supervisor.tick());
  EXPECT_TRUE(has_child());
  EXPECT_TRUE(started_times(1));
  AgentLock lock(state);
  EXPECT_FALSE(lock->start_error);
}

TEST_F(NodekeeperSupervisor, StopsWithinATickAndStartsAgain) {
  Supervisor supervisor(config, state);
  ASSERT_TRUE(supervisor.tick());
  pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(started_times(1));
  ASSERT_TRUE(write_desired(data, Desired::stop));
  ASSERT_TRUE(supervisor.tick());
  EXPECT_EQ(child_pid(), -1);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  ASSERT_TRUE(supervisor.tick());
  EXPECT_FALSE(has_child());
  ASSERT_TRUE(write_desired(data, Desired::run));
  ASSERT_TRUE(supervisor.tick());
  EXPECT_TRUE(running());
  EXPECT_TRUE(started_times(2));
}

TEST_F(NodekeeperSupervisor, DoesNothingWhileTheNodeFilesAreMissing) {
  Supervisor supervisor(config, state);
  ASSERT_TRUE(supervisor.tick());
  pid_t pid = child_pid();
  std::filesystem::remove(data + "/peers");
  ASSERT_TRUE(write_desired(data, Desired::stop));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(supervisor.tick());
  EXPECT_EQ(child_pid(), pid);
  EXPECT_TRUE(running());
  std::filesystem::remove_all(data);
  testing::TempDir other;
  config.data_dir = other.path();  // not joined: nothing is started
  ASSERT_TRUE(write_desired(other.path(), Desired::run));
  ASSERT_TRUE(supervisor.tick());
  EXPECT_EQ(child_pid(), pid);
}

TEST_F(NodekeeperSupervisor, LogsRotatePastTheirSizeAndAreReadAcross) {
  std::string lines;
  for (int h = 1; h <= 50; ++h) lines += "{\"height\":" + std::to_string(h) + "}\n";
  testing::write_stub_ledgerd(bin, lines);
  SupervisorSettings settings;
  settings.log_rotate_bytes = 200;
  Supervisor supervisor(config, state, settings);
  ASSERT_TRUE(supervisor.tick());
  ASSERT_TRUE(wait_until([&] { return logs_text(data, 1) == "{\"height\":50}\n[stderr] stub notice\n"; }, 30s));
  // The files hold whole lines and the current one is small; the view spans both.
  std::string previous = read_text(data + "/v2.log.1");
  std::string current = read_text(data + "/v2.log");
  EXPECT_FALSE(previous.empty());
  EXPECT_LE(current.size(), 400u);
  EXPECT_EQ(previous.back(), '\n');
  EXPECT_EQ(lines.substr(lines.size() - (previous + current).size()), previous + current);
  EXPECT_NE(status_json(config, state).find("\"height\":50,"), std::string::npos);
}

TEST(NodekeeperLogFile, RotatesOnlyAtLineEndsAndKeepsOnePreviousFile) {
  testing::TempDir dir;
  std::string path = dir.file("v0.log");
  auto log = LogFile::open(path, 10);
  ASSERT_TRUE(log);
  log->write("0123456789ab");  // past the limit, but inside a line
  log->write("cd\nnext");      // the line ends here; the rest starts a new file
  EXPECT_EQ(read_text(path + ".1"), "0123456789abcd\n");
  EXPECT_EQ(read_text(path), "next");
  log->write(std::string(20, 'x'));  // twice the limit without a line end: rotated anyway
  log->write("y\n");
  EXPECT_EQ(read_text(path + ".1"), "next" + std::string(20, 'x'));
  EXPECT_EQ(read_text(path), "y\n");
  EXPECT_EQ(log_tail(path, 4), "xxy\n");
}

}  // namespace
}  // namespace nodekeeper
