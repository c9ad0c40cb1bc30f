/*
 * Reads both series at the window's edges and subtracts to get counts, then walks the transaction
 * numbers released between them for latencies. Samples must be in time order, because the lookup
 * stops at the first late one.
 */
#include "load_report.hpp"

#include <algorithm>
#include <cmath>

namespace pb {
namespace {

// The cumulative count just before time t.
uint64_t count_before(const std::vector<CountAt>& series, double t) {
  uint64_t c = 0;
  for (const CountAt& p : series) {
    if (p.seconds >= t) break;
    c = p.count;
  }
  return c;
}

double nearest_rank(const std::vector<double>& sorted, double fraction) {
  // For 10 values, 0.99 gives ceil(9.9) = 10, the last element; an empty vector must not get here.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

LoadReport summarize_load(const std::vector<CountAt>& released, const std::vector<CountAt>& finalized, double from,
                          double to) {
  LoadReport r;
  r.finalized_in_window = count_before(finalized, to) - count_before(finalized, from);
  if (to > from) r.throughput = static_cast<double>(r.finalized_in_window) / (to - from);

  // Both series rise monotonically, so one pass with a cursor in each pairs every k.
  uint64_t first = count_before(released, from) + 1, last = count_before(released, to);
  std::vector<double> latencies;
  size_t ri = 0, fi = 0;
  // A sample that jumps from 3 to 7 gives transactions 4 to 7 the same time.
  for (uint64_t k = first; k <= last; ++k) {
    while (ri < released.size() && released[ri].count < k) ++ri;
    while (fi < finalized.size() && finalized[fi].count < k) ++fi;
    if (fi == finalized.size()) {
      // No later k can be reached either: stopping at k = 8 with last = 10 leaves 3.
      r.unfinished = last - k + 1;
      break;
    }
    latencies.push_back((finalized[fi].seconds - released[ri].seconds) * 1000.0);
  }
  r.measured = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    r.median_ms = nearest_rank(latencies, 0.5);
    r.p99_ms = nearest_rank(latencies, 0.99);
  }
  return r;
}

}  // namespace pb
