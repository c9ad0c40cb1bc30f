#pragma once
// Shared pieces of the ledgerd start-up tests: a small valid genesis, the real program run in a
// child process, and direct looks into a data directory.

#include <string>
#include <vector>

#include "platform/testing/child.hpp"

namespace pb::testing {

std::string rep(char c, size_t n = 64);
inline const std::string kNetworkHex = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}();

// A genesis file with two bonds of 1,000 coins, two peers and two funded accounts ("1..1" holds
// 5000, "2..2" holds 7). `app_state_extra` is appended inside app_state; `chain` is spliced raw.
std::string bank_genesis(const std::string& chain = "bank-test", const std::string& app_state_extra = "");

// Runs the real ledgerd with the arguments (no shell); killed after 60 s.
ChildResult run_ledgerd(const std::vector<std::string>& args);

// Arguments of the run mode for a voter (the peers and key files are never read by these tests).
std::vector<std::string> run_args(const std::string& home, const std::string& genesis);

std::string first_line(const std::string& text);
bool path_exists(const std::string& path);
// The head's (height, hex of genesis) or "" when the database has no head row.
std::string head_summary(const std::string& database);

}  // namespace pb::testing
