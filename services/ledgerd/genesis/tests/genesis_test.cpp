#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "ledgerd/genesis/genesis.hpp"

namespace pb {
namespace {

std::string rep(char c, size_t n = 64) { return std::string(n, c); }

const std::string kNetwork = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

// Every member present, records in both forms, maps out of order, escapes in a text, an upper-case
// IPv4-mapped address and an IPv6 address with zero groups.
const std::string kFullFile = R"({
  "extra": [1, {"x": null}],
  "app_state": {
    "voters": {"2": {"stake": "1000000000000", "payout": ")" +
                              rep('2') + R"("},
               "10": [")" + rep('1') +
                              R"(", "1000000000000"]},
    "network": ")" + kNetwork +
                              R"(",
    "peers": {")" + rep('a', 40) +
                              R"(": "2001:db8:0:0:1:0:0:1",
              "00112233445566778899AABBCCDDEEFF00112233": "::FFFF:0102:0304"},
    "accounts": {")" + rep('3') +
                              R"(": "5000", ")" + rep('1') + R"(": "0"},
    "bonds": {")" + rep('5') + R"(": "2000000000000", ")" +
                              rep('4') + R"(": "1000000000000"},
    "payment_profile": {"short-blocks": null},
    "fees": ["500", "50"],
    "state_commitment": true,
    "stake": {"period": 100, "seats": 4, "approvers": [")" +
                              rep('6') + R"(", ")" + rep('6') + R"("],
              "candidates": {"2": {"operator": ")" +
                              rep('7') + R"(", "voting_key": ")" + rep('8') +
                              R"(",
                                   "address": "tab\there \"q\" )"
                              "\xc3\xa9"
                              R"(/\u0001"}}}
  },
  "chain_id": "bank-test"
})";

// The canonical text of kFullFile, written out by hand.
const std::string kFullCanonical =
    R"({"network":")" + kNetwork + R"(","peers":{"00112233445566778899AABBCCDDEEFF00112233":"::ffff:1.2.3.4",")" +
    rep('a', 40) + R"(":"2001:db8::1:0:0:1"},"accounts":{")" + rep('1') + R"(":"0",")" + rep('3') +
    R"(":"5000"},"bonds":{")" + rep('4') + R"(":"1000000000000",")" + rep('5') +
    R"(":"2000000000000"},"payment_profile":"short-blocks","fees":{"per_signature":"500","leader_percent":"50"},)"
    R"("state_commitment":true,"voters":{"10":{"payout":")" +
    rep('1') + R"(","stake":"1000000000000"},"2":{"payout":")" + rep('2') +
    R"(","stake":"1000000000000"}},"stake":{"period":100,"seats":4,"approvers":[")" + rep('6') + R"(",")" + rep('6') +
    R"("],"candidates":{"2":{"operator":")" + rep('7') + R"(","voting_key":")" + rep('8') +
    R"(","address":"tab\there \"q\" )"
    "\xc3\xa9"
    R"(/\u0001"}}}})";

std::string minimal_app_state(const std::string& extra = "") {
  return R"({"network":")" + kNetwork + R"(","peers":{")" + rep('a', 40) + R"(":"10.0.0.1"},"accounts":{},"bonds":{")" +
         rep('4') + R"(":"1000000000000"})" + extra + "}";
}

std::string file_with(const std::string& app_state, const std::string& chain = "c") {
  return R"({"chain_id":")" + chain + R"(","app_state":)" + app_state + "}";
}

TEST(Genesis, CanonicalTextAndRootMatchIndependentComputation) {
  auto file = read_genesis_file(kFullFile);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->chain_id, "bank-test");
  EXPECT_EQ(genesis_json(file->app_state), kFullCanonical);
  // b3sum --derive-key "ZOLT private bank genesis v1" over the 8-byte big-endian length of
  // "bank-test", the chain id and kFullCanonical (bytes assembled with Python's struct module).
  EXPECT_EQ(to_hex(genesis_root(file->chain_id, file->app_state)),
            "e978fb1731eb54c2689fa109b5cd84d0dbf52858c986dfa462dc8223ad76f586");
  // The canonical text reads back to the same genesis.
  auto again = read_genesis(kFullCanonical);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, file->app_state);

  // A chain id counts by its bytes: "b\xc3\xa4nk" is 5 bytes long. The same tool over
  // 0000000000000005 ‖ "bänk" ‖ minimal_app_state().
  auto minimal = read_genesis_file(file_with(minimal_app_state(), "b\xc3\xa4nk"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(genesis_json(minimal->app_state), minimal_app_state());
  EXPECT_EQ(to_hex(genesis_root(minimal->chain_id, minimal->app_state)),
            "7566d35c0e8ef08201d226b35c0432d6bad8c4ab601e17f58d1542ac9c9eaf5c");
}

TEST(Genesis, RootIgnoresSpellingThatCarriesNoValue) {
  const std::string base = file_with(minimal_app_state());
  auto reference = read_genesis_file(base);
  ASSERT_TRUE(reference);
  const Hash32 root = genesis_root(reference->chain_id, reference->app_state);
  const std::string same[] = {
      file_with(minimal_app_state(R"(,"payment_profile":null,"fees":null,"stake":null)")),
      file_with(minimal_app_state(R"(,"state_commitment":false,"voters":{})")),
      // Members in another order, whitespace everywhere.
      " {\n\t\"app_state\" : {\"bonds\" : {\"" + rep('4') +
          "\" : \"1000000000000\"} , \"accounts\":{ },\r\n"
          "\"peers\":{\"" +
          rep('a', 40) + "\":\"10.0.0.1\"},\"network\":\"" + kNetwork + "\"},\"chain_id\":\"c\"}\n ",
      // A repeated map key: the later value counts.
      file_with(R"({"network":")" + kNetwork + R"(","peers":{")" + rep('a', 40) + R"(":"10.9.9.9",")" + rep('a', 40) +
                R"(":"10.0.0.1"},"accounts":{},"bonds":{")" + rep('4') + R"(":"1",")" + rep('4') +
                R"(":"1000000000000"}})"),
      // Records as arrays, the optional members left off or null.
      R"(["c",[")" + kNetwork + R"(",{")" + rep('a', 40) + R"(":"10.0.0.1"},{},{")" + rep('4') +
          R"(":"1000000000000"}]])",
      R"(["c",[")" + kNetwork + R"(",{")" + rep('a', 40) + R"(":"10.0.0.1"},{},{")" + rep('4') +
          R"(":"1000000000000"},null,null,false,{},null]])",
      // An unknown top-level member is skipped whatever its value.
      file_with(minimal_app_state()).substr(0, 1) + R"("zz":{"deep":[[[{"a":1}]]]},)" + base.substr(1),
  };
  for (const std::string& text : same) {
    auto f = read_genesis_file(text);
    ASSERT_TRUE(f) << text << "\n" << f.error().text();
    EXPECT_EQ(genesis_json(f->app_state), minimal_app_state()) << text;
    EXPECT_EQ(genesis_root(f->chain_id, f->app_state), root) << text;
  }
  // The extra member changes the file's bytes and so the voter chain id (the file's SHA-256).
  EXPECT_NE(sha256(same[6]), sha256(base));

  // A value that does count changes the root.
  auto committed = read_genesis_file(file_with(minimal_app_state(R"(,"state_commitment":true)")));
  ASSERT_TRUE(committed);
  EXPECT_NE(genesis_root(committed->chain_id, committed->app_state), root);
  auto other_chain = read_genesis_file(file_with(minimal_app_state(), "d"));
  EXPECT_NE(genesis_root(other_chain->chain_id, other_chain->app_state), root);
}

TEST(Genesis, MapsAreInByteOrderAndAddressesCanonical) {
  const std::string app = R"({"network":")" + kNetwork +
                          R"(","peers":{"b":"::1.2.3.4","B":"::2:3","a":"01.2.3.4"},)"
                          R"("accounts":{},"bonds":{}})";
  auto bad = read_genesis(app);
  ASSERT_FALSE(bad);  // a leading zero is not dotted decimal
  EXPECT_EQ(bad.error().text(), "invalid IP address syntax at line 1 column 120");

  const std::string ok = R"({"network":")" + kNetwork +
                         R"(","peers":{"b":"::1.2.3.4","B":"::2:3","a":"1.2.3.4",)"
                         R"("10":"2001:0DB8:0:0:1:0:0:1","9":"::FFFF:0102:0304"},"accounts":{},"bonds":{}})";
  auto g = read_genesis(ok);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(genesis_json(*g), R"({"network":")" + kNetwork +
                                  R"(","peers":{"10":"2001:db8::1:0:0:1","9":"::ffff:1.2.3.4","B":"::2:3",)"
                                  R"("a":"1.2.3.4","b":"::102:304"},"accounts":{},"bonds":{}})");
}

TEST(Genesis, ReadingRefusals) {
  const std::string net = R"("network":")" + kNetwork + R"(",)";
  const std::string core = net + R"("peers":{},"accounts":{},"bonds":{})";
  struct Case {
    std::string app_state;
    const char* error;
  } cases[] = {
      {"{" + core + R"(,"peers":{}})", "duplicate field `peers` at line 1 column 115"},
      {"{" + core + R"(,"colour":1})",
       "unknown field `colour`, expected one of `network`, `peers`, `accounts`, "
       "`bonds`, `payment_profile`, `fees`, `state_commitment`, `voters`, `stake` at "
       "line 1 column 115"},
      {"{" + core + R"(,"fees":{"per_signature":"1","leader_percent":"2","x":"3"}})",
       "unknown field `x`, expected `per_signature` or `leader_percent` at line 1 column 164"},
      {"{" + core + R"(,"fees":{"per_signature":"1","per_signature":"2"}})",
       "duplicate field `per_signature` at line 1 column 143"},
      {"{" + net + R"("peers":{},"bonds":{}})", "missing field `accounts` at line 1 column 100"},
      {"{" + core + R"(,"fees":{"per_signature":"1"}})", "missing field `leader_percent` at line 1 column 142"},
      {"{" + core + R"(,"state_commitment":null})", "invalid type: null, expected a boolean at line 1 column 134"},
      {"{" + core + R"(,"voters":null})", "invalid type: null, expected a map at line 1 column 124"},
      {"{" + core + R"(,"voters":{"1":{"payout":"p","stake":7}}})",
       "invalid type: integer `7`, expected a string at line 1 column 151"},
      {"{" + core + R"(,"voters":{"1":["p"]}})",
       "invalid length 1, expected struct GenesisVoter with 2 elements at line 1 column 133"},
      {"{" + core + R"(,"voters":{"1":["p","s","x"]}})", "trailing characters at line 1 column 138"},
      {"{" + core + R"(,"payment_profile":"long-blocks"})",
       "unknown variant `long-blocks`, expected `short-blocks` at line 1 column 133"},
      {"{" + core + R"(,"payment_profile":{"short-blocks":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 149"},
      {"{" + core + R"(,"fees":"500"})",
       "invalid type: string \"500\", expected struct GenesisFees at line 1 column 122"},
      {"{" + core + R"(,"stake":{"period":1,"seats":70000,"approvers":[],"candidates":{}}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 143"},
      {"{" + core + R"(,"stake":{"period":-1,"seats":4,"approvers":[],"candidates":{}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 133"},
      {"{" + core + R"(,"stake":{"period":1.5,"seats":4,"approvers":[],"candidates":{}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 133"},
      {"{" + core + R"(,"stake":{"period":1,"seats":4,"approvers":"a","candidates":{}}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 157"},
      {"{" + core +
           R"(,"stake":{"period":1,"seats":4,"approvers":[],"candidates":{"1":{"operator":"o","voting_key":"k"}}}})",
       "missing field `address` at line 1 column 210"},
      {R"([")" + kNetwork + R"(",{},{}])",
       "invalid length 3, expected struct Genesis with 9 elements at line 1 column 74"},
      {R"([")" + kNetwork + R"(",{},{},{},null,null,false,{},null,1])", "trailing characters at line 1 column 102"},
      {"7", "invalid type: integer `7`, expected struct Genesis at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto g = read_genesis(c.app_state);
    ASSERT_FALSE(g) << c.app_state;
    EXPECT_EQ(g.error().text(), c.error) << c.app_state;
  }
}

TEST(Genesis, FileLevelRefusals) {
  const std::string app = minimal_app_state();
  struct Case {
    std::string file;
    const char* error;
  } cases[] = {
      {R"({"chain_id":"a","chain_id":"b","app_state":)" + app + "}", "duplicate field `chain_id` at line 1 column 17"},
      {R"({"chain_id":"a"})", "missing field `app_state` at line 1 column 16"},
      {R"({"app_state":)" + app + "}", "missing field `chain_id` at line 1 column 263"},
      {R"({"chain_id":5,"app_state":{}})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(["a"])", "invalid length 1, expected struct GenesisFile with 2 elements at line 1 column 5"},
      {R"(["a",)" + app + ",3]", "trailing characters at line 1 column 256"},
      {file_with(app) + " x", "trailing characters at line 1 column 280"},
      {"\"c\"", "invalid type: string \"c\", expected struct GenesisFile at line 1 column 1"},
      {R"({"chain_id":"a","z":)" + std::string(128, '[') + std::string(128, ']') + R"(,"app_state":)" + app + "}",
       "recursion limit exceeded at line 1 column 148"},
  };
  for (const auto& c : cases) {
    auto f = read_genesis_file(c.file);
    ASSERT_FALSE(f) << c.file;
    EXPECT_EQ(f.error().text(), c.error) << c.file;
  }
  // 127 levels inside the top-level object are 128 in all: accepted.
  EXPECT_TRUE(read_genesis_file(R"({"chain_id":"a","z":)" + std::string(127, '[') + std::string(127, ']') +
                                R"(,"app_state":)" + app + "}"));
}

TEST(Genesis, StartupValidation) {
  const auto config = [](const std::string& file) -> Result<GenesisConfig> {
    auto f = read_genesis_file(file);
    if (!f) return fail(f.error());
    return build_genesis_config(std::move(*f));
  };
  auto ok = config(file_with(minimal_app_state(), std::string(50, 'x')));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(to_hex(ok->network), kNetwork);
  EXPECT_EQ(ok->genesis_root, genesis_root(std::string(50, 'x'), ok->genesis()));
  EXPECT_FALSE(ok->short_blocks());

  const std::string one_bond = R"("bonds":{")" + rep('4') + R"(":"1000000000000"})";
  const std::string peer = R"("peers":{")" + rep('a', 40) + R"(":"10.0.0.1"})";
  const auto app = [](const std::string& network, const std::string& peers, const std::string& bonds,
                      const std::string& extra = "") {
    return R"({"network":")" + network + R"(",)" + peers + R"(,"accounts":{},)" + bonds + extra + "}";
  };
  std::string upper = kNetwork;
  upper[0] = 'A';
  const std::string voters_unequal = R"(,"voters":{"1":{"payout":"p","stake":"7"},"2":{"payout":"p","stake":"07"}})";
  struct Case {
    std::string file;
    const char* error;
  } cases[] = {
      {file_with(minimal_app_state(), ""), "invalid chain identifier"},
      {file_with(minimal_app_state(), std::string(51, 'x')), "invalid chain identifier"},
      // 26 two-byte characters are 52 bytes.
      {file_with(minimal_app_state(),
                 [] {
                   std::string s;
                   for (int i = 0; i < 26; ++i) s += "\xc3\xa4";
                   return s;
                 }()),
       "invalid chain identifier"},
      {file_with(app(upper, peer, one_bond)), "expected lowercase public identifier"},
      {file_with(app(rep('0'), peer, one_bond)), "missing network identity or validators"},
      {file_with(app(kNetwork, R"("peers":{})", R"("bonds":{})")), "missing network identity or validators"},
      {file_with(app(kNetwork, peer,
                     R"("bonds":{")" + rep('4') + R"(":"1",")" + rep('5') + R"(":"1",")" + rep('6') + R"(":"1"})")),
       "invalid consensus peer roster"},
      {file_with(app(kNetwork, R"("peers":{")" + rep('a', 39) + R"(":"10.0.0.1"})", one_bond)),
       "invalid consensus peer roster"},
      {file_with(app(kNetwork, R"("peers":{")" + rep('g', 40) + R"(":"10.0.0.1"})", one_bond)),
       "invalid consensus peer roster"},
      {file_with(app(kNetwork, peer, one_bond, voters_unequal)),
       "genesis gives voters unequal stakes; the engine's stake-weighted committee is not built yet"},
  };
  for (const auto& c : cases) {
    auto r = config(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().text(), c.error) << c.file;
  }
  // Upper-case node ids pass; equal stake texts pass.
  EXPECT_TRUE(config(file_with(app(kNetwork, R"("peers":{")" + rep('A', 40) + R"(":"::1"})", one_bond,
                                   R"(,"voters":{"1":{"payout":"p","stake":"7"},"2":{"payout":"q","stake":"7"}})"))));
}

}  // namespace
}  // namespace pb
