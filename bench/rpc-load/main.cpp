// rpcload: a bounded load run over the ledger services' JSON-RPC interface (loopback only).
//
// Each client owns one funded account (a key file) and keeps at most --window of its transfers
// submitted and not yet found. Client i talks to service i mod N, so the load is spread over all
// of them while each account's transfers reach every voter in sequence order (a service relays
// what it admits in the order it admitted it; two services would race, and a transfer that
// overtakes its predecessor fails in its block). It submits with broadcast_tx_sync and asks `tx`
// for its oldest outstanding transfer every --poll-ms until it is found in a committed block. The
// run submits for --seconds (and never more than --max-transfers in all), then waits at most
// --drain seconds for the rest.
//
// Reported: transfers found per second inside [--warmup, --seconds), and the latency from the
// start of the submission to the `tx` answer that found it (median, 99th percentile, by nearest
// rank) of the transfers submitted inside that window. `tx` also finds a transfer that failed in
// its block, so the run ends by reading every account's next sequence: the transfers applied.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "pbwallet/wallet.hpp"
#include "platform/net.hpp"
#include "voter/config.hpp"
#include "voter/decimal.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: rpcload --rpc 127.0.0.1:PORT [--rpc ...] --payer-key FILE [--payer-key ...] [--window N]\n"
    "               [--seconds S] [--warmup S] [--drain S] [--max-transfers N] [--poll-ms MS]";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "rpcload: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::vector<std::string> rpc;
  std::vector<std::string> payer_keys;
  uint64_t window = 64;
  uint64_t seconds = 20;
  uint64_t warmup = 3;
  uint64_t drain = 15;
  uint64_t max_transfers = 1'000'000;
  uint64_t poll_ms = 10;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage_error(name + " needs a value");
    const std::string value = argv[++i];
    auto number = [&] {
      auto v = parse_decimal_u64(value);
      if (!v) usage_error(name + " must be a number");
      return *v;
    };
    if (name == "--rpc")
      o.rpc.push_back(value);
    else if (name == "--payer-key")
      o.payer_keys.push_back(value);
    else if (name == "--window")
      o.window = number();
    else if (name == "--seconds")
      o.seconds = number();
    else if (name == "--warmup")
      o.warmup = number();
    else if (name == "--drain")
      o.drain = number();
    else if (name == "--max-transfers")
      o.max_transfers = number();
    else if (name == "--poll-ms")
      o.poll_ms = number();
    else
      usage_error("unknown option " + name);
  }
  if (o.rpc.empty()) usage_error("give every service with --rpc");
  if (o.payer_keys.empty()) usage_error("give one funded account per client with --payer-key");
  // The load stays on this machine: only loopback services are driven.
  for (const std::string& address : o.rpc) {
    auto resolved = resolve_host_port(address);
    if (!resolved || resolved->empty()) usage_error(address + " does not resolve");
    for (const SocketAddress& a : *resolved)
      if (!a.ip().is_loopback()) usage_error(address + " is not a loopback address");
  }
  if (o.window == 0 || o.window > 1024) usage_error("--window must lie between 1 and 1024 (the sequence window)");
  if (o.seconds == 0 || o.seconds > 600) usage_error("--seconds must lie between 1 and 600");
  if (o.warmup >= o.seconds) usage_error("--warmup must be shorter than --seconds");
  if (o.drain > 600) usage_error("--drain must be at most 600");
  if (o.poll_ms == 0 || o.poll_ms > 1000) usage_error("--poll-ms must lie between 1 and 1000");
  return o;
}

struct Sample {
  double submitted = 0;  // seconds since the start of the run
  double found = 0;
};

struct Totals {
  std::mutex mutex;
  std::vector<Sample> samples;
  uint64_t refused = 0;
  uint64_t unfound = 0;
  uint64_t applied = 0;  // by the accounts' sequences
  std::vector<std::string> first_errors;
  void note_error(const std::string& e) {
    std::lock_guard lock(mutex);
    if (first_errors.size() < 5) first_errors.push_back(e);
  }
};

struct Outstanding {
  Bytes tx;
  double submitted = 0;
};

// One client: one account, its own sequence, its transfers spread over every service.
void run_client(size_t id, const SigningKey& payer, const Hash32& network, const Options& o, Clock::time_point t0,
                std::atomic<uint64_t>& budget, Totals& totals) {
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const std::string& own = o.rpc[id % o.rpc.size()];
  RpcLimits limits;
  limits.call_time = std::chrono::milliseconds(10'000);
  auto account = query_account(own, payer.public_key(), limits);
  if (!account) return totals.note_error(account.error().text());
  TransferOrder order;
  order.network = network;
  order.to.fill(0);
  order.to[0] = 0x7e;
  order.to[31] = static_cast<uint8_t>(id);
  order.amount = 1;
  order.sequence = *parse_decimal_u64(account->next);

  std::deque<Outstanding> outstanding;
  std::vector<Sample> samples;
  uint64_t refused = 0;
  const double stop_submitting = static_cast<double>(o.seconds);
  const double give_up = stop_submitting + static_cast<double>(o.drain);
  for (;;) {
    const double now = since();
    const bool submitting = now < stop_submitting;
    if (!submitting && (outstanding.empty() || now >= give_up)) break;
    while (submitting && outstanding.size() < o.window && since() < stop_submitting) {
      uint64_t left = budget.load();
      while (left > 0 && !budget.compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) break;
      const Bytes tx = sign_transfer(payer, order);
      const double at = since();
      auto s = submit_tx(own, tx, limits);
      if (!s) {
        totals.note_error(s.error().text());
        break;
      }
      if (s->code != 0) {
        // The sequence stays: the next transfer takes the same place.
        ++refused;
        totals.note_error("refused: " + s->log);
        break;
      }
      ++order.sequence;
      outstanding.push_back({tx, at});
    }
    bool progressed = false;
    while (!outstanding.empty()) {
      auto where = find_tx(own, outstanding.front().tx, limits);
      if (!where) {
        totals.note_error(where.error().text());
        break;
      }
      if (!*where) break;
      samples.push_back({outstanding.front().submitted, since()});
      outstanding.pop_front();
      progressed = true;
    }
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
  }
  const uint64_t first = *parse_decimal_u64(account->next);
  auto after = query_account(own, payer.public_key(), limits);
  if (!after) totals.note_error(after.error().text());
  std::lock_guard lock(totals.mutex);
  if (after) totals.applied += parse_decimal_u64(after->next).value_or(first) - first;
  totals.samples.insert(totals.samples.end(), samples.begin(), samples.end());
  totals.refused += refused;
  totals.unfound += outstanding.size();
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

int run(const Options& o) {
  std::vector<SigningKey> payers;
  for (const std::string& path : o.payer_keys) {
    auto key = load_key_file(path);
    if (!key) {
      std::fprintf(stderr, "rpcload: %s\n", key.error().text().c_str());
      return 1;
    }
    payers.push_back(*key);
  }
  auto network = query_network(o.rpc[0]);
  if (!network) {
    std::fprintf(stderr, "rpcload: %s\n", network.error().text().c_str());
    return 1;
  }

  Totals totals;
  std::atomic<uint64_t> budget{o.max_transfers};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (size_t i = 0; i < payers.size(); ++i)
    clients.emplace_back(run_client, i, std::cref(payers[i]), std::cref(*network), std::cref(o), t0, std::ref(budget),
                         std::ref(totals));
  for (auto& t : clients) t.join();

  const double from = static_cast<double>(o.warmup), to = static_cast<double>(o.seconds);
  uint64_t found_in_window = 0;
  std::vector<double> latencies;
  for (const Sample& s : totals.samples) {
    if (s.found >= from && s.found < to) ++found_in_window;
    if (s.submitted >= from && s.submitted < to) latencies.push_back((s.found - s.submitted) * 1000.0);
  }
  std::printf("%zu clients, %zu services, window %llu per client: %zu transfers found, %llu refused, %llu not found\n",
              payers.size(), o.rpc.size(), static_cast<unsigned long long>(o.window), totals.samples.size(),
              static_cast<unsigned long long>(totals.refused), static_cast<unsigned long long>(totals.unfound));
  std::printf("applied (the accounts' sequences moved by): %llu\n", static_cast<unsigned long long>(totals.applied));
  std::printf("finalized %.0f transfers/s between %llu s and %llu s (%llu transfers)\n",
              static_cast<double>(found_in_window) / (to - from), static_cast<unsigned long long>(o.warmup),
              static_cast<unsigned long long>(o.seconds), static_cast<unsigned long long>(found_in_window));
  const size_t measured = latencies.size();
  const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  std::printf("submission to found: median %.0f ms, 99th percentile %.0f ms (%zu transfers)\n", median, p99, measured);
  for (const std::string& e : totals.first_errors) std::fprintf(stderr, "rpcload: %s\n", e.c_str());
  return totals.samples.empty() ? 1 : 0;
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) { return pb::run(pb::parse_options(argc, argv)); }
