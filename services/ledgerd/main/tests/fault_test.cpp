// A short fault campaign on four real ledgerd processes under signed-transfer load over JSON-RPC
// (chaosload): one ledger killed without warning and restarted, another stopped and continued.
// Afterwards every ledger holds the same application hash at every height, no coin appeared or
// vanished, and the killed ledger's `tx` still finds every transfer found before it died (and its
// database still stores every transaction it stored).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "committee_files.hpp"
#include "common/encoding.hpp"
#include "ledgerd/db/sqlite.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voterd/keygen.hpp"

namespace pb {
namespace {

using std::chrono::seconds;
using testing::BackgroundProcess;
using testing::eventually;
using testing::read_whole_file;
using testing::run_program;
using testing::TempDir;
using Amount = unsigned __int128;

constexpr size_t kSize = 4;
constexpr size_t kAccounts = 6;

Amount amount(const std::string& decimal) {
  Amount v = 0;
  for (char c : decimal) {
    EXPECT_TRUE(c >= '0' && c <= '9') << decimal;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string text(Amount v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// A quoted JSON member's value in a flat line or document written by ledgerd.
std::optional<std::string> member_text(const std::string& line, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = line.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  size_t from = at + quoted.size();
  if (line[from] == '"') {
    const size_t end = line.find('"', from + 1);
    return line.substr(from + 1, end - from - 1);
  }
  size_t end = from;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.substr(from, end - from);
}

class FaultCampaign {
 public:
  FaultCampaign() : procs_(kSize) {
    std::vector<TcpListener> holders;  // held together so that the ports differ
    for (size_t i = 0; i < kSize; ++i) {
      holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
      rpc_.push_back("127.0.0.1:" + std::to_string(holders.back().local_address()->port()));
    }
    write_committee_files(dir_, kSize, 0x60, "ledgerd-fault-test", kAccounts, holders);
  }

  std::string peers_path() const { return dir_.file("peers"); }
  std::string genesis_path() const { return dir_.file("genesis.json"); }
  std::string key_path(size_t i) const { return dir_.file("v" + std::to_string(i) + ".key"); }
  std::string account_key(size_t i) const { return dir_.file("account" + std::to_string(i) + ".key"); }
  std::string home(size_t i) const { return dir_.file("home" + std::to_string(i)); }
  std::string database(size_t i) const { return home(i) + "/state.sqlite3"; }
  const std::string& rpc(size_t i) const { return rpc_[i]; }
  std::string found_path() const { return dir_.file("found"); }
  std::string out_path(size_t i) const { return dir_.file("l" + std::to_string(i) + ".out"); }
  std::string err_path(size_t i) const { return dir_.file("l" + std::to_string(i) + ".err"); }

  void start(size_t i) {
    const std::vector<std::string> args = {
        "--home",          home(i),      "--genesis",         genesis_path(), "--owned-voter",      std::to_string(i),
        "--owned-peers",   peers_path(), "--owned-key",       key_path(i),    "--owned-timeout-ms", "1000",
        "--owned-idle-ms", "200",        "--owned-gather-ms", "20",           "--owned-rpc",        rpc(i)};
    procs_[i] = std::make_unique<BackgroundProcess>(LEDGERD_PROGRAM, args, out_path(i), err_path(i));
  }
  BackgroundProcess& proc(size_t i) { return *procs_[i]; }

  // Every block line ledger i printed over all its runs: height -> application hash. A height
  // printed twice must carry the same hash.
  std::map<uint64_t, std::string> hashes(size_t i) const {
    std::map<uint64_t, std::string> out;
    const std::string all = read_whole_file(out_path(i));
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = all.substr(start, nl - start);
      const auto height = member_text(line, "height");
      const auto hash = member_text(line, "app_hash");
      if (!height || !hash) continue;
      auto [it, fresh] = out.emplace(std::stoull(*height), *hash);
      EXPECT_TRUE(fresh || it->second == *hash) << "ledger " << i << " printed height " << *height << " twice apart";
    }
    return out;
  }
  uint64_t height(size_t i) const {
    auto h = hashes(i);
    return h.empty() ? 0 : h.rbegin()->first;
  }
  uint64_t top() const {
    uint64_t m = 0;
    for (size_t i = 0; i < kSize; ++i) m = std::max(m, height(i));
    return m;
  }
  uint64_t accepted(size_t i) const {
    uint64_t n = 0;
    const std::string all = read_whole_file(out_path(i));
    std::set<uint64_t> seen;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = all.substr(start, nl - start);
      const auto height = member_text(line, "height");
      const auto count = member_text(line, "accepted");
      if (height && count && seen.insert(std::stoull(*height)).second) n += std::stoull(*count);
    }
    return n;
  }

  // The hashes of the transactions ledger i has stored, read beside the running service.
  std::set<std::string> stored_txs(size_t i) const {
    std::set<std::string> out;
    auto conn = db::Connection::open(database(i), db::OpenMode::ReadOnly);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return out;
    auto exists = conn->prepare("SELECT count(*) FROM sqlite_master WHERE name='agreement_txs'");
    EXPECT_TRUE(exists && *exists->step());
    if (*exists->column_int64(0) == 0) return out;
    auto st = conn->prepare("SELECT hash FROM agreement_txs");
    EXPECT_TRUE(st) << st.error().text();
    while (*st->step()) out.insert(to_hex(*st->column_blob(0)));
    return out;
  }

  // Bonds and lease holdings (prepaid rent and provider deposits) in ledger i's database.
  Amount bonds_and_leases(size_t i) const {
    Amount total = 0;
    auto conn = db::Connection::open(database(i), db::OpenMode::ReadOnly);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return 0;
    auto bonds = conn->prepare("SELECT bond FROM bonds");
    while (*bonds->step()) total += amount(std::string(*bonds->column_text(0)));
    auto leases = conn->prepare("SELECT data FROM storage_leases");
    while (*leases->step()) {
      const std::string data(*leases->column_text(0));
      for (const char* key : {"held", "deposit"})
        if (auto v = member_text(data, key)) total += amount(*v);
    }
    return total;
  }

  std::string diagnostics() const {
    std::string t = "\nheights:";
    for (size_t i = 0; i < kSize; ++i) t += " " + std::to_string(height(i));
    t += "\n";
    for (size_t i = 0; i < kSize; ++i) t += "ledger " + std::to_string(i) + " stderr:\n" + read_whole_file(err_path(i));
    return t;
  }

 private:
  TempDir dir_;
  std::vector<std::string> rpc_;
  std::vector<std::unique_ptr<BackgroundProcess>> procs_;
};

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(LedgerdFaults, KillAndPauseUnderLoadKeepAgreementSupplyAndStoredTransfers) {
  FaultCampaign c;
  for (size_t i = 0; i < kSize; ++i) c.start(i);
  ASSERT_TRUE(eventually(seconds(90), [&] {
    for (size_t i = 0; i < kSize; ++i)
      if (c.height(i) < 2) return false;
    return true;
  })) << c.diagnostics();

  // Continuous signed transfers over JSON-RPC, one in flight per account; chaosload moves to
  // another service when one stops answering and writes down every transfer `tx` found.
  std::vector<std::string> load_args = {"--found", c.found_path(), "--seconds", "12"};
  for (size_t j = 0; j < kAccounts; ++j) load_args.insert(load_args.end(), {"--payer-key", c.account_key(j)});
  for (size_t i = 0; i < kSize; ++i) load_args.insert(load_args.end(), {"--rpc", c.rpc(i)});
  BackgroundProcess load(CHAOSLOAD_PROGRAM, load_args, c.out_path(99), c.err_path(99));
  ASSERT_TRUE(eventually(seconds(60), [&] { return line_count(read_whole_file(c.found_path())) >= 40; }))
      << read_whole_file(c.err_path(99)) << c.diagnostics();

  // Ledger 3 dies without warning in the middle of the load, and comes back.
  const std::set<std::string> before_kill = c.stored_txs(3);
  ASSERT_FALSE(before_kill.empty());
  const std::string found_before_kill = read_whole_file(c.found_path());
  testing::write_test_file(c.found_path() + ".kill", found_before_kill);
  c.proc(3).kill(SIGKILL);
  std::this_thread::sleep_for(seconds(2));
  c.start(3);
  const uint64_t back_to = c.top();
  ASSERT_TRUE(eventually(seconds(120), [&] { return c.height(3) >= back_to; })) << c.diagnostics();

  // Ledger 1 stops for a few seconds (its connections stay open, its peers time it out) and
  // continues.
  c.proc(1).kill(SIGSTOP);
  std::this_thread::sleep_for(seconds(3));
  c.proc(1).kill(SIGCONT);

  ASSERT_EQ(load.wait_for(std::chrono::minutes(2)), 0) << read_whole_file(c.err_path(99));
  // The load went on through the faults (how far depends on the machine, so no fixed figure), every
  // transfer found was applied once, and none applied went unfound.
  const size_t found = line_count(read_whole_file(c.found_path()));
  EXPECT_GT(found, line_count(found_before_kill));
  EXPECT_TRUE(eventually(seconds(60), [&] { return c.accepted(0) >= found; })) << c.accepted(0) << " < " << found;
  EXPECT_EQ(c.accepted(0), found);
  const uint64_t end = c.top();
  for (size_t i = 0; i < kSize; ++i)
    ASSERT_TRUE(eventually(seconds(120), [&] { return c.height(i) >= end; })) << "ledger " << i << c.diagnostics();
  for (size_t i = 0; i < kSize; ++i) EXPECT_TRUE(c.proc(i).running()) << "ledger " << i << "\n" << c.diagnostics();

  // The same application hash at every height on every ledger, none skipped.
  const auto reference = c.hashes(0);
  for (size_t i = 0; i < kSize; ++i) {
    const auto lines = c.hashes(i);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.begin()->first, 1u) << "ledger " << i;
    // A SIGKILL between a block's commit and its line loses that one line: the killed ledger may
    // miss one height, no other ledger any.
    EXPECT_LE(lines.rbegin()->first - lines.size(), i == 3 ? 1u : 0u) << "ledger " << i << " skipped a height";
    for (const auto& [height, hash] : lines) {
      auto it = reference.find(height);
      if (it != reference.end()) {
        EXPECT_EQ(hash, it->second) << "ledger " << i << " height " << height;
      }
    }
  }

  // The killed ledger's `tx` finds every transfer found before it died, and everything it stored
  // then is still stored.
  auto check = run_program(CHAOSLOAD_PROGRAM, {"--check", c.found_path() + ".kill", "--rpc", c.rpc(3)}, 120);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, std::to_string(line_count(found_before_kill)) + " checked, 0 missing\n");
  const std::set<std::string> after = c.stored_txs(3);
  for (const std::string& h : before_kill) EXPECT_TRUE(after.contains(h)) << "ledger 3 lost transaction " << h;
  EXPECT_GT(after.size(), before_kill.size());

  // Stopped, each ledger's balances + bonds + lease holdings + burned equal the genesis supply.
  for (size_t i = 0; i < kSize; ++i) c.proc(i).kill(SIGKILL);
  auto genesis = read_genesis_file(read_whole_file(c.genesis_path()));
  ASSERT_TRUE(genesis) << genesis.error().text();
  Amount supply = 0;
  for (const auto& [key, value] : genesis->app_state.accounts) supply += amount(value);
  for (const auto& [key, value] : genesis->app_state.bonds) supply += amount(value);
  for (size_t i = 0; i < kSize; ++i) {
    auto dump = run_program(LEDGERD_PROGRAM, {"--home", c.home(i), "--genesis", c.genesis_path(), "--dump-accounts"});
    ASSERT_EQ(dump.exit_status, 0) << dump.err;
    Amount balances = 0;
    // {"accounts":[["hex","balance","nonce"],...],"burned":"N","height":H,"supply":"S"}
    for (size_t at = dump.out.find("[\""); at != std::string::npos; at = dump.out.find("[\"", at + 1)) {
      const size_t b = dump.out.find("\",\"", at) + 3;
      balances += amount(dump.out.substr(b, dump.out.find('"', b) - b));
    }
    const Amount burned = amount(*member_text(dump.out, "burned"));
    EXPECT_GT(burned, 0u) << "transfers pay fees";
    EXPECT_EQ(text(balances + c.bonds_and_leases(i) + burned), text(supply)) << "ledger " << i << ": " << dump.out;
    // The head's own totals: what is in circulation, and what was burned.
    EXPECT_EQ(text(amount(*member_text(dump.out, "supply")) + burned), text(supply)) << "ledger " << i;
  }
}

}  // namespace
}  // namespace pb
