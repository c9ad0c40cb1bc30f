/*
 * Runs check_final against a ledger service faked inside the test, so that a given answer, sound
 * or spoiled, leads to one known result text. A FakeLedger holds its blocks as typed values, to
 * hash and sign them, and beside them the JSON text it serves. A test adds blocks in rising
 * height, certifies some of them and may then change the served text alone. check() puts a server
 * around the ledger, makes one call and hands back the result with the request bodies received, so
 * a test can also pin which calls were made and in what order. The last test drives the built
 * program instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "agreement/message.hpp"
#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "fake_rpc_server.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voterd/check_final.hpp"

namespace pb {
namespace {

using testing::FakeRpcServer;
using testing::http_json_reply;

// The request bodies a ledger service must receive, written out by hand.
const std::string kCommitteeRequest = R"({"id":1,"jsonrpc":"2.0","method":"owned_committee","params":{}})";
// Member order and spacing count: FakeLedger::answer compares the whole body as text, so a request
// that differs by one blank gets the error reply.
std::string block_request(uint64_t h) {
  return R"({"id":1,"jsonrpc":"2.0","method":"owned_block","params":{"height":)" + std::to_string(h) + "}}";
}

// Adds the quotes without escaping anything, so s must hold no quote, backslash or control
// character. The callers pass hex digits and member names.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A fixed seed per voter gives the same keys in every run: voter 2's seed is the byte 0x42
// repeated.
SigningKey voter_key(uint8_t i) {
  Seed32 seed;
  seed.fill(static_cast<uint8_t>(0x40 + i));
  return SigningKey::from_seed(seed);
}

// One stored block as its JSON members; an empty text leaves the member out.
struct BlockJson {
  // Each member is raw JSON text, not a plain value: a string brings its own quotes. This is what
  // lets a test serve "10.0" as an iteration or a string where a list belongs.
  std::string txs, iteration, parent, proposer, time, hash, certificate;
  std::string text() const {
    std::string out = "{";
    auto add = [&](const char* name, const std::string& v) {
      if (v.empty()) return;
      // Past the opening brace something has been written, so a comma is due. Testing the length
      // rather than a position keeps the JSON valid when the first members are left out.
      if (out.size() > 1) out += ",";
      out += quoted(name) + ":" + v;
    };
    add("txs", txs);
    add("iteration", iteration);
    add("parent", parent);
    add("proposer", proposer);
    add("time", time);
    add("hash", hash);
    add("certificate", certificate);
    return out + "}";
  }
};

// A ledger service with four voters and blocks at heights 7, 8, 9, ... whose certificates are set
// per block. Every part of its answers can be spoiled before the server starts.
struct FakeLedger {
  // GenesisFilePinsTheChain writes this same text to a file, so the two must stay equal.
  Hash32 chain = sha256(std::string_view("a genesis file"));
  // The index is the voter id, both in the committee's answer and when signing. Four voters make
  // the quorum three.
  std::vector<SigningKey> keys = {voter_key(0), voter_key(1), voter_key(2), voter_key(3)};
  // Hex in upper case everywhere the service may use either case (not in the stored hash).
  bool upper_hex = false;
  // Raw JSON like the members of BlockJson, put in place unchecked.
  std::optional<std::string> voters, chain_text;  // override the committee's members
  // Hashes and signatures are computed from here, while the server sends what is in json. Spoiling
  // json after certify therefore leaves the signatures as they were.
  std::map<uint64_t, Block> blocks;
  std::map<uint64_t, BlockJson> json;
  // Looked up before json, so an entry here wins even where a block exists.
  std::map<uint64_t, std::string> raw;  // whole HTTP replies that replace a height's answer
  std::optional<std::string> raw_committee;

  std::string hex(ByteView b) const { return upper_hex ? to_hex_upper(b) : to_hex(b); }

  std::string voters_text() const {
    if (voters) return *voters;
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i)
      out += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"ed25519":")" +
             hex(keys[i].public_key()) + "\"}";
    return out + "]";
  }

  // Appends the block at height h (the first one at 7) on top of the previous one.
  Block& add_block(uint64_t h, std::optional<std::vector<Bytes>> txs = std::nullopt) {
    // The iteration differs from the height, so mixing up the two would show: height 7 has
    // iteration 10 and proposer 10 % 4 = 2, height 8 has iteration 11 and proposer 3.
    Block b;
    b.iteration = h + 3;
    // The link is computed once, now. Blocks must be added in rising height, and replacing a block
    // later does not relink the one above it.
    b.parent = blocks.count(h - 1) ? block_hash(blocks[h - 1]) : sha256(std::string_view("block 6"));
    b.proposer = static_cast<uint16_t>(b.iteration % 4);
    b.time = 1'700'000'000'000 + h;
    // The default transactions cover an ordinary text, an empty transaction and one of 300 bytes,
    // a length that does not fit in one byte.
    b.txs = txs.value_or(std::vector<Bytes>{to_bytes(std::string_view("tx one")), Bytes{}, Bytes(300, uint8_t(h))});
    blocks[h] = b;
    BlockJson& j = json[h];
    j.txs = "[";
    for (size_t i = 0; i < b.txs.size(); ++i) j.txs += std::string(i ? "," : "") + quoted(hex(b.txs[i]));
    j.txs += "]";
    j.iteration = std::to_string(b.iteration);
    j.parent = quoted(hex(b.parent));
    j.proposer = std::to_string(b.proposer);
    j.time = std::to_string(b.time);
    // Uses to_hex rather than hex(): the stored hash stays in lower case even with upper_hex set,
    // because check_final compares it as text.
    j.hash = quoted(to_hex(block_hash(b)));
    // Adding a block again at the same height also drops its certificate, so certify has to follow
    // add_block.
    j.certificate = "null";
    // The reference stays valid as more blocks are added to the map. A change made through it does
    // not reach json, which the caller must update too.
    return blocks[h];
  }

  std::string entry(uint16_t voter, const Sig64& sig) {
    return "[" + std::to_string(voter) + "," + quoted(hex(sig)) + "]";
  }
  // The vote signs the block's hash as well as its iteration. The block must have been added
  // before: blocks[h] would quietly create an empty one. The voter must be below 4, as it indexes
  // keys unchecked.
  std::string vote_entry(uint64_t h, uint16_t voter) {
    const Block& b = blocks[h];
    return entry(voter, sign_vote(keys[voter], chain, voter, b.iteration, block_hash(b)).signature);
  }
  // A final signs the chain, voter and iteration but no block hash. Only the votes of the same
  // iteration tie a certificate to one block.
  std::string final_entry(uint64_t h, uint16_t voter) {
    return entry(voter, sign_final(keys[voter], chain, voter, blocks[h].iteration).signature);
  }
  // A certificate of the block at h with the given voters' votes and finals.
  void certify(uint64_t h, std::vector<uint16_t> votes = {0, 1, 3}, std::vector<uint16_t> finals = {1, 2, 3}) {
    // The lists are written as given, with order and repeats kept, which the quorum test relies
    // on. The defaults name different voters, {0, 1, 3} and {1, 2, 3}, so votes and finals need
    // not come from the same three.
    std::string v, f;
    for (uint16_t x : votes) v += (v.empty() ? "" : ",") + vote_entry(h, x);
    for (uint16_t x : finals) f += (f.empty() ? "" : ",") + final_entry(h, x);
    json[h].certificate =
        R"({"iteration":)" + std::to_string(blocks[h].iteration) + R"(,"votes":[)" + v + R"(],"finals":[)" + f + "]}";
  }

  // Always gives a reply; the type is optional because a server's handler may also return nothing,
  // which leaves the caller waiting.
  std::optional<std::string> answer(const std::string& body) {
    if (body == kCommitteeRequest) {
      if (raw_committee) return *raw_committee;
      return http_json_reply(R"({"jsonrpc":"2.0","id":1,"result":{"voters":)" + voters_text() + R"(,"chain":)" +
                             chain_text.value_or(quoted(hex(chain))) + "}}");
    }
    // Finds the height by building each request from 0 to 99 and comparing, so no JSON is parsed
    // here. A height of 100 or more falls through to the error reply.
    for (uint64_t h = 0; h < 100; ++h) {
      if (body != block_request(h)) continue;
      if (raw.count(h)) return raw[h];
      // A height without a block is answered with a null result, not an error; check_final reports
      // it as "no block at height ... yet".
      std::string result = json.count(h) ? json[h].text() : "null";
      return http_json_reply(R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
    }
    return http_json_reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unexpected request"}})");
  }
};

// What is left of a call once its server is gone. The address is kept because error texts name it
// and each call gets a new server.
struct Outcome {
  Result<std::string> result;
  std::vector<std::string> requests;
  std::string address;
};

Outcome check(FakeLedger& ledger, uint64_t height, std::optional<std::string> genesis = std::nullopt,
              RpcLimits limits = {}) {
  // The handler holds the ledger by reference, so the ledger must be fully set up before this call
  // and outlive it.
  FakeRpcServer server([&](const std::string& body) { return ledger.answer(body); });
  auto r = check_final(CheckFinalCommand{server.address(), height, genesis}, limits);
  return {std::move(r), server.requests(), server.address()};
}

TEST(CheckFinal, CertifiedBlockNeedsOneBlockCall) {
  FakeLedger ledger;
  ledger.add_block(7);
  ledger.certify(7);
  auto out = check(ledger, 7);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(*out.result, "final: block 7 is proven by the certificate at height 7");
  // The exact list shows that the committee is asked first and that nothing is fetched beyond the
  // proving block.
  EXPECT_EQ(out.requests, (std::vector<std::string>{kCommitteeRequest, block_request(7)}));
}

TEST(CheckFinal, WalksUncertifiedBlocksToTheFirstCertificate) {
  FakeLedger ledger;
  for (uint64_t h = 7; h <= 10; ++h) ledger.add_block(h);
  ledger.certify(9);
  // Height 10 is certified too but must not be requested: the walk ends at the first certificate,
  // at 9.
  ledger.certify(10);
  auto out = check(ledger, 7);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(*out.result, "final: block 7 is proven by the certificate at height 9");
  EXPECT_EQ(out.requests,
            (std::vector<std::string>{kCommitteeRequest, block_request(7), block_request(8), block_request(9)}));
}

// Hex of either case is accepted everywhere except in the stored hash, which is compared as text.
TEST(CheckFinal, UpperCaseHexOutsideTheStoredHashIsAccepted) {
  FakeLedger ledger;
  // Has to be set before add_block and certify, which turn their bytes into hex at once. The chain
  // and voter keys are rendered only when the server answers.
  ledger.upper_hex = true;
  ledger.add_block(7);
  ledger.add_block(8);
  ledger.certify(8);
  auto out = check(ledger, 7);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(*out.result, "final: block 7 is proven by the certificate at height 8");
}

TEST(CheckFinal, QuorumNeedsThreeDistinctValidSignersOfFour) {
  struct Case {
    std::vector<uint16_t> votes, finals;
    bool proves;
  } cases[] = {
      {{0, 1, 2}, {0, 1, 2}, true},     {{3, 0, 2, 1}, {2, 3, 1, 0}, true},  // any order, all four
      {{0, 1}, {0, 1, 2}, false},       {{0, 1, 2}, {1, 2}, false},
      {{0, 1, 1}, {0, 1, 2}, false},     // a repeated vote is not a third signer
      {{0, 1, 2, 2}, {0, 1, 2}, false},  // nor allowed beside a quorum
      {{0, 1, 2}, {}, false},
  };
  for (const auto& c : cases) {
    // A new ledger for each case, so no certificate carries over.
    FakeLedger ledger;
    ledger.add_block(7);
    ledger.certify(7, c.votes, c.finals);
    auto out = check(ledger, 7);
    if (c.proves) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(out.result) << ::testing::PrintToString(c.votes) << out.result.error().text();
    } else {
      ASSERT_FALSE(out.result) << ::testing::PrintToString(c.votes) << ::testing::PrintToString(c.finals);
      EXPECT_EQ(out.result.error().text(), "block 7: certificate does not check");
    }
  }
}

TEST(CheckFinal, FailuresWithTheirMessages) {
  // The header line is followed directly by the body, without the empty line that ends HTTP
  // headers.
  const std::string no_blank_line = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                                    std::string(R"({"jsonrpc":"2.0","id":1,"result":null})");
  struct Case {
    const char* name;
    // Runs on a finished ledger: block 7 without a certificate, block 8 certified.
    std::function<void(FakeLedger&)> spoil;
    std::string message;
  } cases[] = {
      {"broken parent link",
       [](FakeLedger& l) {
         // Block 8 is built anew with one bit of its parent flipped, then its hash and certificate
         // are made to match. Without those steps the stored hash would fail first and the parent
         // check would not be reached.
         Block& b = l.add_block(8);
         b.parent[0] ^= 1;
         l.json[8].parent = quoted(to_hex(b.parent));
         l.json[8].hash = quoted(to_hex(block_hash(b)));
         l.certify(8);
       },
       "block 8: parent is not block 7"},
      {"upper-case stored hash",
       [](FakeLedger& l) {
         std::string& h = l.json[7].hash;
         // The quotes around the hash pass through toupper unchanged. The cast to unsigned char is
         // needed because toupper is undefined for negative values.
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "block 7: stored hash does not match its fields"},
      {"hash that is not the fields'", [](FakeLedger& l) { l.json[7].time = "1"; },
       "block 7: stored hash does not match its fields"},
      {"no stored hash", [](FakeLedger& l) { l.json[7].hash = ""; }, "block 7: stored hash does not match its fields"},
      {"error object for a block",
       [](FakeLedger& l) {
         // The blank after the comma is missing from the expected message: the error object is
         // written out again in compact form, not copied from the reply. The escaped quotes stay
         // escaped.
         l.raw[8] = http_json_reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000, "message":"db \"locked\""}})");
       },
       R"(owned_block: {"code":-32000,"message":"db \"locked\""})"},
      {"neither result nor error", [](FakeLedger& l) { l.raw[7] = http_json_reply(R"([1,2])"); }, "owned_block: null"},
      {"reply without the blank line", [&](FakeLedger& l) { l.raw_committee = no_blank_line; }, "bad HTTP reply"},
      {"body that is not JSON",
       [](FakeLedger& l) { l.raw_committee = http_json_reply("{\"result\":\n  {\"voters\": [}}"); },
       "expected value at line 2 column 15"},
      {"reply that is not UTF-8", [](FakeLedger& l) { l.raw_committee = http_json_reply("{\"result\":\"\xff\"}"); },
       "the reply is not valid UTF-8"},
      {"no voters", [](FakeLedger& l) { l.voters = "[]"; }, "no voters"},
      {"voters not a list", [](FakeLedger& l) { l.voters = "{}"; }, "no voters"},
      {"voter key of 63 digits", [](FakeLedger& l) { l.voters = R"([{"ed25519":")" + std::string(63, 'a') + "\"}]"; },
       "bad voter key"},
      // y = 2 has no x on the curve, so these 32 bytes are no public key.
      {"voter key off the curve",
       [](FakeLedger& l) { l.voters = R"([{"ed25519":"02)" + std::string(62, '0') + "\"}]"; }, "bad voter key"},
      {"no chain", [](FakeLedger& l) { l.chain_text = "null"; }, "owned_committee: no chain name"},
      {"short chain", [](FakeLedger& l) { l.chain_text = quoted(std::string(62, 'a')); },
       "owned_committee: no chain name"},
      {"no block yet", [](FakeLedger& l) { l.json.erase(8); }, "no block at height 8 yet"},
      {"txs not a list", [](FakeLedger& l) { l.json[7].txs = R"("00")"; }, "txs"},
      {"odd tx hex", [](FakeLedger& l) { l.json[7].txs = R"(["abc"])"; }, "bad tx hex"},
      {"tx not a string", [](FakeLedger& l) { l.json[7].txs = "[12]"; }, "bad tx hex"},
      {"fractional iteration", [](FakeLedger& l) { l.json[7].iteration = "10.0"; }, "block 7: missing iteration"},
      {"negative iteration", [](FakeLedger& l) { l.json[7].iteration = "-10"; }, "block 7: missing iteration"},
      {"iteration beyond 64 bits", [](FakeLedger& l) { l.json[7].iteration = "18446744073709551616"; },
       "block 7: missing iteration"},
      {"short parent", [](FakeLedger& l) { l.json[7].parent = quoted(std::string(63, '0')); }, "parent"},
      {"proposer as text", [](FakeLedger& l) { l.json[7].proposer = R"("2")"; }, "block 7: missing proposer"},
      {"proposer beyond a voter id", [](FakeLedger& l) { l.json[7].proposer = "65536"; }, "block 7: missing proposer"},
      {"no time", [](FakeLedger& l) { l.json[7].time = ""; }, "block 7: missing time"},
      {"certificate of another iteration",
       [](FakeLedger& l) {
         // The first "11" in the text is the iteration, 8 + 3, as it is the first member. The
         // signatures still cover 11, but the iteration is compared first.
         std::string& c = l.json[8].certificate;
         c.replace(c.find("11"), 2, "12");
       },
       "block 8: certificate is for another iteration"},
      {"short vote signature",
       [](FakeLedger& l) {
         // 126 hex digits are 63 bytes, one short of an Ed25519 signature.
         l.json[8].certificate = R"({"iteration":11,"votes":[[0,")" + std::string(126, 'a') + R"("]],"finals":[]})";
       },
       "certificate votes"},
      {"vote entry without signature",
       [](FakeLedger& l) { l.json[8].certificate = R"({"iteration":11,"votes":[[0]],"finals":[]})"; },
       "certificate votes"},
      {"finals not a list", [](FakeLedger& l) { l.json[8].certificate = R"({"iteration":11,"votes":[],"finals":{}})"; },
       "certificate finals"},
      {"certificate without iteration", [](FakeLedger& l) { l.json[8].certificate = R"({"votes":[],"finals":[]})"; },
       "certificate iteration"},
      {"signatures of another chain",
       [](FakeLedger& l) {
         // Flipped only while signing and flipped back after it, so the committee's answer names
         // the right chain and just the signatures belong to another.
         l.chain[0] ^= 1;
         l.certify(8);
         l.chain[0] ^= 1;
       },
       "block 8: certificate does not check"},
  };
  // Unspoiled, this ledger proves block 7 at height 8. One setup thus reaches the checks of the
  // first block, of the link between two blocks and of a certificate further up.
  for (const auto& c : cases) {
    FakeLedger ledger;
    ledger.add_block(7);
    ledger.add_block(8);
    ledger.certify(8);
    c.spoil(ledger);
    auto out = check(ledger, 7);
    ASSERT_FALSE(out.result) << c.name;
    // Compares the whole message, so a case that fails at a different check than intended is
    // noticed.
    EXPECT_EQ(out.result.error().text(), c.message) << c.name;
  }
}

TEST(CheckFinal, GenesisFilePinsTheChain) {
  testing::TempDir dir;
  FakeLedger ledger;
  ledger.add_block(7);
  ledger.certify(7);

  std::string same = dir.file("genesis.json");
  testing::write_test_file(same, "a genesis file");
  auto out = check(ledger, 7, same);
  EXPECT_TRUE(out.result) << out.result.error().text();

  std::string other = dir.file("other.json");
  // One added newline gives another SHA-256: the chain is the hash of the file's exact bytes, not
  // of its JSON content.
  testing::write_test_file(other, "a genesis file\n");
  out = check(ledger, 7, other);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "the bank serves chain " + to_hex(ledger.chain) + ", not the one expected");
  // The mismatch ends the check after the committee's answer, before a block is requested.
  EXPECT_EQ(out.requests, std::vector<std::string>{kCommitteeRequest});

  std::string missing = dir.file("missing.json");
  out = check(ledger, 7, missing);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "reading " + missing + ": No such file or directory");
  // The genesis file is read before the service is called, so a missing one costs no request.
  EXPECT_TRUE(out.requests.empty());
}

TEST(CheckFinal, EveryCallIsBoundInTimeAndSize) {
  FakeLedger ledger;
  ledger.add_block(7);
  ledger.certify(7);
  // 300 ms and 1,048,576 bytes; the messages below show them as "0.3 s" and "1 MiB".
  RpcLimits limits{std::chrono::milliseconds(300), size_t{1} << 20};

  // A service that accepts the call and never answers.
  FakeRpcServer silent([](const std::string&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto r = check_final(CheckFinalCommand{silent.address(), 7, std::nullopt}, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "owned_committee: no complete reply from " + silent.address() + " within 0.3 s");
  // Far above the 300 ms limit, so a slow machine does not fail the test, while a call that
  // ignores its limit still does.
  EXPECT_LT(took, std::chrono::seconds(5));

  // One that answers a block with more than the limit; just under it is fine.
  FakeLedger big;
  // Hex doubles the size: 500,000 bytes become 1,000,000 digits, under the 1,048,576 allowed. The
  // 600,000 below become 1,200,000 and exceed it.
  big.add_block(7, std::vector<Bytes>{Bytes(500'000, 0xab)});
  big.certify(7);
  auto out = check(big, 7, std::nullopt, limits);
  EXPECT_TRUE(out.result) << out.result.error().text();
  big.add_block(7, std::vector<Bytes>{Bytes(600'000, 0xab)});
  // Needed again because add_block replaced the block and reset its certificate to null.
  big.certify(7);
  out = check(big, 7, std::nullopt, limits);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text(), "owned_block: the reply from " + out.address + " is larger than 1 MiB");
}

TEST(CheckFinal, NoConnectionNamesTheAddress) {
  std::string address;
  {
    // The server ends with this scope, leaving an address that was just in use and now has no
    // listener.
    FakeRpcServer gone([](const std::string&) { return std::nullopt; });
    address = gone.address();
  }
  auto r = check_final(CheckFinalCommand{address, 7, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connecting to " + address + ": Connection refused");
  // Without a port the text is no socket address, so this fails on parsing it rather than on
  // connecting.
  r = check_final(CheckFinalCommand{"127.0.0.1", 7, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connecting to 127.0.0.1: invalid socket address 127.0.0.1");
}

// The program: the result line on standard output, a failure on standard error with status 2.
TEST(CheckFinalProgram, PrintsTheProofOrFailsWithStatus2) {
  FakeLedger ledger;
  ledger.add_block(7);
  ledger.add_block(8);
  ledger.certify(8);
  // One server answers both runs of the program below.
  FakeRpcServer server([&](const std::string& body) { return ledger.answer(body); });
  auto ok = testing::run_program(VOTERD_PROGRAM, {"check-final", server.address(), "+7"});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(ok.out, "final: block 7 is proven by the certificate at height 8\n");
  EXPECT_EQ(ok.err, "");

  // The ledger ends at height 8, so 9 is answered with null. The program puts "voterd: " before
  // the same message check_final returns.
  auto bad = testing::run_program(VOTERD_PROGRAM, {"check-final", server.address(), "9"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "voterd: no block at height 9 yet\n");
}

}  // namespace
}  // namespace pb
