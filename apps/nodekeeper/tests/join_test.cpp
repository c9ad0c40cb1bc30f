// The join flow: bounds, the byte-exact join request, keygen failures, genesis candidates, the
// seat and payout checks, the install with a failure at each step and its retry, and downloads
// over TLS from a local stub.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "nodekeeper/join.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::read_text;
using testing::write_file;

// Takes a node from an empty folder to a joined one. join_prepare makes the pending keys and the
// request, join_put_file or join_fetch places the coordinator's files in join-incoming, and
// join_start checks them and then installs the keys under the seat number. The order counts:
// join_start refuses while an earlier step is missing, and once joined the steps refuse to run
// again. A stub voterd hands out the two fixed keys below, so expected texts can be written in
// full. The rename that the install uses can be swapped through set_join_rename, which is shared
// by all tests.
const std::string kVoterKey = "AB" + std::string(62, 'c');  // upper case is kept as printed
// 64 characters like the voter key but with different text, so a mix-up of the two keys shows in
// the comparisons.
const std::string kPayoutKey = std::string(63, 'd') + "e";

std::string peers_with(const std::string& key, int seat) {
  std::string text = "# committee\n\n";
  for (int i = 0; i < 4; ++i)
    text += std::to_string(i) + " 10.0.0." + std::to_string(i) + ":7000 " +
            (i == seat ? key : std::string(64, static_cast<char>('0' + i))) + "\n";
  return text;
}

// The accounts list with a "}" inside a string makes the reader skip nested values properly and
// not just count braces. The text has no final line feed, which prepare_and_add relies on.
std::string genesis_paying(int seat, const std::string& payout) {
  return "{\"chain_id\":\"t\",\"app_state\":{\"voters\":{\"" + std::to_string(seat) + "\":{\"payout\":\"" + payout +
         "\",\"stake\":1}},\"accounts\":[1,2,{\"a\":\"}\"}]}}";
}

struct NodekeeperJoin : ::testing::Test {
  testing::TempDir root;
  AgentConfig config;
  // Built from root, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string data = root.file("data");

  void SetUp() override {
    config.data_dir = data;
    config.bin_dir = root.file("bin");
    testing::write_stub_voterd(config.bin_dir, kVoterKey, kPayoutKey);
    // Only the line "version 1.2.3" gives a release. The bare "version" line before it must be
    // passed over.
    write_file(root.file("BUILD-INFO"), "built by ci\nversion\nversion 1.2.3\n");
  }
  // Puts the real rename back even when a test stops early at a failed ASSERT. Otherwise later
  // tests would install through the failing one.
  void TearDown() override { set_join_rename(nullptr); }

  // Prepared, with both files added; the SHA-256 to type is that of the genesis with a final line
  // feed, which the upload lost.
  std::string prepare_and_add(int seat = 3) {
    // These are EXPECT and not ASSERT because an ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(join_prepare(config, "node1.example", "net"));
    std::string genesis = genesis_paying(seat, kPayoutKey);
    EXPECT_TRUE(join_put_file(data, "peers", peers_with(kVoterKey, seat)));
    EXPECT_TRUE(join_put_file(data, "genesis.json", genesis));
    return sha256_hex(genesis + "\n");
  }
};

TEST_F(NodekeeperJoin, PrepareBounds) {
  // All rows share one data folder, so the keys are made by the first accepted row and reused
  // later. The lengths sit right at the edges: 253 characters pass and 254 fail for the address,
  // 64 and 65 for the network.
  struct Case {
    std::string address, network;
    bool ok;
  } cases[] = {
      {"  node1.example  ", "", true},
      {std::string(253, 'a'), "net", true},
      {std::string(254, 'a'), "net", false},
      {"fe80::1", "net", true},
      {"[fe80::1]", "net", false},
      {"", "net", false},
      {"a b", "net", false},
      {"node", std::string(64, 'n'), true},
      {"node", std::string(65, 'n'), false},
      {"node", "my net", false},
      {"node", "a.b-c_d", true},
      {"node", "a/b", false},
  };
  for (const auto& c : cases) {
    auto r = join_prepare(config, c.address, c.network);
    EXPECT_EQ(r.has_value(), c.ok) << c.address << " / " << c.network;
    // Picks out the rows whose address is fine, so that the refusal must be about the network
    // name: the 65 characters, the space and the slash.
    if (!c.ok && !c.address.empty() && c.address.size() <= 253 && c.address != "a b" && c.address != "[fe80::1]")
      EXPECT_EQ(r.error(), "the network name may only use letters, digits, . - and _");
  }
  EXPECT_EQ(join_prepare(config, "a b", "").error(),
            "enter the name or IP address other voters reach this computer on");
  // The last accepted row is still on record, although "a/b" and "a b" were refused after it. A
  // refused call must not touch join.json.
  EXPECT_EQ(read_text(data + "/join.json"), "{\"address\":\"node\",\"network\":\"a.b-c_d\"}\n");
}

TEST_F(NodekeeperJoin, JoinRequestIsByteExact) {
  auto request = join_prepare(config, " node1.example:7000 ", "testnet-1");
  ASSERT_TRUE(request) << request.error();
  std::string expected =
      "{\n"
      "  \"request\": \"ZOLT testnet voter join request v1\",\n"
      "  \"network\": \"testnet-1\",\n"
      "  \"voterPublicKey\": \"" +
      kVoterKey +
      "\",\n"
      "  \"payoutAddress\": \"" +
      kPayoutKey +
      "\",\n"
      "  \"reachableAddress\": \"node1.example:7000\",\n"
      "  \"release\": \"1.2.3\",\n"
      "  \"unsigned\": true\n"
      "}";
  EXPECT_EQ(*request, expected);
  // The request is rebuilt from the saved files and must come out identical, so it can be shown
  // again later.
  EXPECT_EQ(join_request_text(config), expected);
  EXPECT_EQ(read_text(data + "/pending.pub"), kVoterKey + "\n");
  EXPECT_EQ(read_text(data + "/payout/pending.pub"), kPayoutKey + "\n");
  EXPECT_EQ(read_text(data + "/join.json"), "{\"address\":\"node1.example:7000\",\"network\":\"testnet-1\"}\n");

  // A second prepare makes no keys (the stub would refuse existing key files) and records the new
  // address; an empty network name reads as null; without BUILD-INFO the release is empty.
  std::filesystem::remove(root.file("BUILD-INFO"));
  auto again = join_prepare(config, "10.1.2.3", "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->find("  \"network\": null,\n"), std::string::npos);
  EXPECT_NE(again->find("\"voterPublicKey\": \"" + kVoterKey + "\""), std::string::npos);
  EXPECT_NE(again->find("\"reachableAddress\": \"10.1.2.3\""), std::string::npos);
  EXPECT_NE(again->find("\"release\": \"\""), std::string::npos);
}

TEST_F(NodekeeperJoin, KeygenFailuresAreAnsweredCleanly) {
  // One character short of 64. The program runs, but its key must not be accepted.
  testing::write_stub_voterd(config.bin_dir, std::string(63, 'a'), kPayoutKey);
  EXPECT_EQ(join_prepare(config, "node", "").error(), "making the keys failed");
  // The failed attempt must not leave enough behind to produce a join request.
  EXPECT_EQ(join_request_text(config), std::nullopt);

  testing::TempDir other;
  // A fresh folder for each case, so leftovers of the one before cannot cause the failure.
  config.data_dir = other.file("d");
  // The keys are valid this time, so the failure can only come from the stub's last argument.
  testing::write_stub_voterd(config.bin_dir, kVoterKey, kPayoutKey, 1);
  EXPECT_EQ(join_prepare(config, "node", "").error(), "making the keys failed");

  // A payout key left behind without the voter key: the real keygen refuses to overwrite it.
  testing::TempDir third;
  config.data_dir = third.file("d");
  std::filesystem::create_directories(third.file("d/payout"));
  write_file(third.file("d/payout/pending.key"), "x");
  testing::write_stub_voterd(config.bin_dir, kVoterKey, kPayoutKey);
  EXPECT_EQ(join_prepare(config, "node", "").error(), "making the keys failed");

  // A program that cannot be started is reported apart from one that ran and failed, with the
  // system's reason in the text.
  std::filesystem::remove(config.bin_dir + "/voterd");
  config.data_dir = other.file("e");
  EXPECT_EQ(join_prepare(config, "node", "").error(), "cannot run voterd: No such file or directory");
}

TEST(NodekeeperJoinChecks, Sha256AndGenesisCandidates) {
  // Digests from Python's hashlib.
  EXPECT_EQ(sha256_hex("{}\n"), "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356");
  // The same text without its line feed has an entirely different digest. That is why several
  // candidates are tried against the typed one.
  EXPECT_EQ(sha256_hex("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  auto lost_line_feed = genesis_candidates("{}");
  EXPECT_EQ(genesis_candidate_match(lost_line_feed, "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356"),
            "{}\n");
  // The trailing blank lines and white space are cut off, and the result is offered once with a
  // single line feed and once with none.
  auto blank_lines = genesis_candidates("{}\n\n \t\r\n");
  EXPECT_EQ(blank_lines[1], "{}\n");
  EXPECT_EQ(blank_lines[2], "{}");
  EXPECT_EQ(genesis_candidate_match(blank_lines, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"),
            "{}");
  // An empty digest must match nothing, so that leaving the field blank cannot pass the check.
  EXPECT_EQ(genesis_candidate_match(blank_lines, ""), std::nullopt);
  EXPECT_EQ(genesis_candidate_match(blank_lines, std::string(64, '0')), std::nullopt);
}

TEST(NodekeeperJoinChecks, PeersVoterId) {
  std::string key(64, 'k');
  // A line counts when its first field is a number that fits 32 bits and its third is exactly the
  // key, case included. 4294967296 is one too large, and a line of two fields has no third. Signs,
  // tabs, a carriage return and extra fields are tolerated, and a bad line does not stop the
  // search.
  struct Case {
    std::string peers;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"3 host:1 " + key + " extra\n", 3},
      {"# 1 host:1 " + key + "\n\n+7\thost:1   " + key + "\r\n", 7},
      {"3 host:1 " + std::string(64, 'K') + "\n", std::nullopt},
      {"x host:1 " + key + "\n5 h " + key + "\n", 5},
      {"4294967296 h " + key + "\n", std::nullopt},
      {"2 " + key + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peers_voter_id(c.peers, key), c.id) << c.peers;
}

TEST(NodekeeperJoinChecks, GenesisPaysPayout) {
  std::string p = "pk";
  // The reader is lenient about trailing commas and text after the object, but an object left open
  // is refused. Of two equal names the first one counts, "03" is not seat 3, and an unknown escape
  // such as "\k" reads as the bare letter. The 70 nested brackets must end in a plain false.
  struct Case {
    std::string genesis;
    bool pays;
  } cases[] = {
      {R"({"app_state":{"voters":{"3":{"payout":"pk"}}}})", true},
      {R"( {"app_state" : {"voters":{"3":{"payout":"pk",},},},} trailing)", true},
      {R"({"app_state":{"voters":{"3":{"payout":7}}}})", false},
      {R"({"app_state":{"voters":{"3":{}}}})", false},
      {R"({"app_state":{"voters":{"03":{"payout":"pk"}}}})", false},
      {R"({"app_state":{"voters":{"3":{"payout":"pk"},"3":{"payout":"other"}}}})", true},
      {R"({"app_state":{"voters":{"3":{"payout":"other"},"3":{"payout":"pk"}}}})", false},
      {R"({"app_state":{"voters":{"3":{"payout":"p\k"}}}})", true},
      {R"({"app_state":{"voters":{"3":{"payout":"pk"}}})", false},
      {R"({"app_state":{"list":[1,[2,{"x":"]"}],true],"voters":{"3":{"payout":"pk"}}}})", true},
      {R"(["app_state"])", false},
      {"", false},
      {std::string(70, '[') + std::string(70, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(genesis_pays_payout(c.genesis, 3, p), c.pays) << c.genesis;
  // \u with any four characters reads as "?"; a string that is not UTF-8 is an error.
  EXPECT_TRUE(genesis_pays_payout(R"({"app_state":{"voters":{"3":{"payout":"a?"}}}})", 3, "a?"));
  EXPECT_TRUE(genesis_pays_payout(R"({"app_state":{"voters":{"3":{"payout":"a\uZZZZ"}}}})", 3, "a?"));
  // The bytes are equal on both sides, yet the answer is false: text that is not UTF-8 is refused
  // before any comparison.
  EXPECT_FALSE(genesis_pays_payout("{\"app_state\":{\"voters\":{\"3\":{\"payout\":\"\xFF\"}}}}", 3, "\xFF"));
}

TEST_F(NodekeeperJoin, FullJoin) {
  std::string typed = prepare_and_add();
  // Upper case here, with spaces and a line feed around it below, stands for a digest pasted by
  // hand.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto joined = join_start(data, "  " + typed + "\n");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, "{\"ok\":true,\"voterId\":3}");
  // The installed genesis is the candidate that matched the digest, with its line feed restored,
  // and not the upload as it came.
  EXPECT_EQ(read_text(data + "/genesis.json"), genesis_paying(3, kPayoutKey) + "\n");
  EXPECT_EQ(read_text(data + "/peers"), peers_with(kVoterKey, 3));
  EXPECT_EQ(read_text(data + "/payout-lines"), "3 " + kPayoutKey + "\n");
  EXPECT_EQ(read_text(data + "/3.pub"), kVoterKey + "\n");
  EXPECT_EQ(read_text(data + "/payout/3.pub"), kPayoutKey + "\n");
  EXPECT_TRUE(std::filesystem::exists(data + "/3.key"));
  EXPECT_TRUE(std::filesystem::exists(data + "/payout/3.key"));
  // Nothing pending may remain, neither the old key names nor the incoming files.
  for (const char* gone : {"pending.key", "pending.pub", "payout/pending.key", "payout/pending.pub", "join-incoming"})
    EXPECT_FALSE(std::filesystem::exists(data + "/" + gone)) << gone;
  EXPECT_EQ(join_start(data, typed).error(), "this node has already joined a network");
  EXPECT_EQ(join_prepare(config, "node", "").error(), "this node has already joined a network");
  EXPECT_EQ(join_put_file(data, "peers", "x").error(), "this node has already joined a network");
  EXPECT_EQ(join_request_text(config), std::nullopt);
}

TEST_F(NodekeeperJoin, StartRefusals) {
  // "x" is no valid digest, yet the answers name the missing step. The checks for files come
  // before the one for the digest.
  EXPECT_EQ(join_start(data, "x").error(), "make the join request first");
  ASSERT_TRUE(join_prepare(config, "node", ""));
  EXPECT_EQ(join_start(data, "x").error(), "add the peers file first");
  ASSERT_TRUE(join_put_file(data, "peers", peers_with(kVoterKey, 2)));
  EXPECT_EQ(join_start(data, "x").error(), "add the genesis file first");
  ASSERT_TRUE(join_put_file(data, "genesis.json", "{}"));
  EXPECT_EQ(join_start(data, "").error(),
            "the genesis file's SHA-256 is 44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a, not the "
            "one you typed. Do not start: it may be another chain, or not the coordinator's file");
  // The digest is now right, so the next check speaks: "{}" pays no seat at all.
  EXPECT_EQ(join_start(data, sha256_hex("{}")).error(),
            "the genesis does not pay voter 2's seat to your payout account. Do not start");
  ASSERT_TRUE(join_put_file(data, "peers", peers_with(std::string(64, 'f'), 2)));
  // The same "{}" would fail the payout check as well, so this answer shows that the seat is
  // looked up in the peers file first.
  EXPECT_EQ(join_start(data, sha256_hex("{}")).error(),
            "the peers file does not list this node's voting key. Ask the coordinator; nothing was started");
  // After all these refusals no key may carry a seat number, or the node would count as joined.
  EXPECT_FALSE(voter_id_from_keys(data));
}

TEST_F(NodekeeperJoin, PutFileKeepsTheBodyAsReceived) {
  EXPECT_EQ(join_put_file(data, "peers", " \n \n").error(), "the peers text is empty");
  EXPECT_EQ(join_put_file(data, "genesis.json", "").error(), "the genesis.json text is empty");
  // The count covers the trailing spaces too: 10 bytes up to the line feed and 2 after it. White
  // space is ignored only when deciding whether the text is empty.
  EXPECT_EQ(*join_put_file(data, "peers", "0 a:1 k  \n  "), "{\"ok\":true,\"bytes\":12}");
  EXPECT_EQ(read_text(data + "/join-incoming/peers"), "0 a:1 k  \n  ");
}

// Fails the n-th rename of the install (1: payout key, 2: payout public key, 3: voter key).
int g_fail_at = 0;
// Counts calls across the whole install, so it has to be set back to 0 before each join_start that
// should fail.
int g_renames = 0;
// Matches the shape of std::rename and sets errno as a real failure would. The count is at least 1
// when compared, so g_fail_at = 0 lets every rename through.
int failing_rename(const char* from, const char* to) {
  if (++g_renames == g_fail_at) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

TEST_F(NodekeeperJoin, InstallFailureAtEachStepThenRetryFinishes) {
  // Steps: the payout key, the payout public key, the voter public key (a folder in the way of its
  // copy), the voter key.
  for (int step = 1; step <= 4; ++step) {
    // Each round starts from nothing, since the one before ended in a finished join.
    std::filesystem::remove_all(data);
    std::string typed = prepare_and_add();
    g_renames = 0;
    // Step 3 is a copy and not a rename, so step 4 is the third rename and step 3 makes no rename
    // fail.
    g_fail_at = step == 4 ? 3 : step == 3 ? 0 : step;
    set_join_rename(failing_rename);
    if (step == 3) {
      // The folder is given an entry of its own, so it is not empty and cannot simply be replaced
      // by a file.
      std::filesystem::create_directories(data + "/3.pub/in-the-way");
    }
    auto failed = join_start(data, typed);
    ASSERT_FALSE(failed) << step;
    EXPECT_TRUE(failed.error().starts_with("cannot finish joining: ")) << failed.error();
    // The voter key moves last. Until it has its number the folder does not count as joined, and
    // that is what keeps a retry possible.
    EXPECT_FALSE(voter_id_from_keys(data)) << step;
    set_join_rename(nullptr);
    if (step == 3) std::filesystem::remove_all(data + "/3.pub");

    // Uses the same digest and adds no file again, so a failed install must have kept the keys and
    // incoming files within reach.
    auto retried = join_start(data, typed);
    ASSERT_TRUE(retried) << step << ": " << retried.error();
    EXPECT_EQ(*retried, "{\"ok\":true,\"voterId\":3}");
    // Exactly one line, so a retry does not add the payout line a second time.
    EXPECT_EQ(read_text(data + "/payout-lines"), "3 " + kPayoutKey + "\n") << step;
    EXPECT_EQ(read_text(data + "/payout/3.pub"), kPayoutKey + "\n") << step;
    EXPECT_EQ(read_text(data + "/3.pub"), kVoterKey + "\n") << step;
    EXPECT_TRUE(std::filesystem::exists(data + "/payout/3.key")) << step;
    EXPECT_FALSE(std::filesystem::exists(data + "/pending.pub")) << step;
  }
}

TEST_F(NodekeeperJoin, FetchOnlyHttpsWithinTheLimits) {
  for (const char* url : {"http://127.0.0.1/peers", "HTTPS://example/peers", "https://a b", "https:/x", ""})
    EXPECT_EQ(join_fetch(data, "peers", url).error(), "use an https:// address") << url;
  // The 8 characters of the scheme and 1993 more make 2001, which is too long.
  EXPECT_EQ(join_fetch(data, "peers", "https://" + std::string(1993, 'a')).error(), "use an https:// address");
  // This one has an acceptable form, so it gets as far as the download and fails there with the
  // other message.
  EXPECT_EQ(join_fetch(data, "peers", "https://").error(), "could not download that address");

  testing::TempDir site;
  testing::make_loopback_certificate(site.path());
  std::filesystem::create_directories(site.file("files"));
  // 16 characters before the key, 64 for the key and a line feed make the 81 bytes expected below.
  write_file(site.file("files/peers"), "0 10.0.0.1:7000 " + std::string(64, 'a') + "\n");
  // One byte over 4 MiB, and the next file exactly 4 MiB. Both are requested without the
  // ".chunked" ending.
  write_file(site.file("files/big.chunked"), std::string(4194305, 'x'));
  write_file(site.file("files/fits.chunked"), std::string(4194304, 'x'));
  testing::StubServer server(site.file("files"), site.file("cert.pem"), site.file("key.pem"));
  ASSERT_NE(server.port(), 0);
  ::setenv("CURL_CA_BUNDLE", site.file("cert.pem").c_str(), 1);
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto fetched = join_fetch(data, "peers", base + "/peers");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, "{\"ok\":true,\"bytes\":81}");
  EXPECT_EQ(read_text(data + "/join-incoming/peers"), read_text(site.file("files/peers")));
  // The stub's reply to an unknown path must not be stored as if it were the genesis.
  EXPECT_EQ(join_fetch(data, "genesis.json", base + "/missing").error(), "could not download that address");
  // A chunked reply gets past curl's own size limit: the agent's cap refuses it.
  EXPECT_EQ(join_fetch(data, "genesis.json", base + "/big").error(), "could not download that address");
  EXPECT_TRUE(join_fetch(data, "genesis.json", base + "/fits"));
  // Brackets are not a curl range: "/p[1-1]" is not fetched as "/p1".
  write_file(site.file("files/p1"), "globbed\n");
  EXPECT_EQ(join_fetch(data, "genesis.json", base + "/p[1-1]").error(), "could not download that address");
  // The error alone would not prove much, so the stub's own list of requests shows that "/p1",
  // which does exist, was not asked for.
  EXPECT_EQ(server.requests().find("/p1\n"), std::string::npos) << server.requests();
  ::unsetenv("CURL_CA_BUNDLE");
  // Without the certificate trusted, the stub is refused.
  EXPECT_EQ(join_fetch(data, "peers", base + "/peers").error(), "could not download that address");
}

}  // namespace
}  // namespace nodekeeper
