#pragma once
// The body of the ledgerd program. Every mode begins with the same start: the genesis file is read
// whole and validated, and the values every mode needs are derived from it, before any file of the
// data directory is touched. Then exactly one mode runs: the inspect mode, the dump mode (both
// read-only, see read_only_modes.hpp) or the run mode (run_mode.hpp).

#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/genesis/genesis.hpp"
#include "ledgerd/main/command_line.hpp"

namespace pb {

inline constexpr std::string_view kDatabaseFileName = "state.sqlite3";
inline constexpr std::string_view kWriterLockFileName = "writer.lock";
inline constexpr std::string_view kSignedMarkFileName = "agreement-signed";

// `home` joined with a file name inside it ("home/state.sqlite3"; no doubled slash).
std::string bank_file_path(const std::string& home, std::string_view name);

// What the common start derives from the command line and the genesis file.
struct LedgerStart {
  std::string database_path;  // <home>/state.sqlite3; nothing has looked at it yet
  Bytes genesis_bytes;        // the genesis file byte for byte
  GenesisConfig genesis;      // parsed and validated, with the network id and genesis root
  // SHA-256 of the genesis bytes: the chain id of the embedded voter node. One byte more of
  // whitespace in the file changes it although the genesis root stays.
  Hash32 engine_chain_id{};
};

// The common start: joins the database path, reads the genesis file (the system's error unchanged
// on failure), parses it (the JSON reader's message), validates it (build_genesis_config's
// messages, first failing check first) and hashes its bytes. Touches nothing but the genesis file.
Result<LedgerStart> common_start(const Options& options);

// The common start, then one mode. Returns success only from the inspect and dump modes, after
// their line is printed; the run mode returns only on failure. Every file and lock a failed start
// opened is closed before this returns.
Status ledger_main(const Options& options);

// The program's entry: parses the command line (help and parse failures end the process with
// status 0 or 2 before anything else), runs ledger_main, and on failure writes "Error: " with the
// error's debug form on standard error. Returns the exit status: 0 or 1.
int run_ledgerd(int argc, const char* const* argv);

}  // namespace pb
