#pragma once
// The files a local committee of ledgerd needs, shared by the committee and fault tests: voter key
// files from fixed seeds, a peers file on free loopback ports and a demo genesis with funded
// accounts made by mkgenesis (MKGENESIS_PROGRAM), all in one temporary folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "platform/net.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voterd/keygen.hpp"

namespace pb {

// Writes `dir`/v{i}.key (seed bytes seed_base + i), `dir`/peers and `dir`/genesis.json, and
// `accounts` funded accounts' key files `dir`/account{i}.key. The listeners bound for the peers'
// ports are appended to `holders`, which the caller keeps until the ports are all chosen so that
// they differ from each other and from any it bound itself.
inline void write_committee_files(const testing::TempDir& dir, size_t size, uint8_t seed_base,
                                  const std::string& chain_id, size_t accounts, std::vector<TcpListener>& holders) {
  std::string peers = "# " + chain_id + "\n";
  std::vector<std::string> args = {"--chain-id", chain_id,  "--accounts",
                                   dir.file(""), "--count", std::to_string(accounts)};
  for (size_t i = 0; i < size; ++i) {
    holders.push_back(*TcpListener::bind(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0)));
    const std::string key_path = dir.file("v" + std::to_string(i) + ".key");
    Seed32 seed;
    seed.fill(static_cast<uint8_t>(seed_base + i));
    auto key = write_key_file(key_path, seed);
    EXPECT_TRUE(key) << key.error().text();
    peers += std::to_string(i) + " 127.0.0.1:" + std::to_string(holders.back().local_address()->port()) + " " +
             to_hex(*key) + "\n";
    args.insert(args.end(), {"--voter-key", key_path});
  }
  testing::write_test_file(dir.file("peers"), peers);
  auto made = testing::run_program(MKGENESIS_PROGRAM, args);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  testing::write_test_file(dir.file("genesis.json"), made.out);
}

}  // namespace pb
