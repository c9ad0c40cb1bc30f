#include "ledgerd/main/ledger_main.hpp"

#include <cstdio>

#include "common/hash.hpp"
#include "ledgerd/main/error_report.hpp"
#include "ledgerd/main/read_only_modes.hpp"
#include "ledgerd/main/run_mode.hpp"
#include "platform/files.hpp"

namespace pb {

std::string bank_file_path(const std::string& home, std::string_view name) {
  std::string path = home;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

Status print_output_line(const std::string& line) {
  const std::string text = line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail("writing to standard output failed");
  return {};
}

Result<LedgerStart> common_start(const Options& options) {
  LedgerStart start;
  start.database_path = bank_file_path(options.home, kDatabaseFileName);
  start.genesis_bytes = PB_TRY(read_file(options.genesis));
  GenesisFile file = PB_TRY(read_genesis_file(as_chars(start.genesis_bytes)));
  start.genesis = PB_TRY(build_genesis_config(std::move(file)));
  start.engine_chain_id = sha256(start.genesis_bytes);
  return start;
}

Status ledger_main(const Options& options) {
  const LedgerStart start = PB_TRY(common_start(options));
  // Both flags given: the inspect mode alone runs.
  if (options.inspect_snapshot) return print_output_line(PB_TRY(inspect_snapshot(start)));
  if (options.dump_accounts) return print_output_line(PB_TRY(dump_accounts(start)));
  return run_mode(options, start);
}

int run_ledgerd(int argc, const char* const* argv) {
  const Options options = parse_ledgerd_command_line_or_exit(argc, argv);
  auto result = ledger_main(options);
  if (result) return 0;
  const std::string report = error_report(result.error());
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace pb
