#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "common/ip_address.hpp"
#include "common/result.hpp"
#include "ledgerd/genesis/genesis.hpp"

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  const std::string id(64, 'a');
  out->push_back(bytes(
      R"({"chain_id":"c","x":[1,{"y":null}],"app_state":{"network":")" + id +
      R"(","peers":{"0011":"::FFFF:0102:0304","aa":"10.0.0.1"},"accounts":{")" + id + R"(":"5"},"bonds":{")" + id +
      R"(":"1000000000000"},"payment_profile":{"short-blocks":null},)"
      R"("fees":["1","2"],"state_commitment":true,"voters":{"2":{"payout":"p","stake":"s"}},)"
      R"("stake":{"period":1,"seats":4,"approvers":["a","a"],"candidates":{"2":["o","k","a\tb\u00e9"]}}}})"));
  out->push_back(bytes(R"(["c",[")" + id + R"(",{},{},{},null,null,false,{},null]])"));

  // A whole genesis as our own writer spells it, with real keys, for the checks past the reader.
  auto key = [](uint8_t n) { return pb::to_hex(pb::SigningKey::from_seed(pb::Seed32{n}).public_key()); };
  pb::Genesis g;
  g.network = key(1);
  g.peers[std::string(40, 'b')] = pb::IpAddress::v4(127, 0, 0, 1);
  g.peers[std::string(40, 'c')] = *pb::parse_ip_address("::1");
  g.accounts[key(2)] = "1000000000000";
  g.accounts[key(3)] = "5";
  g.bonds[key(4)] = "2000000000";
  g.payment_profile = pb::PaymentProfile::ShortBlocks;
  g.fees = pb::GenesisFees{"5000", "50"};
  g.state_commitment = true;
  for (uint8_t v = 0; v < 4; ++v) g.voters[std::to_string(v)] = pb::GenesisVoter{key(10 + v), "1000000"};
  pb::GenesisStake stake;
  stake.period = 100;
  stake.seats = 4;
  stake.approvers = {key(20), key(21)};
  stake.candidates[key(30)] = pb::GenesisCandidate{key(31), key(32), "10.0.0.7:26656"};
  g.stake = stake;
  out->push_back(bytes(R"({"chain_id":"bank-1","app_state":)" + pb::genesis_json(g) + "}"));
  g.stake.reset();
  g.fees.reset();
  g.payment_profile.reset();
  out->push_back(bytes(R"({"chain_id":"bank-2","app_state":)" + pb::genesis_json(g) + "}"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = pb::read_genesis_file(text);
  if (!file) return 0;
  // The canonical text reads back to the same genesis and is its own canonical text.
  const std::string canonical = pb::genesis_json(file->app_state);
  auto again = pb::read_genesis(canonical);
  if (!again) pb::die("canonical genesis text does not read back: " + again.error().text());
  if (!(*again == file->app_state)) pb::die("canonical genesis text reads back to another genesis");
  if (pb::genesis_json(*again) != canonical) pb::die("canonical genesis text is not stable");
  (void)pb::build_genesis_config(std::move(*file));
  return 0;
}
