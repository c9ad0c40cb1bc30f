// The inspect and dump modes: their exact lines, their refusals, and what they leave alone.
#include "ledgerd/main/read_only_modes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/encoding.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/engine/block_reply.hpp"
#include "ledgerd/main/data_dir.hpp"
#include "ledgerd/main/run_mode.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "start_fixture.hpp"

namespace pb {
namespace {

using testing::bank_genesis;
using testing::first_line;
using testing::path_exists;
using testing::rep;
using testing::run_ledgerd;
using testing::TempDir;
using testing::write_test_file;

// A home loaded with the genesis (head at height 0) by the run mode's own steps, then released.
class ReadOnlyModes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(genesis_path_, bank_genesis());
    options_.home = home_;
    options_.genesis = genesis_path_;
    options_.owned_voter = 0;
    auto start = common_start(options_);
    ASSERT_TRUE(start) << start.error().text();
    start_ = std::move(*start);
    auto opened = open_ledger(options_, start_);
    ASSERT_TRUE(opened) << opened.error().text();
  }

  // Opening for writing sets the journal mode, which a dump's read transaction can hold off a
  // moment; the open is tried again then instead of going on with no connection.
  db::Connection writer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto conn = db::Connection::open(start_.database_path, db::OpenMode::ReadWrite);
      if (conn) return std::move(*conn);
      PB_CHECK(std::chrono::steady_clock::now() < deadline,
               "the writer's connection never opened: " + conn.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The head row as a committed block at `height` would leave it.
  void commit_head(uint64_t height, const Bytes& root, const Bytes& block, const Bytes& reply) {
    auto conn = writer();
    auto st = conn.prepare("UPDATE head SET height=?1,root=?2,block=?3,reply=?4 WHERE id=1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_int64(1, static_cast<int64_t>(height)));
    ASSERT_TRUE(st->bind_blob(2, root));
    ASSERT_TRUE(st->bind_blob(3, block));
    ASSERT_TRUE(st->bind_blob(4, reply));
    ASSERT_TRUE(st->run());
  }

  static Bytes filled(uint8_t b, size_t n = 32) { return Bytes(n, b); }
  static Bytes reply_with(const Bytes& app_hash) {
    BlockOutcome outcome;
    outcome.results = {TxResult{"", 0}, TxResult{"refused", 1}};
    outcome.app_hash = app_hash;
    return encode_block_reply(outcome);
  }

  std::string inspected() {
    auto r = inspect_snapshot(start_);
    return r ? *r : "Error: " + r.error().text();
  }
  std::string dumped() {
    auto r = dump_accounts(start_);
    return r ? *r : "Error: " + r.error().text();
  }

  TempDir dir_;
  std::string home_ = dir_.file("bank");
  std::string genesis_path_ = dir_.file("genesis.json");
  Options options_;
  LedgerStart start_;
};

TEST_F(ReadOnlyModes, InspectDescribesACommittedHead) {
  EXPECT_EQ(inspected(), "Error: invalid saved commit");  // the genesis state is no committed block
  commit_head(7, filled(0x11), filled(0x22), reply_with(filled(0x11)));
  EXPECT_EQ(inspected(), R"({"app_hash":")" + rep('1') + R"(","block":")" + rep('2') +
                             R"(","chain":"bank-test","genesis_root":")" + to_hex(start_.genesis.genesis_root) +
                             R"(","height":7,"network":")" + testing::kNetworkHex + R"("})");
}

TEST_F(ReadOnlyModes, InspectRefusesHeadsThatDoNotHoldTogether) {
  struct Case {
    const char* name;
    uint64_t height;
    Bytes root, block, reply;
  };
  const std::vector<Case> cases = {
      {"height 0", 0, filled(0x11), filled(0x22), reply_with(filled(0x11))},
      {"reply of another hash", 7, filled(0x11), filled(0x22), reply_with(filled(0x12))},
      {"block of 31 bytes", 7, filled(0x11), filled(0x22, 31), reply_with(filled(0x11))},
      {"root of 33 bytes", 7, filled(0x11, 33), filled(0x22), reply_with(filled(0x11, 33))},
      {"reply without a hash", 7, filled(0x11), filled(0x22), reply_with({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commit_head(c.height, c.root, c.block, c.reply);
    EXPECT_EQ(inspected(), "Error: invalid saved commit");
  }
  commit_head(7, filled(0x11), filled(0x22), Bytes{0x2a, 0x21});
  EXPECT_TRUE(inspected().starts_with("Error: failed to decode Protobuf message: ")) << inspected();
}

TEST_F(ReadOnlyModes, DumpPrintsEveryAccountTheTotalsAndTheHeight) {
  const std::string genesis_dump = R"({"accounts":[[")" + rep('1') + R"(","5000","0"],[")" + rep('2') +
                                   R"(","7","0"]],"burned":"0","height":0,"supply":"2000000005007"})";
  EXPECT_EQ(dumped(), genesis_dump);

  // Ids of any length in byte order, texts exactly as stored (escaped for JSON).
  {
    auto conn = writer();
    ASSERT_TRUE(
        conn.execute_batch("INSERT INTO accounts(public,balance,nonce) VALUES(x'00ff','1','2'),(x'12',' 03','a\"b\\c');"
                           "UPDATE head SET height=9,supply='12',burned='3' WHERE id=1"));
  }
  EXPECT_EQ(dumped(), R"({"accounts":[["00ff","1","2"],[")" + rep('1') + R"(","5000","0"],["12"," 03","a\"b\\c"],[")" +
                          rep('2') + R"(","7","0"]],"burned":"3","height":9,"supply":"12"})");
}

TEST_F(ReadOnlyModes, DumpRefusals) {
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("UPDATE accounts SET balance=x'35' WHERE balance='7'"));
  }
  EXPECT_EQ(first_line(dumped()),
            "Error: SELECT public,balance,nonce FROM accounts ORDER BY public: invalid column type BLOB at index 1 "
            "(balance), expected TEXT");
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("DELETE FROM accounts; UPDATE head SET supply='1x' WHERE id=1"));
  }
  EXPECT_EQ(dumped(), "Error: invalid digit found in string");
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("UPDATE head SET supply='03' WHERE id=1"));
  }
  EXPECT_EQ(dumped(), "Error: invalid total");
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("UPDATE head SET supply='3' WHERE id=1"));
  }
  EXPECT_EQ(dumped(), R"({"accounts":[],"burned":"0","height":0,"supply":"3"})");
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("DELETE FROM head"));
  }
  EXPECT_EQ(dumped(), "Error: no committed bank state");
  EXPECT_EQ(inspected(), "Error: no committed bank state");
}

TEST_F(ReadOnlyModes, AnotherGenesisIsRefusedByInspectButDumped) {
  commit_head(7, filled(0x11), filled(0x22), reply_with(filled(0x11)));
  write_test_file(genesis_path_, bank_genesis("other-bank"));
  auto other = common_start(options_);
  ASSERT_TRUE(other);
  start_ = std::move(*other);
  EXPECT_EQ(inspected(), "Error: bank belongs to a different genesis");
  EXPECT_TRUE(dumped().starts_with(R"({"accounts":[[")")) << dumped();
}

// An index entry that no longer matches its row: SQLite's integrity check names it, and the inspect
// mode refuses the file before it reads the head. The dump mode makes no such check.
TEST_F(ReadOnlyModes, InspectRefusesAFileThatFailsTheIntegrityCheck) {
  commit_head(7, filled(0x11), filled(0x22), reply_with(filled(0x11)));
  int64_t root_page = 0;
  {
    auto conn = writer();
    ASSERT_TRUE(conn.execute_batch("INSERT INTO storage_leases VALUES(x'01',2000,0,'{}')"));
    root_page = *conn.query_int64("SELECT rootpage FROM sqlite_master WHERE name='storage_due'");
    ASSERT_EQ(*conn.query_int64("PRAGMA page_size"), 4096);
    ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // The index page holds the key 2000 as the two bytes 07 d0; make it 2256.
  auto bytes = read_file(start_.database_path);
  ASSERT_TRUE(bytes);
  const size_t page = static_cast<size_t>(root_page - 1) * 4096;
  const std::string page_text(as_chars(ByteView(*bytes).subspan(page, 4096)));
  const size_t at = page_text.rfind(std::string("\x07\xd0", 2));
  ASSERT_NE(at, std::string::npos);
  (*bytes)[page + at] = 0x08;
  write_test_file(start_.database_path, std::string(as_chars(*bytes)));

  EXPECT_EQ(inspected(), "Error: damaged bank file");
  EXPECT_TRUE(dumped().starts_with(R"({"accounts":[[")")) << dumped();
}

TEST_F(ReadOnlyModes, AMissingDatabaseIsNotCreated) {
  start_.database_path = dir_.file("elsewhere/state.sqlite3");
  EXPECT_TRUE(inspected().starts_with("Error: opening ")) << inspected();
  EXPECT_TRUE(dumped().starts_with("Error: opening ")) << dumped();
  EXPECT_FALSE(path_exists(dir_.file("elsewhere")));
}

// The dump reads head, totals and accounts in one read transaction. A writer commits blocks that
// each move the height and every balance together; any dump that mixed two commits would show a
// height that disagrees with a balance or with the supply.
TEST_F(ReadOnlyModes, ADumpNeverMixesTwoCommits) {
  std::atomic<bool> stop = false;
  std::atomic<int> commits = 0;
  std::thread writer_thread([&] {
    auto conn = writer();
    for (int64_t h = 1; !stop; ++h) {
      auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
      if (!tx) continue;  // a reader's checkpoint may hold the file a moment
      auto st = conn.prepare("UPDATE head SET height=?1,supply=?2 WHERE id=1");
      (void)st->bind_int64(1, h);
      (void)st->bind_text(2, std::to_string(2 * h));
      (void)st->run();
      auto acc = conn.prepare("UPDATE accounts SET balance=?1");
      (void)acc->bind_text(1, std::to_string(h));
      (void)acc->run();
      if (tx->commit()) ++commits;
    }
  });
  int checked = 0;
  // Bounded in time as well, so a machine busy with other work slows the test down instead of
  // holding it past its limit; a few dozen mixed-in commits already show a mixed read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while ((checked < 300 || commits < 50) && std::chrono::steady_clock::now() < deadline) {
    auto line = dump_accounts(start_);
    ASSERT_TRUE(line) << line.error().text();
    const size_t at = line->find("\"height\":") + 9;
    const std::string h = line->substr(at, line->find(',', at) - at);
    if (h == "0") continue;
    const std::string balance = "\",\"" + h + "\",\"0\"]";
    EXPECT_NE(line->find("\"supply\":\"" + std::to_string(2 * std::stoll(h)) + "\""), std::string::npos) << *line;
    // Both accounts carry this height's balance.
    size_t count = 0;
    for (size_t p = line->find(balance); p != std::string::npos; p = line->find(balance, p + 1)) ++count;
    EXPECT_EQ(count, 2u) << *line;
    ++checked;
  }
  stop = true;
  writer_thread.join();
  EXPECT_GE(checked, 20);
  EXPECT_GE(commits, 5);
}

TEST(LedgerdReadOnlyModes, TheProgramPrintsOneLineAndBothFlagsMeanInspect) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string home = dir.file("bank");
  (void)run_ledgerd(testing::run_args(home, genesis));  // loads the genesis, then stops without an engine

  auto dump = run_ledgerd({"--home", home, "--genesis", genesis, "--dump-accounts"});
  EXPECT_EQ(dump.exit_status, 0);
  EXPECT_EQ(dump.err, "");
  EXPECT_EQ(dump.out, R"({"accounts":[[")" + rep('1') + R"(","5000","0"],[")" + rep('2') +
                          R"(","7","0"]],"burned":"0","height":0,"supply":"2000000005007"})"
                          "\n");

  auto both = run_ledgerd({"--home", home, "--genesis", genesis, "--dump-accounts", "--inspect-snapshot"});
  EXPECT_EQ(both.exit_status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "Error: invalid saved commit\n");

  // Neither mode takes the writer lock or needs the directory to be private.
  auto lock = lock_bank_directory(home);
  ASSERT_TRUE(lock);
  EXPECT_EQ(run_ledgerd({"--home", home, "--genesis", genesis, "--dump-accounts"}).exit_status, 0);
}

}  // namespace
}  // namespace pb
