#pragma once
// Throughput and latency of a load run from two cumulative series: how many transactions had been
// released for sending, and how many had been printed in finalized blocks, each over time. Block
// lines carry counts, not transaction ids, and a committee takes transactions oldest first, so the
// k-th transaction released is taken as the one that made the printed count reach k.

#include <cstdint>
#include <vector>

namespace pb {

struct CountAt {
  double seconds = 0;  // since the start of the run
  uint64_t count = 0;  // cumulative, never decreasing
};

struct LoadReport {
  uint64_t finalized_in_window = 0;
  double throughput = 0;    // transactions finalized per second inside the window
  uint64_t measured = 0;    // transactions released inside the window and finalized at all
  uint64_t unfinished = 0;  // released inside the window, never seen finalized
  double median_ms = 0;
  double p99_ms = 0;
};

// The figures for the window [from, to): throughput counts the transactions finalized in it;
// latency covers every transaction released in it (released k-th at the time the released count
// first reached k, finalized when the printed count first reached k). Percentiles are by nearest
// rank.
LoadReport summarize_load(const std::vector<CountAt>& released, const std::vector<CountAt>& finalized, double from,
                          double to);

}  // namespace pb
