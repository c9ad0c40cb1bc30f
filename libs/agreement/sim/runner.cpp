// agreement-sim: runs the committee simulator over a range of seeds on every core and prints a
// summary line; every failing seed is printed with its setup, its violations and a trace.
//
//   agreement-sim --voters N|A..B --seeds FROM..TO [--faults all|none|LIST] [--threads K]
//                 [--timeout-ms MS] [--fault-timeouts K] [--blocks K] [--window-ms MS] [--trace]

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agreement/sim/simulator.hpp"

namespace {

constexpr const char* kUsage =
    "usage: agreement-sim --voters N|A..B --seeds FROM..TO [--faults all|none|LIST] [--threads K] "
    "[--timeout-ms MS] [--fault-timeouts K] [--blocks K] [--window-ms MS] [--trace]\n"
    "  LIST is a comma list of crash, restart, equivocate, double-vote, far-future, forge, partition, lossy,\n"
    "  flood, claim-ahead\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "agreement-sim: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "A..B" or "A".
bool parse_range(std::string_view s, uint64_t& lo, uint64_t& hi) {
  const size_t dots = s.find("..");
  if (dots == std::string_view::npos) {
    if (!parse_u64(s, lo)) return false;
    hi = lo;
    return true;
  }
  return parse_u64(s.substr(0, dots), lo) && parse_u64(s.substr(dots + 2), hi) && lo <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t voters_lo = 0, voters_hi = 0, seed_lo = 0, seed_hi = 0;
  bool have_voters = false, have_seeds = false, trace = false;
  uint32_t faults = pb::sim::kAllFaults;
  uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
  pb::sim::SimConfig base;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--voters") {
      if (!parse_range(value(), voters_lo, voters_hi) || voters_lo < 4 || voters_hi > 100) {
        usage_error("--voters takes N or A..B with 4 <= A <= B <= 100");
      }
      have_voters = true;
    } else if (arg == "--seeds") {
      if (!parse_range(value(), seed_lo, seed_hi)) usage_error("--seeds takes FROM..TO");
      have_seeds = true;
    } else if (arg == "--faults") {
      auto f = pb::sim::parse_faults(value());
      if (!f) usage_error("unknown fault kind");
      faults = *f;
    } else if (arg == "--threads") {
      if (!parse_u64(value(), threads) || threads == 0) usage_error("--threads takes a positive number");
    } else if (arg == "--timeout-ms") {
      if (!parse_u64(value(), base.timeout_ms) || base.timeout_ms < 20) usage_error("--timeout-ms takes at least 20");
    } else if (arg == "--blocks") {
      if (!parse_u64(value(), base.liveness_blocks)) usage_error("--blocks takes a number");
    } else if (arg == "--fault-timeouts") {
      if (!parse_u64(value(), base.fault_timeouts)) usage_error("--fault-timeouts takes a number");
    } else if (arg == "--window-ms") {
      if (!parse_u64(value(), base.liveness_window_ms)) usage_error("--window-ms takes a number");
    } else if (arg == "--trace") {
      trace = true;
    } else {
      usage_error("unknown option " + std::string(arg));
    }
  }
  if (!have_voters || !have_seeds) usage_error("--voters and --seeds are required");

  const uint64_t count = seed_hi - seed_lo + 1;
  std::atomic<uint64_t> next{0}, blocks{0}, failed{0}, peak{0}, delay{0}, submitted{0}, finalized{0};
  auto raise = [](std::atomic<uint64_t>& to, uint64_t v) {
    for (uint64_t cur = to.load(); v > cur && !to.compare_exchange_weak(cur, v);) {
    }
  };
  std::mutex print;
  const auto start = std::chrono::steady_clock::now();

  auto worker = [&] {
    for (uint64_t k = next++; k < count; k = next++) {
      pb::sim::SimConfig config = base;
      config.seed = seed_lo + k;
      config.voters = static_cast<uint16_t>(voters_lo + config.seed % (voters_hi - voters_lo + 1));
      config.faults = faults;
      config.trace = trace;
      pb::sim::SimResult r = pb::sim::run_simulation(config);
      blocks += r.blocks_finalized;
      for (uint64_t b : r.peak_bytes) raise(peak, b);
      raise(delay, r.max_tx_delay);
      submitted += r.txs_submitted;
      finalized += r.txs_finalized;
      if (r.violations.empty() && !trace) continue;
      if (!r.violations.empty()) {
        ++failed;
        if (!trace) {
          // The run is deterministic: run it again with the trace on to show what happened.
          config.trace = true;
          r = pb::sim::run_simulation(config);
        }
      }
      std::lock_guard lock(print);
      std::fputs(pb::sim::describe_failure(r, trace ? r.trace.size() : 400).c_str(), stdout);
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < std::min(threads, count); ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "agreement-sim: seeds %llu, voters %llu..%llu, faults %s, blocks finalized %llu, violations %llu, "
      "%.1f s on %llu threads\n"
      "  transactions submitted %llu, finalized %llu, most iterations one waited after the heal %llu;"
      " most bytes an honest voter's engine held %.1f MiB\n",
      static_cast<unsigned long long>(count), static_cast<unsigned long long>(voters_lo),
      static_cast<unsigned long long>(voters_hi), pb::sim::fault_names(faults).c_str(),
      static_cast<unsigned long long>(blocks.load()), static_cast<unsigned long long>(failed.load()), seconds,
      static_cast<unsigned long long>(std::min(threads, count)), static_cast<unsigned long long>(submitted.load()),
      static_cast<unsigned long long>(finalized.load()), static_cast<unsigned long long>(delay.load()),
      static_cast<double>(peak.load()) / (1 << 20));
  return failed == 0 ? 0 : 1;
}
