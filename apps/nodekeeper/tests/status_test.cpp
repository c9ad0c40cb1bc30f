// The status summary's states, earnings and escaping, and the logs view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "nodekeeper/status.hpp"
#include "nodekeeper/supervisor.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::write_file;

// Checks the summary that status_json builds from two sources: the files in the data folder (key
// name, genesis, desired state, logs, balance baseline) and the values held in AgentState. A test
// writes the files, sets the state inside a short AgentLock scope, and calls status() once that
// lock is gone. The age of the log decides between some states, so set_age moves a file's times
// into the past and no test has to wait. The last two tests cover the log text and the
// desired-state file on their own.
void set_age(const std::string& path, int seconds_ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct NodekeeperStatus : ::testing::Test {
  testing::TempDir dir;
  AgentConfig config;
  AgentState state;
  void SetUp() override {
    config.data_dir = dir.path();
    // With supervision on, a node without a running child reads as starting, which would hide the
    // other states.
    config.supervise = false;
  }
  std::string status() { return status_json(config, state); }
};

// The one place where the full reply is compared, including field order and the nulls. The later
// tests look for fragments.
TEST_F(NodekeeperStatus, EmptyFolderIsNotJoined) {
  EXPECT_EQ(status(),
            "{\"version\":\"0.1.0\",\"sync\":\"not-joined\",\"headline\":\"Not joined to a network yet\","
            "\"detail\":\"Run the join step: it makes your keys and a join request to send to the network's "
            "coordinator.\",\"desired\":\"run\",\"running\":false,\"voterId\":null,\"height\":null,"
            "\"networkHeight\":null,\"balance\":null,\"earned\":null,\"update\":null}");
}

TEST_F(NodekeeperStatus, StateTable) {
  // The rows fix which state wins. Stopped beats a log 500 seconds old, and stalled beats syncing:
  // at 46 seconds the 380 missing blocks are not mentioned. A height of 120 against 125 is 5
  // behind and counts as synced, against 126 it is 6 and syncing. Without any height the node is
  // starting, however old the log.
  struct Case {
    const char* name;
    bool genesis;
    const char* desired;  // nullptr: no file
    const char* log;      // nullptr: no log
    int log_age;          // seconds
    std::optional<std::uint64_t> network;
    bool supervise;
    const char* expected;  // "sync","headline","detail" part of the reply
  } cases[] = {
      {"key without genesis",
       false,
       nullptr,
       nullptr,
       0,
       {},
       false,
       "\"sync\":\"not-joined\",\"headline\":\"Waiting for the coordinator\",\"detail\":\"Your join request is "
       "made; the node starts when you add the peers and genesis files the coordinator sends.\""},
      {"stopped even when stale",
       true,
       "  stop \n",
       "{\"height\":120}\n",
       500,
       {},
       false,
       "\"sync\":\"stopped\",\"headline\":\"Your node is stopped\",\"detail\":\"Press Start node to run it again.\""},
      {"upper-case stop is run",
       true,
       "STOP",
       "{\"height\":120}\n",
       0,
       {},
       false,
       "\"sync\":\"synced\",\"headline\":\"Your node is in sync\",\"detail\":\"\""},
      {"supervised without a child",
       true,
       nullptr,
       "{\"height\":120}\n",
       0,
       {},
       true,
       "\"sync\":\"starting\",\"headline\":\"Starting your node\u2026\",\"detail\":\"\""},
      {"synced within five", true, nullptr, "{\"height\":119}\n{\"height\":120}\n", 0, 125, false,
       "\"sync\":\"synced\",\"headline\":\"Your node is in sync\",\"detail\":\"\""},
      {"syncing beyond five", true, nullptr, "{\"height\":120}\n", 0, 126, false,
       "\"sync\":\"syncing\",\"headline\":\"Catching up with the network\",\"detail\":\"6 blocks behind.\""},
      {"stalled after 46 seconds", true, nullptr, "{\"height\":120}\n", 46, 500, false,
       "\"sync\":\"stalled\",\"headline\":\"No new blocks\",\"detail\":\"The node has not written a block for 46 "
       "seconds. The network may be down or this machine may be offline.\""},
      {"45 seconds is not stalled",
       true,
       nullptr,
       "{\"height\":120}\n",
       45,
       {},
       false,
       "\"sync\":\"synced\",\"headline\":\"Your node is in sync\",\"detail\":\"\""},
      {"no height yet",
       true,
       nullptr,
       "ledger starting\n",
       400,
       {},
       false,
       "\"sync\":\"starting\",\"headline\":\"Starting your node\u2026\",\"detail\":\"Waiting for the first block.\""},
      {"no log",
       true,
       nullptr,
       nullptr,
       0,
       {},
       false,
       "\"sync\":\"starting\",\"headline\":\"Starting your node\u2026\",\"detail\":\"Waiting for the first block.\""},
  };
  for (const auto& c : cases) {
    // Wiped for each row, so that a file written for one case cannot decide the next.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    // An empty file is enough: the voter number 3 is taken from its name.
    write_file(dir.file("3.key"), "");
    if (c.genesis) write_file(dir.file("genesis.json"), "{}");
    if (c.desired) write_file(dir.file("agent.desired"), c.desired);
    if (c.log) {
      write_file(dir.file("v3.log"), c.log);
      // Must come after the write, which sets the time to now again.
      set_age(dir.file("v3.log"), c.log_age);
    }
    config.supervise = c.supervise;
    {
      AgentLock lock(state);
      // Assigned even when the row has no network height, which clears the value of the row
      // before.
      lock->network_height = c.network;
    }
    std::string reply = status();
    EXPECT_NE(reply.find(c.expected), std::string::npos) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("\"voterId\":3,"), std::string::npos) << c.name;
  }
}

TEST_F(NodekeeperStatus, HeightFromTheLastBlockLineOfTheTail) {
  write_file(dir.file("0.key"), "");
  write_file(dir.file("genesis.json"), "{}");
  // More than 4096 bytes: the first line is cut by the tail, the last block line counts.
  std::string log = "{\"height\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}\n";
  // These 39 lines come to about 1670 bytes, so a tail of 4096 begins inside the padding of the
  // first line. The reader has to cope with that cut line and still find 40.
  for (int h = 2; h <= 40; ++h) log += "{\"accepted\":0,\"app_hash\":\"00\",\"height\":" + std::to_string(h) + "}\n";
  write_file(dir.file("v0.log"), log);
  EXPECT_NE(status().find("\"height\":40,"), std::string::npos);
  // A rotated log: the new file is still empty, the height comes from the previous one.
  std::filesystem::rename(dir.file("v0.log"), dir.file("v0.log.1"));
  // The moment right after a rotation. Reading only the new file would make the height vanish
  // until the next block.
  write_file(dir.file("v0.log"), "");
  EXPECT_NE(status().find("\"height\":40,"), std::string::npos);
}

TEST_F(NodekeeperStatus, EarningsFromTheFirstBalanceSeen) {
  // The lock ends with the lambda, so it is not held when status() runs.
  auto set_balance = [&](u128 units) {
    AgentLock lock(state);
    lock->balance = units;
  };
  set_balance(2'500'000'000);
  EXPECT_NE(status().find("\"balance\":\"2.5\",\"earned\":\"0\","), std::string::npos);
  // Asking for the status has a side effect: with no baseline yet, the current balance is saved as
  // one. A unit is a billionth, so 2500000000 shows as 2.5.
  EXPECT_EQ(testing::read_text(dir.file("agent-baseline")), "2500000000");
  set_balance(3'000'000'000);
  // 3 less the saved 2.5 gives 0.5. The baseline stays where it was.
  EXPECT_NE(status().find("\"balance\":\"3\",\"earned\":\"0.5\","), std::string::npos);
  set_balance(1'000'000'000);
  // The balance is now below the baseline. The result is held at 0, as an unsigned subtraction
  // would wrap round to a huge number.
  EXPECT_NE(status().find("\"earned\":\"0\","), std::string::npos);
  // An unreadable baseline starts the count again; a "+" and white space are accepted.
  write_file(dir.file("agent-baseline"), " +500000000\n");
  // The balance is still 1 and the baseline now 0.5, so 0.5 is earned.
  EXPECT_NE(status().find("\"earned\":\"0.5\","), std::string::npos);
  write_file(dir.file("agent-baseline"), "garbage");
  EXPECT_NE(status().find("\"earned\":\"0\","), std::string::npos);
  // The unusable text has been replaced by the current balance, so counting goes on from here.
  EXPECT_EQ(testing::read_text(dir.file("agent-baseline")), "1000000000");
}

TEST_F(NodekeeperStatus, UpdateTextIsEscaped) {
  {
    AgentLock lock(state);
    // A quote or a raw line feed would break the JSON string if it were copied in as it is.
    lock->update = "a \"new\"\nversion";
  }
  EXPECT_NE(status().find("\"update\":\"a \\\"new\\\"\\nversion\"}"), std::string::npos);
}

TEST_F(NodekeeperStatus, FailedStartIsShown) {
  testing::make_joined_folder(dir.path(), 1);
  // Needed for this state: the folder is joined and supervised but has no child, and start_error
  // turns the plain "Starting" headline into the failure.
  config.supervise = true;
  {
    AgentLock lock(state);
    lock->start_error = "cannot run /bin/ledgerd: No such file or directory";
  }
  EXPECT_NE(status().find("\"sync\":\"starting\",\"headline\":\"Your node could not start\",\"detail\":\"cannot "
                          "start the node: cannot run /bin/ledgerd: No such file or directory. The agent tries "
                          "again in about 30 seconds.\""),
            std::string::npos)
      << status();
}

TEST(NodekeeperLogsText, LastLinesOfBothLogs) {
  testing::TempDir dir;
  // Without a key file there is no voter number, so no log name can be formed and a sentence is
  // returned. Once the key exists, missing logs give empty text.
  EXPECT_EQ(logs_text(dir.path(), 200), "No node set up yet.\n");
  write_file(dir.file("4.key"), "");
  EXPECT_EQ(logs_text(dir.path(), 200), "");
  write_file(dir.file("v4.log"), "one\r\ntwo\nthree\nfour\nfive\n");
  write_file(dir.file("v4.err"), "oops");
  // The limit applies to each log and not to the total: two lines of the output and one of the
  // error log make three. The error line gains the line feed it lacked.
  EXPECT_EQ(logs_text(dir.path(), 2), "four\nfive\n[stderr] oops\n");
  EXPECT_EQ(logs_text(dir.path(), 0), "");
  // Read across a rotation.
  std::filesystem::rename(dir.file("v4.log"), dir.file("v4.log.1"));
  write_file(dir.file("v4.log"), "six\n");
  // The new file holds only one line, so the other two come from the rotated one, oldest first.
  EXPECT_EQ(logs_text(dir.path(), 3), "four\nfive\nsix\n[stderr] oops\n");
}

TEST(NodekeeperDesired, ReadAndWrite) {
  testing::TempDir dir;
  // A missing file means run, so a fresh folder needs no setup.
  EXPECT_EQ(read_desired(dir.path()), Desired::run);
  // Only the exact lower-case word, with white space around it ignored, stops the node. Anything
  // else reads as run.
  struct Case {
    const char* text;
    Desired desired;
  } cases[] = {{"stop", Desired::stop}, {"\n stop \r\n", Desired::stop}, {"STOP", Desired::run},
               {"", Desired::run},      {"stop it", Desired::run},       {"st\xFFop", Desired::run}};
  for (const auto& c : cases) {
    write_file(dir.file("agent.desired"), c.text);
    EXPECT_EQ(read_desired(dir.path()), c.desired) << c.text;
  }
  ASSERT_TRUE(write_desired(dir.path(), Desired::stop));
  EXPECT_EQ(testing::read_text(dir.file("agent.desired")), "stop\n");
  // The folder is not created on demand; a write that cannot happen is reported to the caller.
  EXPECT_FALSE(write_desired(dir.file("missing"), Desired::run));
}

}  // namespace
}  // namespace nodekeeper
