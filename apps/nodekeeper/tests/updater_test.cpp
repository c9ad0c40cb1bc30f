// The updater: network height and payout balance from a local gateway stub, and the release check
// against a local release stub with a key made by ssh-keygen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "nodekeeper/updater.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::read_text;
using testing::write_file;

// Made 64 characters long, 6 and 58. Its capital letters must reach the request path unchanged, as
// the gateway test looks for this exact text.
const std::string kPayout = "ABCDEF" + std::string(58, '0');

TEST(NodekeeperUpdater, BuildInfoAndReleaseListParsing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  std::string bin = dir.file("bin");
  // BUILD-INFO is looked for beside the bin folder, not in it, and has not been written yet.
  EXPECT_EQ(build_info_version(bin), std::nullopt);
  // The word must start the line and be followed by a space, and the first such line wins. A line
  // with only blanks after the word gives an empty version, which differs from finding none.
  struct Case {
    std::string text;
    std::optional<std::string> version;
  } cases[] = {
      {"version\r\nversion 2.0\r\n", "2.0"}, {"name zolt\nversion    \n", ""},  {"versions 1\n", std::nullopt},
      {"version 1.0\nversion 2.0\n", "1.0"}, {"\xFFversion 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir.file("BUILD-INFO"), c.text);
    EXPECT_EQ(build_info_version(bin), c.version) << c.text;
  }
  // The Windows package and the line without a file name are passed over, and the stars before a
  // name are dropped. The first Linux package wins, so the later 4 is ignored.
  EXPECT_EQ(
      listed_package_version("h1  zolt-node-9-windows-x86_64.tar.gz\nonly\nh2 **zolt-node-1.2.3-linux-x86_64.tar.gz\n"
                             "h3 zolt-node-4-linux-x86_64.tar.gz\n"),
      "1.2.3");
  EXPECT_EQ(listed_package_version("h zolt-node--linux-x86_64.tar.gz"), "");
  EXPECT_EQ(listed_package_version("h zolt-node-1-linux-x86_64.zip\n"), std::nullopt);
}

// The server is held by pointer because it can start only once SetUp has made the folder it
// serves. Tests publish answers by writing files below site, with the request path as the file
// path.
struct NodekeeperGateway : ::testing::Test {
  testing::TempDir root;
  AgentConfig config;
  AgentState state;
  std::unique_ptr<testing::StubServer> server;

  void SetUp() override {
    std::filesystem::create_directories(root.file("site/api/v1/accounts"));
    server = std::make_unique<testing::StubServer>(root.file("site"));
    ASSERT_NE(server->port(), 0);
    config.data_dir = root.file("data");
    config.bin_dir = root.file("bin");
    config.signers = root.file("no-signers");
    config.gateway = "http://127.0.0.1:" + std::to_string(server->port());
    std::filesystem::create_directories(config.data_dir);
  }
  std::optional<std::uint64_t> height() {
    AgentLock lock(state);
    return lock->network_height;
  }
  std::optional<u128> balance() {
    AgentLock lock(state);
    return lock->balance;
  }
};

TEST_F(NodekeeperGateway, HeightAndBalanceKeepTheLastGoodValue) {
  // The last height in the text counts, so the nested 9 is taken and not the 5.
  write_file(root.file("site/api/v1/status"), "{\"height\":5,\"sync\":{\"height\": 9}}");
  updater_tick(config, state, 1);
  EXPECT_EQ(height(), 9u);
  EXPECT_EQ(balance(), std::nullopt);  // not joined

  // The key file's name is what makes this folder belong to voter 4; here its contents can be
  // empty. Of the payout lines, the one for voter 2 is skipped and the first for voter 4 is used.
  write_file(config.data_dir + "/4.key", "");
  write_file(config.data_dir + "/payout-lines",
             "2 " + std::string(64, 'e') + "\n4 " + kPayout + "\n4 " + std::string(64, 'f') + "\n");
  write_file(root.file("site/api/v1/accounts/" + kPayout), "{\"balance\":\"+2500000000\"}");
  // A height that is no number leaves the earlier 9 in place, and the balance is still updated in
  // the same tick.
  write_file(root.file("site/api/v1/status"), "{\"height\":\"x\"}");
  updater_tick(config, state, 1);
  EXPECT_EQ(height(), 9u);
  EXPECT_EQ(balance(), 2500000000u);
  EXPECT_NE(server->requests().find("/api/v1/accounts/" + kPayout + "\n"), std::string::npos);

  // A minus sign, no digits, a space after the colon, and 2 to the power of 128, which is one too
  // large. Each must leave the earlier balance alone.
  for (const char* bad : {"{\"balance\":\"-5\"}", "{\"balance\":\"\"}", "{\"balance\": \"7\"}",
                          "{\"balance\":\"340282366920938463463374607431768211456\"}"}) {
    write_file(root.file("site/api/v1/accounts/" + kPayout), bad);
    updater_tick(config, state, 1);
    EXPECT_EQ(balance(), 2500000000u) << bad;
  }
  // The first line of the voter decides, even when its key is bad.
  write_file(config.data_dir + "/payout-lines", "4 xyz\n4 " + kPayout + "\n");
  // The second line's account now has a valid balance of 1, so falling back to that line would
  // show up as a changed value.
  write_file(root.file("site/api/v1/accounts/" + kPayout), "{\"balance\":\"1\"}");
  updater_tick(config, state, 1);
  EXPECT_EQ(balance(), 2500000000u);
}

struct NodekeeperRelease : NodekeeperGateway {
  std::string key = root.file("release-key");

  void SetUp() override {
    // Has to come first: it starts the server whose port goes into the update address below.
    NodekeeperGateway::SetUp();
    config.updates = "http://127.0.0.1:" + std::to_string(server->port()) + "/download/latest/latest";
    std::filesystem::create_directories(root.file("site/download/latest/latest"));
    std::filesystem::create_directories(config.bin_dir);
    write_file(root.file("BUILD-INFO"), "version 1.2.3\n");
    std::string make = "ssh-keygen -q -t ed25519 -N '' -C release -f '" + key + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // A signers line is the signer's name followed by the public key, so the .pub file can be
    // appended as it is.
    write_file(root.file("allowed_signers"), "zolt-release " + read_text(key + ".pub"));
    config.signers = root.file("allowed_signers");
  }
  // Publishes a release list signed in the given namespace.
  void publish(const std::string& list, const std::string& name_space = "zolt-release") {
    std::string sums = root.file("site/download/latest/latest/SHA256SUMS");
    write_file(sums, list);
    // ssh-keygen asks before it overwrites a signature, which would hold up a test that publishes
    // twice.
    std::filesystem::remove(sums + ".sig");
    std::string sign = "ssh-keygen -q -Y sign -f '" + key + "' -n " + name_space + " '" + sums + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
  }
  std::optional<std::string> update() {
    AgentLock lock(state);
    return lock->update;
  }
  int update_folders() {
    int count = 0;
    // The process id in the prefix keeps folders of other test processes, running at the same
    // time, out of the count.
    std::string prefix = "zolt-agent-update-" + std::to_string(::getpid()) + "-";
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix)) ++count;
    return count;
  }
};

TEST_F(NodekeeperRelease, SignedNewVersionGivesTheNotice) {
  publish("aa  zolt-node-2.0-windows-x86_64.tar.gz\nbb *zolt-node-1.3.0-linux-x86_64.tar.gz\n");
  // Tick 0 is a multiple of 1440, so this one runs the release check. The Windows package is
  // listed first with a higher version, yet the notice must name 1.3.0.
  updater_tick(config, state, 0);
  EXPECT_EQ(update(), "A new version is available (1.3.0; you have 1.2.3). Download it at http://127.0.0.1:" +
                          std::to_string(server->port()) + "/download");
  EXPECT_EQ(update_folders(), 0);
  // Only every 1440th tick checks; a later check that fails clears the notice.
  std::filesystem::remove(root.file("site/download/latest/latest/SHA256SUMS.sig"));
  // The signature is already gone, but tick 1 makes no check and the notice stays until tick 1440.
  updater_tick(config, state, 1);
  EXPECT_TRUE(update());
  updater_tick(config, state, 1440);
  EXPECT_EQ(update(), std::nullopt);
}

TEST_F(NodekeeperRelease, NoNoticeWithoutAGoodSignatureOrANewVersion) {
  std::string list = "bb zolt-node-1.3.0-linux-x86_64.tar.gz\n";
  publish(list);
  // One byte changed after signing.
  write_file(root.file("site/download/latest/latest/SHA256SUMS"), "bb zolt-node-1.3.1-linux-x86_64.tar.gz\n");
  // The list was replaced without publish, so the .sig file still belongs to the text that names
  // 1.3.0.
  EXPECT_EQ(release_check(config), std::nullopt);
  // Signed in another namespace.
  publish(list, "other-namespace");
  EXPECT_EQ(release_check(config), std::nullopt);
  // Signed by a key the signers file does not list.
  publish(list);
  write_file(root.file("allowed_signers"),
             "zolt-release ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBbmFNf1H6fmT3lkTgIMTLtGbxIlS1tTx2t5yyD0KK3z\n");
  EXPECT_EQ(release_check(config), std::nullopt);
  // Putting the right key back makes the same published list give a notice, which shows that the
  // refusal just before came from the signers file and not from the list.
  write_file(root.file("allowed_signers"), "zolt-release " + read_text(key + ".pub"));
  EXPECT_TRUE(release_check(config));
  // The installed version listed: no notice.
  publish("bb zolt-node-1.2.3-linux-x86_64.tar.gz\n");
  EXPECT_EQ(release_check(config), std::nullopt);
  // Refused checks must remove their temporary folder just as a successful one does.
  EXPECT_EQ(update_folders(), 0);
}

TEST_F(NodekeeperRelease, NoSignersFileMeansNoDownload) {
  // A valid newer release is on offer, so the empty request log at the end shows that the signers
  // file is checked before anything is fetched.
  publish("bb zolt-node-1.3.0-linux-x86_64.tar.gz\n");
  config.signers = root.file("missing");
  EXPECT_EQ(release_check(config), std::nullopt);
  config.signers = root.path();  // a folder is not a signers file
  EXPECT_EQ(release_check(config), std::nullopt);
  EXPECT_EQ(server->requests(), "");
}

}  // namespace
}  // namespace nodekeeper
