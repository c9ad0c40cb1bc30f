#include "voterd/print_host.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "voter/peers.hpp"

namespace pb {

std::string block_line(const Block& block) {
  return fmt::format("block {} {} {} {}", block.iteration, hex32(block_hash(block)), hex32(block.parent),
                     block.txs.size());
}

std::vector<SharedTx> PrintHost::select_txs(std::span<const SharedTx> candidates) {
  size_t n = std::min(candidates.size(), kPrintHostMaxTxs);
  return std::vector<SharedTx>(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n));
}

void PrintHost::apply_block(uint64_t, const Block& block, const std::optional<Certificate>&) {
  std::string line = block_line(block);
  line.push_back('\n');
  // Standard output's own stream lock is the one every writer in the process takes, so the line
  // and its flush stay whole whatever else prints.
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace pb
