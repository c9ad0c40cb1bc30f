// A committee of four real ledgerd processes on free loopback ports, with a demo genesis made by
// mkgenesis and v1 transfers fed through the voter port by txinject or submitted over JSON-RPC.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <array>

#include <map>
#include <memory>
#include <optional>

#include "committee_files.hpp"
#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "formats/cursor.hpp"
#include "formats/v1_transaction.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voter/config.hpp"
#include "voterd/keygen.hpp"
#include "voterd/rpc_client.hpp"

namespace pb {
namespace {

using std::chrono::seconds;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_whole_file;
using testing::run_program;
using testing::TempDir;

// What a block line says of one height.
struct BlockLine {
  std::string app_hash;
  uint64_t accepted = 0;
  uint64_t transactions = 0;
};

std::optional<uint64_t> number_after(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + key.size() + 3));
}

// Every block line of a ledger's standard output over all its runs, by height. A height printed
// twice must carry the same line.
std::map<uint64_t, BlockLine> block_lines(const std::string& out) {
  std::map<uint64_t, BlockLine> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    const auto height = number_after(line, "height");
    const size_t hash_at = line.find("\"app_hash\":\"");
    if (!height || hash_at == std::string::npos) continue;
    BlockLine b;
    b.app_hash = line.substr(hash_at + 12, 64);
    b.accepted = number_after(line, "accepted").value_or(0);
    b.transactions = number_after(line, "transactions").value_or(0);
    auto [it, fresh] = lines.emplace(*height, b);
    EXPECT_TRUE(fresh || it->second.app_hash == b.app_hash) << "height " << *height << " printed twice apart";
  }
  return lines;
}

class LedgerCommittee {
 public:
  static constexpr size_t kSize = 4;

  LedgerCommittee() : procs_(kSize) {
    std::vector<TcpListener> holders;
    write_committee_files(dir_, kSize, 0x20, "ledgerd-committee-test", 2, holders);
  }

  std::string peers_path() const { return dir_.file("peers"); }
  std::string genesis_path() const { return dir_.file("genesis.json"); }
  std::string key_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".key"); }
  std::string account_key(size_t i) const { return dir_.file("account" + std::to_string(i) + ".key"); }
  std::string home(size_t i) const { return dir_.file("home" + std::to_string(i)); }
  std::string out_path(size_t i) const { return dir_.file("l" + std::to_string(i) + ".out"); }
  std::string err_path(size_t i) const { return dir_.file("l" + std::to_string(i) + ".err"); }

  // Gives every ledger started from now on a JSON-RPC server on a free loopback port.
  void serve_rpc() {
    std::vector<TcpListener> holders;  // held together so that the ports differ
    rpc_.clear();
    for (size_t i = 0; i < kSize; ++i) {
      holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
      rpc_.push_back("127.0.0.1:" + std::to_string(holders.back().local_address()->port()));
    }
  }
  const std::string& rpc(size_t i) const { return rpc_.at(i); }

  // Starts ledger i (again); its output is appended to the same files across restarts.
  void start(size_t i, const std::string& timeout_ms = "1000", const std::string& idle_ms = "200") {
    std::vector<std::string> args = {"--home",          home(i),           "--genesis",          genesis_path(),
                                     "--owned-voter",   std::to_string(i), "--owned-peers",      peers_path(),
                                     "--owned-key",     key_path(i),       "--owned-timeout-ms", timeout_ms,
                                     "--owned-idle-ms", idle_ms,           "--owned-gather-ms",  "20"};
    if (!rpc_.empty()) args.insert(args.end(), {"--owned-rpc", rpc_[i]});
    procs_[i] = std::make_unique<BackgroundProcess>(LEDGERD_PROGRAM, args, out_path(i), err_path(i));
  }
  void kill(size_t i) { procs_[i]->kill(SIGKILL); }
  bool running(size_t i) { return procs_[i]->running(); }

  std::map<uint64_t, BlockLine> blocks(size_t i) const { return block_lines(read_whole_file(out_path(i))); }
  uint64_t height(size_t i) const {
    auto b = blocks(i);
    return b.empty() ? 0 : b.rbegin()->first;
  }
  std::string diagnostics() const {
    std::string text;
    for (size_t i = 0; i < kSize; ++i)
      text += "ledger " + std::to_string(i) + " stderr:\n" + read_whole_file(err_path(i));
    return text;
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<BackgroundProcess>> procs_;
  std::vector<std::string> rpc_;
};

// Every height that two ledgers both printed carries the same application hash and the same count
// of accepted transactions, and each ledger printed every height from 1 to its last, but for one
// height per time it was killed: a kill between committing a block and printing its line loses that
// line (the block itself is kept, and not applied or printed again).
void expect_agreement(const LedgerCommittee& c, const std::array<size_t, LedgerCommittee::kSize>& kills = {}) {
  const auto reference = c.blocks(0);
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) {
    const auto lines = c.blocks(i);
    ASSERT_FALSE(lines.empty()) << "ledger " << i << " printed no block";
    EXPECT_LE(lines.begin()->first, 1u + kills[i]) << "ledger " << i;
    EXPECT_LE(lines.rbegin()->first - lines.size(), kills[i]) << "ledger " << i << " skipped a height";
    for (const auto& [height, line] : lines) {
      auto it = reference.find(height);
      if (it != reference.end()) {
        EXPECT_EQ(line.app_hash, it->second.app_hash) << "ledger " << i << " height " << height;
        EXPECT_EQ(line.accepted, it->second.accepted) << "ledger " << i << " height " << height;
      }
    }
  }
}

// The demo genesis bonds every voter key with 1,000 coins at the same stake, names each bond's node
// id, pays each voter on its own key, and funds accounts whose key files only this account reads.
TEST(LedgerdCommittee, TheDemoGenesisBondsEveryVoterAlike) {
  TempDir dir;
  std::vector<std::string> args = {"--chain-id", "demo", "--accounts", dir.file(""), "--count", "3"};
  std::vector<std::string> voters;
  for (uint8_t i = 0; i < 4; ++i) {
    Seed32 seed;
    seed.fill(static_cast<uint8_t>(0x40 + i));
    auto key = write_key_file(dir.file("v" + std::to_string(i) + ".key"), seed);
    ASSERT_TRUE(key) << key.error().text();
    voters.push_back(to_hex(*key));
    args.insert(args.end(), {"--voter-key", dir.file("v" + std::to_string(i) + ".key")});
  }
  auto made = run_program(MKGENESIS_PROGRAM, args);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  auto file = read_genesis_file(made.out);
  ASSERT_TRUE(file) << file.error().text();
  const Genesis& g = file->app_state;
  ASSERT_EQ(g.bonds.size(), 4u);
  ASSERT_EQ(g.voters.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g.bonds.at(voters[i]), "1000000000000");
    EXPECT_EQ(g.voters.at(std::to_string(i)), (GenesisVoter{voters[i], "1000000000000"}));
    auto key = from_hex(voters[i]);
    ASSERT_TRUE(key);
    const Hash32 digest = sha256(*key);
    EXPECT_TRUE(g.peers.contains(to_hex(ByteView(digest.data(), 20))));
  }
  ASSERT_EQ(g.accounts.size(), 3u);
  for (int j = 0; j < 3; ++j) {
    const std::string path = dir.file("account" + std::to_string(j) + ".key");
    auto key = load_key_file(path);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(g.accounts.at(to_hex(key->public_key())), "1000000000000000");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(build_genesis_config(std::move(*file)));

  // A key given twice would bond one voter twice: refused, and nothing is written.
  auto twice = run_program(
      MKGENESIS_PROGRAM, {"--chain-id", "demo", "--voter-key", dir.file("v0.key"), "--voter-key", dir.file("v0.key")});
  EXPECT_EQ(twice.exit_status, 1);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "mkgenesis: " + dir.file("v0.key") + " repeats a voter's key\n");
}

TEST(LedgerdCommittee, FourLedgersAgreeApplyTransfersAndOneKilledCatchesUp) {
  LedgerCommittee c;
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) c.start(i);
  ASSERT_TRUE(eventually(seconds(90), [&] {
    for (size_t i = 0; i < LedgerCommittee::kSize; ++i)
      if (c.height(i) < 3) return false;
    return true;
  })) << c.diagnostics();

  // Transfers from both funded accounts, through every voter's port.
  auto fed = run_program(TXINJECT_PROGRAM,
                         {"--peers", c.peers_path(), "--genesis", c.genesis_path(), "--payer-key", c.account_key(0),
                          "--payer-key", c.account_key(1), "--rate", "40", "--seconds", "3"},
                         120);
  ASSERT_EQ(fed.exit_status, 0) << fed.err;
  const auto accepted = [&](size_t i) {
    uint64_t n = 0;
    for (const auto& [h, line] : c.blocks(i)) n += line.accepted;
    return n;
  };
  // 120 transfers were released; the ledger takes each once, in its payer's sequence.
  EXPECT_TRUE(eventually(seconds(60), [&] { return accepted(0) >= 100; })) << accepted(0) << "\n" << c.diagnostics();

  // Ledger 3 dies without warning while the others go on; restarted, it catches up with them.
  c.kill(3);
  const uint64_t at_kill = c.height(0);
  ASSERT_TRUE(eventually(seconds(90), [&] { return c.height(0) >= at_kill + 20; })) << c.diagnostics();
  c.start(3);
  const uint64_t target = c.height(0) + 5;
  ASSERT_TRUE(eventually(seconds(120), [&] { return c.height(3) >= target; })) << c.diagnostics();
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) EXPECT_TRUE(c.running(i)) << "ledger " << i;

  // Ledger 3 went down once; every height it printed agrees with ledger 0, accepted transfers included.
  expect_agreement(c, {0, 0, 0, 1});
}

// A ledger that fell behind gets the blocks it missed from another's stored chain (blocks_after):
// by the time it comes back, no voter holds them in memory or in its state log any more. The
// others ran on past the point where their state logs dropped its iterations (compacted every 64
// finalized iterations), then were killed and restarted, which empties their windows of delivered
// blocks. Short timers keep the run brief: every fourth leader is the missing ledger.
TEST(LedgerdCommittee, ALedgerThatFellBehindCatchesUpThroughSync) {
  LedgerCommittee c;
  const std::string timeout = "400", idle = "5";
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) c.start(i, timeout, idle);
  ASSERT_TRUE(eventually(seconds(90), [&] { return c.height(3) >= 3; })) << c.diagnostics();
  c.kill(3);
  const uint64_t behind = c.height(3);

  // At least 100 blocks, so at least 100 iterations: a compaction at 64 or more iterations above
  // the one of the first block ledger 3 lacks.
  ASSERT_TRUE(eventually(seconds(180), [&] { return c.height(0) >= behind + 100; })) << c.diagnostics();
  for (size_t i = 0; i < 3; ++i) c.kill(i);
  for (size_t i = 0; i < 3; ++i) c.start(i, timeout, idle);
  const uint64_t others = c.height(0);
  ASSERT_TRUE(eventually(seconds(90), [&] { return c.height(0) >= others + 3; })) << c.diagnostics();

  c.start(3, timeout, idle);
  const uint64_t target = c.height(0) + 3;
  ASSERT_TRUE(eventually(seconds(120), [&] { return c.height(3) >= target; })) << c.diagnostics();
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) EXPECT_TRUE(c.running(i)) << "ledger " << i;
  expect_agreement(c, {1, 1, 1, 1});
}

// The answer document of an "/account" query, or none while the service cannot answer it.
std::optional<JsonValue> account_at(const std::string& address, const Key32& account) {
  auto result = rpc_call(address, "abci_query", "{\"data\":\"" + to_hex(account) + "\",\"path\":\"/account\"}");
  if (!result) return std::nullopt;
  const JsonValue* response = result->find("response");
  if (!response || response->find("code")->as_u64() != 0) return std::nullopt;
  auto value = base64_decode(response->find("value")->text);
  if (!value) return std::nullopt;
  auto doc = read_json(std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

uint64_t balance_of(const JsonValue& account) { return std::stoull(account.find("balance")->text); }

// The main job end to end: a v1 transfer signed here, submitted to one ledger's JSON-RPC server,
// found by another, its result read by a third, the balances changed on the fourth, and its block
// proven final by voterd against the service's committee and the genesis file.
TEST(LedgerdCommittee, ATransferSubmittedOverJsonRpcIsFinalAndMovesTheBalances) {
  LedgerCommittee c;
  c.serve_rpc();
  for (size_t i = 0; i < LedgerCommittee::kSize; ++i) c.start(i);
  ASSERT_TRUE(eventually(seconds(90), [&] {
    for (size_t i = 0; i < LedgerCommittee::kSize; ++i)
      if (!account_at(c.rpc(i), Key32{})) return false;  // refused until the first block is committed
    return true;
  })) << c.diagnostics();

  auto genesis = read_genesis_file(read_whole_file(c.genesis_path()));
  ASSERT_TRUE(genesis) << genesis.error().text();
  auto network = from_hex(genesis->app_state.network);
  ASSERT_TRUE(network && network->size() == 32);
  auto payer = load_key_file(c.account_key(0));
  ASSERT_TRUE(payer) << payer.error().text();
  Key32 recipient;
  recipient.fill(0x5a);
  auto payer_before = account_at(c.rpc(3), payer->public_key());
  ASSERT_TRUE(payer_before);

  V1Transaction tx;
  std::copy(network->begin(), network->end(), tx.network.begin());
  tx.account = payer->public_key();
  tx.sequence = std::stoull(payer_before->find("next")->text);
  tx.max_fee = 10'000;
  tx.compute_price = 1;
  tx.compute_limit = 1'000;
  tx.actions.push_back(V1Action{V1Action::Transfer{recipient, 12'345}});
  const Hash32 signed_hash = v1_tx_hash(tx);
  const Sig64 signature = payer->sign(ByteView(signed_hash));
  Writer w(256);
  write_v1_body(w, tx);
  write_count(w, 1);
  w.u8(0);
  w.bytes(ByteView(tx.account)).bytes(ByteView(signature));
  const Bytes raw = std::move(w).take();
  const Hash32 digest = sha256(ByteView(raw));

  auto submitted = rpc_call(c.rpc(1), "broadcast_tx_sync", "{\"tx\":\"" + base64_encode(raw) + "\"}");
  ASSERT_TRUE(submitted) << submitted.error().text();
  EXPECT_EQ(compact_json(*submitted), "{\"code\":0,\"codespace\":\"\",\"data\":\"\",\"hash\":\"" +
                                          to_hex_upper(ByteView(digest)) + "\",\"log\":\"\"}");

  std::optional<JsonValue> found;
  ASSERT_TRUE(eventually(seconds(60), [&] {
    auto r = rpc_call(c.rpc(2), "tx", "{\"hash\":\"" + base64_encode(ByteView(digest)) + "\"}");
    if (r) found = std::move(*r);
    return r.has_value();
  })) << c.diagnostics();
  const std::string height = found->find("height")->text;
  const uint64_t index = *found->find("index")->as_u64();

  // Ledger 0 may commit that height a little after ledger 2 did.
  Result<JsonValue> results = fail("not asked yet");
  ASSERT_TRUE(eventually(seconds(30), [&] {
    results = rpc_call(c.rpc(0), "block_results", "{\"height\":\"" + height + "\"}");
    return results.has_value();
  })) << results.error().text();
  EXPECT_EQ(results->find("height")->text, height);
  const JsonValue* list = results->find("txs_results");
  ASSERT_TRUE(list && list->items.size() > index);
  EXPECT_EQ(compact_json(*list->items[index].find("code")), "0") << compact_json(*results);

  // Ledger 3 may apply the block a little later than ledger 2 found it.
  std::optional<JsonValue> to_after, payer_after;
  ASSERT_TRUE(eventually(seconds(30), [&] {
    to_after = account_at(c.rpc(3), recipient);
    return to_after && balance_of(*to_after) == 12'345;
  }));
  payer_after = account_at(c.rpc(3), payer->public_key());
  ASSERT_TRUE(payer_after);
  const uint64_t spent = balance_of(*payer_before) - balance_of(*payer_after);
  EXPECT_GT(spent, 12'345u);  // the amount and a fee
  EXPECT_LE(spent, 12'345u + 10'000u);
  EXPECT_EQ(payer_after->find("next")->text, std::to_string(tx.sequence + 1));

  // The certificate that proves the block may come with a later one.
  testing::ProgramResult check;
  ASSERT_TRUE(eventually(seconds(60),
                         [&] {
                           check = run_program(VOTERD_PROGRAM, {"check-final", c.rpc(0), height, c.genesis_path()});
                           return check.exit_status == 0;
                         }))
      << check.out << check.err;
  EXPECT_EQ(check.out.substr(0, 13 + height.size()), "final: block " + height) << check.out;
}

// The server binds before the voter runs: an address it cannot bind ends the start with the
// transport's error and no voter.
TEST(LedgerdCommittee, AnRpcAddressThatDoesNotBindEndsTheStart) {
  LedgerCommittee c;
  auto r = run_program(LEDGERD_PROGRAM,
                       {"--home", c.home(0), "--genesis", c.genesis_path(), "--owned-voter", "0", "--owned-peers",
                        c.peers_path(), "--owned-key", c.key_path(0), "--owned-rpc", "192.0.2.1:9"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: binding RPC on 192.0.2.1:9\n\nCaused by:\n")) << r.err;
}

}  // namespace
}  // namespace pb
