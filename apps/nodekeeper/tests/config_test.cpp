// The command line, the base address rule and voter_id_from_keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "nodekeeper/config.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

Environment test_env() {
  Environment env;
  env.home = "/home/op";
  env.userprofile = "/users/op";
  env.executable = "/opt/zolt/bin/nodekeeper";
  return env;
}

std::expected<AgentConfig, std::string> parse(std::vector<std::string> args, Environment env = test_env()) {
  return parse_command_line(args, env);
}

TEST(NodekeeperCommandLine, Defaults) {
  auto c = parse({"serve"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data_dir, "/home/op/zolt-voters");
  EXPECT_EQ(c->bin_dir, "/opt/zolt/bin");
  EXPECT_EQ(c->signers, "/opt/zolt/bin/../allowed_signers");
  EXPECT_EQ(c->port, 7878);
  EXPECT_TRUE(c->supervise);
  EXPECT_TRUE(c->gateway.starts_with("https://"));
  EXPECT_TRUE(c->updates.ends_with("/download/latest"));
}

TEST(NodekeeperCommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, kUsage},
      {{"run"}, kUsage},
      {{"serve", "--dir"}, "--dir needs a value"},
      {{"serve", "--verbose"}, "unknown option --verbose"},
      {{"serve", "--port", "65536"}, "bad --port"},
      {{"serve", "--port", "-1"}, "bad --port"},
      {{"serve", "--port", ""}, "bad --port"},
      {{"serve", "--gateway", "http://example.com"}, "--gateway must be https://"},
      {{"serve", "--gateway", "ftp://127.0.0.1"}, "--gateway must be https://"},
      {{"serve", "--updates", "http://127.0.0.1.example"}, "--updates must be https://"},
      {{"serve", "--gateway", "http://127.0.0.1@evil.example"}, "--gateway must be https://"},
      {{"serve", "--gateway", "http://127.0.0.1:9000@evil.example/"}, "--gateway must be https://"},
      {{"serve", "--gateway", "http://127.0.0.1:99999"}, "--gateway must be https://"},
      // The gateway is checked before the updates address.
      {{"serve", "--updates", "http://x", "--gateway", "http://y"}, "--gateway must be https://"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(NodekeeperCommandLine, ValuesAndLastOccurrenceWins) {
  auto c = parse({"serve", "--dir", "--port", "--port", "+8080", "--port", "9090", "--gateway",
                  "http://127.0.0.1:9000/", "--updates", "https://dl.example/download/latest///", "--bin", "/other",
                  "--no-supervise", "--signers", "/s"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->data_dir, "--port");
  EXPECT_EQ(c->port, 9090);
  EXPECT_EQ(c->gateway, "http://127.0.0.1:9000");
  EXPECT_EQ(c->updates, "https://dl.example/download/latest");
  EXPECT_EQ(c->bin_dir, "/other");
  EXPECT_EQ(c->signers, "/s");
  EXPECT_FALSE(c->supervise);
  // --bin does not move the default signers file.
  auto b = parse({"serve", "--bin", "/other"});
  EXPECT_EQ(b->signers, "/opt/zolt/bin/../allowed_signers");
  EXPECT_EQ(parse({"serve", "--port", "+8080"})->port, 8080);
}

TEST(NodekeeperCommandLine, DataFolderFromTheEnvironment) {
  Environment env = test_env();
  env.zolt_voters = "/srv/voters";
  EXPECT_EQ(parse({"serve"}, env)->data_dir, "/srv/voters");
  EXPECT_EQ(parse({"serve", "--dir", "/d"}, env)->data_dir, "/d");
  env = test_env();
  env.home.reset();
  EXPECT_EQ(parse({"serve"}, env)->data_dir, "/users/op/zolt-voters");
  env.userprofile.reset();
  EXPECT_EQ(parse({"serve"}, env)->data_dir, "zolt-voters");
  env.executable.reset();
  EXPECT_EQ(parse({"serve"}, env)->bin_dir, "");
}

TEST(NodekeeperBaseAddress, PlainHttpOnlyToExactlyTheLoopbackHost) {
  for (const char* ok : {"https://gw.example", "https://", "http://127.0.0.1", "http://127.0.0.1:9000",
                         "http://127.0.0.1:9000/api", "http://127.0.0.1?x", "http://127.0.0.1/a@b"})
    EXPECT_TRUE(base_address_allowed(ok)) << ok;
  for (const char* bad : {"http://127.0.0.1.example", "http://127.0.0.1@evil.example", "http://127.0.0.10",
                          "http://127.0.0.1:", "http://127.0.0.1:80x", "http://127.0.0.1:123456",
                          "http://localhost:9000", "HTTPS://gw.example", "http://127.0.0.1:9000@evil"})
    EXPECT_FALSE(base_address_allowed(bad)) << bad;
}

TEST(NodekeeperVoterIdFromKeys, SmallestNumberedKey) {
  testing::TempDir dir;
  EXPECT_EQ(voter_id_from_keys(dir.path()), std::nullopt);
  for (const char* name : {"pending.key", ".key", "-1.key", "4294967296.key", "7.KEY", "x7.key"})
    testing::write_file(dir.file(name), "");
  EXPECT_EQ(voter_id_from_keys(dir.path()), std::nullopt);
  testing::write_file(dir.file("7.key"), "");
  testing::write_file(dir.file("3.key"), "");
  EXPECT_EQ(voter_id_from_keys(dir.path()), 3u);
  testing::write_file(dir.file("+2.key"), "");
  EXPECT_EQ(voter_id_from_keys(dir.path()), 2u);
  std::filesystem::create_directory(dir.file("1.key"));  // folders count too
  EXPECT_EQ(voter_id_from_keys(dir.path()), 1u);
  testing::write_file(dir.file("4294967295.key"), "");
  EXPECT_EQ(voter_id_from_keys(dir.path()), 1u);
  EXPECT_EQ(voter_id_from_keys(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace nodekeeper
