#pragma once
// The host of the stand-alone voter: it accepts every transaction and proposal, keeps no state,
// stores nothing, and prints one line per finalized block.

#include <string>

#include "voter/host.hpp"

namespace pb {

// The most transactions one own proposal carries.
inline constexpr size_t kPrintHostMaxTxs = 1000;

// "block {iteration} {hash} {parent} {count}" with the hashes as 64 lower-case hex digits (the
// parent of the first block is 64 zeros) and no line end.
std::string block_line(const Block& block);

class PrintHost final : public StatelessHost {
 public:
  // The first kPrintHostMaxTxs candidates, in their order.
  std::vector<SharedTx> select_txs(std::span<const SharedTx> candidates) override;
  // Writes the block line and a line end to standard output in one piece and flushes it; a failed
  // write is ignored (the block still counts as applied). The height and certificate are unused, so
  // blocks handed over again after a restart are printed again.
  void apply_block(uint64_t height, const Block& block, const std::optional<Certificate>& certificate) override;
};

}  // namespace pb
