// rpcload: a bounded load run over the ledger services' JSON-RPC interface (loopback only).
//
// The funded accounts (--payer-key) are shared out among --clients clients, each owning the same
// number of them; client i talks to service i mod N, so the load is spread over all of them while
// each account's transfers reach every voter in sequence order (a service relays what it admits
// in the order it admitted it; two services would race, and a transfer that overtakes its
// predecessor fails in its block). Each of a client's accounts has its own thread and connection,
// so a client has as many submissions in flight as it owns accounts, and each account keeps at
// most --window of its transfers submitted and not yet found. The run submits for --seconds (and
// never more than --max-transfers in all), then waits at most --drain seconds for the rest. With
// --presign N each account signs its first N transfers before the clock starts, as wallets on
// their own machines would: client and services share this host, and the signing would take
// processors from the ledgers being measured.
//
// Transfers are found one of two ways (--find):
//   tx     a wallet's way: each account asks `tx` for its oldest outstanding transfer every
//          --poll-ms until it is found in a committed block;
//   block  a watcher's way: one watcher per service reads each committed block once with
//          `owned_block` (its transactions and their codes, in order) and finds every transfer of
//          that service's clients in it; accounts only submit.
//
// Reported: transfers found per second inside [--warmup, --seconds), and the latency from the
// start of the submission to the answer that found it (median, 99th percentile, by nearest rank)
// of the transfers submitted inside that window. A transfer found may still have failed in its
// block, so the run ends by reading every account's next sequence: the transfers applied (and the
// watcher counts the codes it saw).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    "usage: rpcload --rpc 127.0.0.1:PORT [--rpc ...] --payer-key FILE [--payer-key ...] [--clients N]\n"
    "               [--window N] [--find tx|block] [--seconds S] [--warmup S] [--drain S]\n"
    "               [--max-transfers N] [--poll-ms MS] [--presign N]";

// A service admits 16 connections from one client address: an account holds one at a time, and a
// watcher one more.
constexpr size_t kConnectionsPerService = 16;

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "rpcload: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

enum class FindBy { Tx, Block };

struct Options {
  std::vector<std::string> rpc;
  std::vector<std::string> payer_keys;
  uint64_t clients = 0;  // 0: one per account
  uint64_t window = 64;
  FindBy find = FindBy::Tx;
  uint64_t seconds = 20;
  uint64_t warmup = 3;
  uint64_t drain = 15;
  uint64_t max_transfers = 1'000'000;
  uint64_t poll_ms = 10;
  uint64_t presign = 0;  // transfers each account signs before the clock starts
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
    else if (name == "--clients")
      o.clients = number();
    else if (name == "--window")
      o.window = number();
    else if (name == "--find" && (value == "tx" || value == "block"))
      o.find = value == "tx" ? FindBy::Tx : FindBy::Block;
    else if (name == "--find")
      usage_error("--find is tx or block");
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
    else if (name == "--presign")
      o.presign = number();
    else
      usage_error("unknown option " + name);
  }
  if (o.rpc.empty()) usage_error("give every service with --rpc");
  if (o.payer_keys.empty()) usage_error("give the funded accounts with --payer-key");
  // The load stays on this machine: only loopback services are driven.
  for (const std::string& address : o.rpc) {
    auto resolved = resolve_host_port(address);
    if (!resolved || resolved->empty()) usage_error(address + " does not resolve");
    for (const SocketAddress& a : *resolved)
      if (!a.ip().is_loopback()) usage_error(address + " is not a loopback address");
  }
  if (o.clients == 0) o.clients = o.payer_keys.size();
  if (o.clients > o.payer_keys.size() || o.payer_keys.size() % o.clients != 0)
    usage_error("every client owns the same number of accounts: --clients must divide the accounts");
  // Client i's accounts all talk to service i mod N.
  const size_t per_client = o.payer_keys.size() / o.clients;
  const size_t busiest = (o.clients + o.rpc.size() - 1) / o.rpc.size() * per_client + (o.find == FindBy::Block);
  if (busiest > kConnectionsPerService)
    usage_error(fmt::format("{} connections to one service: a service admits {} from one address", busiest,
                            kConnectionsPerService));
  if (o.window == 0 || o.window > 1024) usage_error("--window must lie between 1 and 1024 (the sequence window)");
  if (o.seconds == 0 || o.seconds > 600) usage_error("--seconds must lie between 1 and 600");
  if (o.warmup >= o.seconds) usage_error("--warmup must be shorter than --seconds");
  if (o.drain > 600) usage_error("--drain must be at most 600");
  if (o.poll_ms == 0 || o.poll_ms > 1000) usage_error("--poll-ms must lie between 1 and 1000");
  if (o.presign > 20'000) usage_error("--presign must be at most 20000");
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
  uint64_t applied = 0;          // by the accounts' sequences
  uint64_t failed_in_block = 0;  // codes other than 0 the watchers saw
  uint64_t blocks_read = 0;
  std::vector<std::string> first_errors;
  void note_error(const std::string& e) {
    std::lock_guard lock(mutex);
    if (first_errors.size() < 5) first_errors.push_back(e);
  }
};

struct Run {
  const Options& o;
  Clock::time_point t0;
  std::atomic<uint64_t> budget;
  Totals totals;
  double since() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }
};

// What a watcher finds for one account: the transfers (by their bytes in hex, as blocks list them)
// submitted to its service and not yet seen in a block, and for each account the number found.
struct Watch {
  std::mutex mutex;
  struct Pending {
    size_t account = 0;
    double submitted = 0;
  };
  std::unordered_map<std::string, Pending> pending;
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> found;  // per account of this run
  std::atomic<bool> done{false};
  // Told after every block read that found something: accounts with a full window wait on it
  // instead of polling, so the client's own wake-ups do not take processors from the ledgers.
  std::condition_variable found_more;
};

// Reads the service's committed blocks one after another from `from`, once each, until told to stop.
void run_watcher(const std::string& address, uint64_t from, Run& run, Watch& watch) {
  RpcLimits limits;
  limits.call_time = std::chrono::milliseconds(10'000);
  std::vector<Sample> samples;
  uint64_t failed = 0, blocks = 0;
  for (uint64_t height = from; !watch.done.load();) {
    auto block = rpc_call(address, "owned_block", fmt::format("{{\"height\":\"{}\"}}", height), limits);
    if (!block) {
      run.totals.note_error(block.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(run.o.poll_ms));
      continue;
    }
    if (block->is_null()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(run.o.poll_ms));
      continue;
    }
    const double at = run.since();
    const JsonValue* txs = block->find("txs");
    const JsonValue* codes = block->find("codes");
    if (txs && txs->is_array()) {
      std::lock_guard lock(watch.mutex);
      for (size_t i = 0; i < txs->items.size(); ++i) {
        if (!txs->items[i].is_string()) continue;
        auto it = watch.pending.find(txs->items[i].text);
        if (it == watch.pending.end()) continue;
        samples.push_back({it->second.submitted, at});
        watch.found[it->second.account]->fetch_add(1);
        watch.pending.erase(it);
        if (codes && codes->is_array() && i < codes->items.size() && codes->items[i].as_u64() != uint64_t{0}) ++failed;
      }
    }
    watch.found_more.notify_all();
    ++blocks;
    ++height;
  }
  std::lock_guard lock(run.totals.mutex);
  run.totals.samples.insert(run.totals.samples.end(), samples.begin(), samples.end());
  run.totals.failed_in_block += failed;
  run.totals.blocks_read += blocks;
}

struct Outstanding {
  Bytes tx;
  double submitted = 0;
};

// An account before the run: its first sequence and the transfers signed for it ahead of time.
// Signing is the wallet's work, done on the wallet's machine; here client and services share one
// host, so what can be signed before the clock starts is, and leaves the processors to the ledgers.
struct AccountStart {
  std::optional<uint64_t> first_sequence;  // none when the account could not be read
  std::deque<Bytes> signed_ahead;          // sequences first_sequence, first_sequence + 1, ...
};

TransferOrder transfer_order(size_t id, const Hash32& network, uint64_t sequence) {
  TransferOrder order;
  order.network = network;
  order.to.fill(0);
  order.to[0] = 0x7e;
  order.to[30] = static_cast<uint8_t>(id >> 8);
  order.to[31] = static_cast<uint8_t>(id);
  order.amount = 1;
  order.sequence = sequence;
  return order;
}

void prepare_account(size_t id, const std::string& service, const SigningKey& payer, const Hash32& network,
                     uint64_t presign, Totals& totals, AccountStart& out) {
  RpcLimits limits;
  limits.call_time = std::chrono::milliseconds(10'000);
  auto account = query_account(service, payer.public_key(), limits);
  if (!account) return totals.note_error(account.error().text());
  out.first_sequence = parse_decimal_u64(account->next);
  if (!out.first_sequence) return totals.note_error(fmt::format("account {}: no next sequence", id));
  TransferOrder order = transfer_order(id, network, *out.first_sequence);
  for (uint64_t i = 0; i < presign; ++i, ++order.sequence) out.signed_ahead.push_back(sign_transfer(payer, order));
}

// One account: its own sequence and connection, its transfers to its client's service.
void run_account(size_t id, const std::string& service, const SigningKey& payer, const Hash32& network, Run& run,
                 Watch* watch, AccountStart& start) {
  const Options& o = run.o;
  RpcLimits limits;
  limits.call_time = std::chrono::milliseconds(10'000);
  if (!start.first_sequence) return;
  TransferOrder order = transfer_order(id, network, *start.first_sequence);

  std::deque<Outstanding> outstanding;  // finding by tx
  uint64_t submitted = 0;               // finding by block: the watcher counts what it found
  const auto in_flight = [&]() -> uint64_t {
    if (!watch) return outstanding.size();
    // A submission that failed on the way may still have been admitted and found.
    const uint64_t found = watch->found[id]->load();
    return found >= submitted ? 0 : submitted - found;
  };
  std::vector<Sample> samples;
  uint64_t refused = 0;
  const double stop_submitting = static_cast<double>(o.seconds);
  const double give_up = stop_submitting + static_cast<double>(o.drain);
  for (;;) {
    const double now = run.since();
    const bool submitting = now < stop_submitting;
    if (!submitting && (in_flight() == 0 || now >= give_up)) break;
    bool progressed = false;
    while (submitting && in_flight() < o.window && run.since() < stop_submitting) {
      uint64_t left = run.budget.load();
      while (left > 0 && !run.budget.compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) break;
      // A refused transfer is offered again: the next one takes the same sequence.
      const Bytes tx = start.signed_ahead.empty() ? sign_transfer(payer, order) : start.signed_ahead.front();
      const double at = run.since();
      std::string hex;
      if (watch) {
        hex = to_hex(tx);
        std::lock_guard lock(watch->mutex);
        watch->pending[hex] = Watch::Pending{id, at};
      }
      auto s = submit_tx(service, tx, limits);
      if (!s || s->code != 0) {
        if (watch) {
          std::lock_guard lock(watch->mutex);
          watch->pending.erase(hex);
        }
        // The sequence stays: the next transfer takes the same place.
        if (!s) {
          run.totals.note_error(s.error().text());
        } else {
          ++refused;
          run.totals.note_error("refused: " + s->log);
        }
        break;
      }
      if (!start.signed_ahead.empty()) start.signed_ahead.pop_front();
      ++order.sequence;
      ++submitted;
      progressed = true;
      if (!watch) outstanding.push_back({tx, at});
    }
    while (!watch && !outstanding.empty()) {
      auto where = find_tx(service, outstanding.front().tx, limits);
      if (!where) {
        run.totals.note_error(where.error().text());
        break;
      }
      if (!*where) break;
      samples.push_back({outstanding.front().submitted, run.since()});
      outstanding.pop_front();
      progressed = true;
    }
    if (progressed) continue;
    if (watch) {
      // Under the watch's lock, where the found counts move, so no notice is missed.
      std::unique_lock lock(watch->mutex);
      if (in_flight() >= o.window || !submitting) {
        watch->found_more.wait_for(lock, std::chrono::milliseconds(20));
      } else {
        lock.unlock();  // a submission failed: a moment before the next try
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.poll_ms));
    }
  }
  const uint64_t first = *start.first_sequence;
  auto after = query_account(service, payer.public_key(), limits);
  if (!after) run.totals.note_error(after.error().text());
  std::lock_guard lock(run.totals.mutex);
  if (after) run.totals.applied += parse_decimal_u64(after->next).value_or(first) - first;
  run.totals.samples.insert(run.totals.samples.end(), samples.begin(), samples.end());
  run.totals.refused += refused;
  run.totals.unfound += in_flight();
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
  // Watchers start at the block after the committed head, before anything is submitted.
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<uint64_t> first_heights;
  if (o.find == FindBy::Block) {
    for (const std::string& address : o.rpc) {
      auto status = rpc_call(address, "status", "{}");
      const JsonValue* sync = status && status->is_object() ? status->find("sync_info") : nullptr;
      const JsonValue* latest = sync && sync->is_object() ? sync->find("latest_block_height") : nullptr;
      auto height = latest && latest->is_string() ? parse_decimal_u64(latest->text) : std::nullopt;
      if (!height) {
        std::fprintf(stderr, "rpcload: %s: status has no latest_block_height\n", address.c_str());
        return 1;
      }
      first_heights.push_back(*height + 1);
      auto watch = std::make_unique<Watch>();
      for (size_t i = 0; i < payers.size(); ++i) watch->found.push_back(std::make_unique<std::atomic<uint64_t>>(0));
      watches.push_back(std::move(watch));
    }
  }

  std::vector<AccountStart> starts(payers.size());
  {
    Totals setup;
    const size_t per_client = payers.size() / o.clients;
    std::vector<std::thread> preparing;
    for (size_t i = 0; i < payers.size(); ++i) {
      const size_t service = (i / per_client) % o.rpc.size();
      preparing.emplace_back(prepare_account, i, std::cref(o.rpc[service]), std::cref(payers[i]), std::cref(*network),
                             o.presign, std::ref(setup), std::ref(starts[i]));
    }
    for (auto& t : preparing) t.join();
    for (const std::string& e : setup.first_errors) std::fprintf(stderr, "rpcload: %s\n", e.c_str());
    if (!setup.first_errors.empty()) return 1;
  }

  Run r{o, Clock::now(), o.max_transfers, {}};
  std::vector<std::thread> watchers;
  for (size_t s = 0; s < watches.size(); ++s)
    watchers.emplace_back(run_watcher, std::cref(o.rpc[s]), first_heights[s], std::ref(r), std::ref(*watches[s]));
  const size_t per_client = payers.size() / o.clients;
  std::vector<std::thread> accounts;
  for (size_t i = 0; i < payers.size(); ++i) {
    const size_t service = (i / per_client) % o.rpc.size();
    Watch* watch = watches.empty() ? nullptr : watches[service].get();
    accounts.emplace_back(run_account, i, std::cref(o.rpc[service]), std::cref(payers[i]), std::cref(*network),
                          std::ref(r), watch, std::ref(starts[i]));
  }
  for (auto& t : accounts) t.join();
  for (auto& w : watches) w->done = true;
  for (auto& t : watchers) t.join();

  const double from = static_cast<double>(o.warmup), to = static_cast<double>(o.seconds);
  uint64_t found_in_window = 0;
  std::vector<double> latencies;
  for (const Sample& s : r.totals.samples) {
    if (s.found >= from && s.found < to) ++found_in_window;
    if (s.submitted >= from && s.submitted < to) latencies.push_back((s.found - s.submitted) * 1000.0);
  }
  const Totals& t = r.totals;
  std::printf("%llu clients of %zu accounts each, %zu services, window %llu per account, found by %s\n",
              static_cast<unsigned long long>(o.clients), per_client, o.rpc.size(),
              static_cast<unsigned long long>(o.window),
              o.find == FindBy::Tx ? "`tx` per transfer" : "`owned_block` once per block and service");
  if (o.presign > 0)
    std::printf("each account signed its first %llu transfers before the clock started\n",
                static_cast<unsigned long long>(o.presign));
  std::printf("%zu transfers found, %llu refused, %llu not found\n", t.samples.size(),
              static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.unfound));
  if (o.find == FindBy::Block)
    std::printf("blocks read: %llu; found failed in their block: %llu\n",
                static_cast<unsigned long long>(t.blocks_read), static_cast<unsigned long long>(t.failed_in_block));
  std::printf("applied (the accounts' sequences moved by): %llu\n", static_cast<unsigned long long>(t.applied));
  std::printf("finalized %.0f transfers/s between %llu s and %llu s (%llu transfers)\n",
              static_cast<double>(found_in_window) / (to - from), static_cast<unsigned long long>(o.warmup),
              static_cast<unsigned long long>(o.seconds), static_cast<unsigned long long>(found_in_window));
  const size_t measured = latencies.size();
  const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  std::printf("submission to found: median %.0f ms, 99th percentile %.0f ms (%zu transfers)\n", median, p99, measured);
  for (const std::string& e : t.first_errors) std::fprintf(stderr, "rpcload: %s\n", e.c_str());
  return t.samples.empty() ? 1 : 0;
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) { return pb::run(pb::parse_options(argc, argv)); }
