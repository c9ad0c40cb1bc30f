#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ledgerd/genesis/genesis.hpp"

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

extern "C" void LLVMFuzzerCustomSeeds(std::vector<std::vector<uint8_t>>* out) {
  const std::string id(64, 'a');
  out->push_back(bytes(R"({"chain_id":"c","x":[1,{"y":null}],"app_state":{"network":")" + id +
                       R"(","peers":{"0011":"::FFFF:0102:0304","aa":"10.0.0.1"},"accounts":{")" + id +
                       R"(":"5"},"bonds":{")" + id + R"(":"1000000000000"},"payment_profile":{"short-blocks":null},)"
                       R"("fees":["1","2"],"state_commitment":true,"voters":{"2":{"payout":"p","stake":"s"}},)"
                       R"("stake":{"period":1,"seats":4,"approvers":["a","a"],"candidates":{"2":["o","k","a\tb\u00e9"]}}}})"));
  out->push_back(bytes(R"(["c",[")" + id + R"(",{},{},{},null,null,false,{},null]])"));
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
