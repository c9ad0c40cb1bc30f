// mkgenesis: writes a demo genesis for a committee whose voters hold keys made by `voterd keygen`.
// Every voter is bonded with the same amount (1,000 coins unless told otherwise) and receives its
// fee share on its own key's account; optional funded accounts get fresh key files (owner-only,
// made like voter keys) so that transfers can be signed from them. The genesis goes to standard
// output; the chain id every voter derives from it is the SHA-256 of exactly those bytes.
//
//   mkgenesis --chain-id TEXT --voter-key FILE [--voter-key FILE ...]
//             [--accounts DIR --count N] [--balance UNITS] [--bond UNITS] [--fee UNITS]

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "ledgerd/init/init_chain.hpp"
#include "platform/random.hpp"
#include "voter/config.hpp"
#include "voter/decimal.hpp"
#include "voterd/keygen.hpp"

namespace pb {
namespace {

constexpr const char* kUsage =
    "usage: mkgenesis --chain-id TEXT --voter-key FILE [--voter-key FILE ...]\n"
    "                 [--accounts DIR --count N] [--balance UNITS] [--bond UNITS] [--fee UNITS]";

[[noreturn]] void fail_with(const std::string& why, bool usage) {
  std::fprintf(stderr, "mkgenesis: %s\n", why.c_str());
  if (usage) std::fprintf(stderr, "%s\n", kUsage);
  std::exit(usage ? 2 : 1);
}

struct Options {
  std::string chain_id;
  std::vector<std::string> voter_keys;
  std::string accounts_dir;
  uint64_t count = 0;
  std::string balance = "1000000000000000";  // a million coins per funded account
  std::string bond = "1000000000000";        // 1,000 coins, the least bond a genesis accepts
  std::string fee = "500";                   // base units per signature
};

Options parse_options(int argc, char** argv) {
  Options o;
  bool count_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) fail_with(name + " needs a value", true);
    const std::string value = argv[++i];
    const auto units = [&] {
      if (!parse_decimal_u64(value) || (value.size() > 1 && value[0] == '0'))
        fail_with(name + " must be a plain decimal number", true);
      return value;
    };
    if (name == "--chain-id")
      o.chain_id = value;
    else if (name == "--voter-key")
      o.voter_keys.push_back(value);
    else if (name == "--accounts")
      o.accounts_dir = value;
    else if (name == "--count")
      o.count = *parse_decimal_u64(units()), count_given = true;
    else if (name == "--balance")
      o.balance = units();
    else if (name == "--bond")
      o.bond = units();
    else if (name == "--fee")
      o.fee = units();
    else
      fail_with("unknown option " + name, true);
  }
  if (o.chain_id.empty()) fail_with("--chain-id is required", true);
  // Written into the JSON text as it stands, so only characters that need no escape.
  for (char c : o.chain_id)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\')
      fail_with("--chain-id takes visible ASCII characters other than quotes and backslashes", true);
  if (o.voter_keys.empty()) fail_with("give every voter's key file with --voter-key", true);
  if (o.voter_keys.size() > 65536) fail_with("at most 65536 voters", true);
  if (count_given != !o.accounts_dir.empty()) fail_with("--accounts and --count go together", true);
  if (o.count > 10000) fail_with("--count must be at most 10000", true);
  return o;
}

int run(const Options& o) {
  Genesis g;
  Key32 network{};
  if (!fill_random(network)) fail_with("no random bytes for the network id", false);
  network[0] |= 1;  // never the all-zero id a genesis refuses
  g.network = to_hex(network);

  for (size_t i = 0; i < o.voter_keys.size(); ++i) {
    auto key = load_key_file(o.voter_keys[i]);
    if (!key) fail_with(key.error().text(), false);
    const Key32 voter = key->public_key();
    const std::string id = to_hex(voter);
    if (g.bonds.contains(id)) fail_with(fmt::format("{} repeats a voter's key", o.voter_keys[i]), false);
    g.bonds[id] = o.bond;
    // A bond's node id is the first 20 bytes of the SHA-256 of its key; the address is where the
    // demo committee runs.
    const Hash32 digest = sha256(voter);
    g.peers[to_hex(ByteView(digest.data(), 20))] = *parse_ip_address("127.0.0.1");
    g.voters[std::to_string(i)] = GenesisVoter{id, o.bond};
  }
  g.fees = GenesisFees{o.fee, "50"};

  for (uint64_t i = 0; i < o.count; ++i) {
    const std::string path = fmt::format("{}/account{}.key", o.accounts_dir, i);
    auto account = generate_key_file(path);
    if (!account) fail_with(account.error().text(), false);
    g.accounts[to_hex(*account)] = o.balance;
  }

  const std::string text = fmt::format("{{\"chain_id\":\"{}\",\"app_state\":{}}}\n", o.chain_id, genesis_json(g));
  // What every ledgerd checks at start and when it loads the genesis, so a bad demo fails here.
  auto file = read_genesis_file(text);
  if (!file) fail_with(file.error().text(), false);
  auto config = build_genesis_config(std::move(*file));
  if (!config) fail_with(config.error().text(), false);
  if (auto request = build_init_chain(*config); !request) fail_with(request.error().text(), false);

  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    fail_with("writing the genesis to standard output failed", false);
  return 0;
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) { return pb::run(pb::parse_options(argc, argv)); }
