// chaosload: signed-transfer load over JSON-RPC that rides out ledger services going away, for the
// fault campaign (loopback only).
//
//   chaosload --rpc HOST:PORT [--rpc ...] --payer-key FILE [--payer-key ...] --found FILE [--seconds S]
//       One client per funded account, one transfer of its own at a time: submitted with
//       broadcast_tx_sync, then asked for with `tx` until it is found in a committed block. A
//       service that does not answer (killed, stopped, full) is left for the next one, and the
//       same signed bytes go there, so a transfer is never signed twice for one sequence. Every
//       transfer found is appended to --found as "BASE64-TX HEIGHT" as soon as it is found.
//   chaosload --check FILE --rpc HOST:PORT
//       asks that one service for every transfer in FILE; exit 1 when any is not found.
//
// One transfer in flight per account keeps each account's sequence in order whichever service
// relays it: a transfer cannot overtake its predecessor.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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
using std::chrono::milliseconds;

constexpr const char* kUsage =
    "usage: chaosload --rpc HOST:PORT [--rpc ...] --payer-key FILE [--payer-key ...] --found FILE [--seconds S]\n"
    "       chaosload --check FILE --rpc HOST:PORT";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "chaosload: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::vector<std::string> rpc;
  std::vector<std::string> payer_keys;
  std::string found;
  std::string check;
  uint64_t seconds = 60;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage_error(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--rpc")
      o.rpc.push_back(value);
    else if (name == "--payer-key")
      o.payer_keys.push_back(value);
    else if (name == "--found")
      o.found = value;
    else if (name == "--check")
      o.check = value;
    else if (name == "--seconds") {
      auto v = parse_decimal_u64(value);
      if (!v || *v == 0 || *v > 3600) usage_error("--seconds must lie between 1 and 3600");
      o.seconds = *v;
    } else
      usage_error("unknown option " + name);
  }
  if (o.rpc.empty()) usage_error("give the services with --rpc");
  for (const std::string& address : o.rpc) {
    auto resolved = resolve_host_port(address);
    if (!resolved || resolved->empty()) usage_error(address + " does not resolve");
    for (const SocketAddress& a : *resolved)
      if (!a.ip().is_loopback()) usage_error(address + " is not a loopback address");
  }
  if (o.check.empty() && (o.payer_keys.empty() || o.found.empty()))
    usage_error("give --payer-key and --found, or --check");
  return o;
}

// A short call limit: a stopped service must not hold a client for long.
RpcLimits short_limits() {
  RpcLimits l;
  l.call_time = milliseconds(2'000);
  l.max_reply_bytes = size_t{1} << 20;
  return l;
}

struct Shared {
  std::mutex mutex;
  std::FILE* found = nullptr;
  uint64_t found_count = 0;
  uint64_t switches = 0;
  std::vector<std::string> first_errors;
  void note_error(const std::string& e) {
    std::lock_guard lock(mutex);
    if (first_errors.size() < 5) first_errors.push_back(e);
  }
  void record(ByteView tx, int64_t height) {
    std::lock_guard lock(mutex);
    std::fprintf(found, "%s %lld\n", base64_encode(tx).c_str(), static_cast<long long>(height));
    std::fflush(found);
    ++found_count;
  }
};

void run_client(size_t id, const SigningKey& payer, const Hash32& network, const Options& o, Clock::time_point end,
                Shared& shared) {
  const RpcLimits limits = short_limits();
  size_t at = id % o.rpc.size();
  const auto next_service = [&] {
    at = (at + 1) % o.rpc.size();
    std::lock_guard lock(shared.mutex);
    ++shared.switches;
  };
  // Where this account's sequence stands, from whichever service answers.
  std::optional<uint64_t> sequence;
  while (!sequence && Clock::now() < end) {
    auto account = query_account(o.rpc[at], payer.public_key(), limits);
    if (account)
      sequence = parse_decimal_u64(account->next);
    else
      next_service();
  }
  if (!sequence) return shared.note_error(fmt::format("client {}: no service told its sequence", id));

  TransferOrder order;
  order.network = network;
  order.to.fill(0);
  order.to[0] = 0x7c;
  order.to[31] = static_cast<uint8_t>(id);
  order.amount = 1'000;
  // Submission stops at `end`; a transfer already submitted is followed for a while longer.
  const auto give_up = end + std::chrono::seconds(60);
  while (Clock::now() < end) {
    order.sequence = *sequence;
    const Bytes tx = sign_transfer(payer, order);
    bool found = false, submitted = false;
    while (!found && Clock::now() < (submitted ? give_up : end)) {
      auto s = submit_tx(o.rpc[at], tx, limits);
      if (!s) {
        next_service();
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      // A refusal may be a repeat of what a service that went away had already relayed.
      if (s->code != 0 && !submitted) {
        shared.note_error(fmt::format("client {} at {}: refused: {}", id, o.rpc[at], s->log));
      }
      submitted = true;
      // Asked until found, for at most five seconds at this service; then the next one.
      const auto wait_until = Clock::now() + std::chrono::seconds(5);
      bool answered = true;
      while (Clock::now() < wait_until) {
        auto where = find_tx(o.rpc[at], tx, limits);
        if (!where) {
          answered = false;
          break;
        }
        if (*where) {
          shared.record(tx, (*where)->height);
          found = true;
          break;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
      if (!found) next_service();
      if (!answered) std::this_thread::sleep_for(milliseconds(100));
    }
    if (!found) {
      if (submitted) shared.note_error(fmt::format("client {}: sequence {} never found", id, *sequence));
      return;
    }
    ++*sequence;
  }
}

int run_load(const Options& o) {
  std::vector<SigningKey> payers;
  for (const std::string& path : o.payer_keys) {
    auto key = load_key_file(path);
    if (!key) usage_error(key.error().text());
    payers.push_back(*key);
  }
  Shared shared;
  shared.found = std::fopen(o.found.c_str(), "a");
  if (!shared.found) usage_error("cannot append to " + o.found);
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  std::optional<Hash32> network;
  for (size_t i = 0; !network && Clock::now() < end; ++i) {
    auto n = query_network(o.rpc[i % o.rpc.size()], short_limits());
    if (n)
      network = *n;
    else
      std::this_thread::sleep_for(milliseconds(100));
  }
  if (!network) usage_error("no service told the network id");

  std::vector<std::thread> clients;
  for (size_t i = 0; i < payers.size(); ++i)
    clients.emplace_back(run_client, i, std::cref(payers[i]), std::cref(*network), std::cref(o), end, std::ref(shared));
  for (auto& t : clients) t.join();
  std::fclose(shared.found);
  std::printf("%llu transfers found, %llu switches between services\n",
              static_cast<unsigned long long>(shared.found_count), static_cast<unsigned long long>(shared.switches));
  for (const std::string& e : shared.first_errors) std::fprintf(stderr, "chaosload: %s\n", e.c_str());
  return shared.found_count > 0 ? 0 : 1;
}

int run_check(const Options& o) {
  std::ifstream in(o.check);
  if (!in) usage_error("cannot read " + o.check);
  RpcLimits limits;
  limits.call_time = milliseconds(30'000);
  uint64_t checked = 0, missing = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto tx = base64_decode(line.substr(0, line.find(' ')));
    if (!tx) usage_error(o.check + ": not a transfer line: " + line.substr(0, 80));
    auto where = find_tx(o.rpc[0], *tx, limits);
    if (!where) {
      std::fprintf(stderr, "chaosload: %s: %s\n", o.rpc[0].c_str(), where.error().text().c_str());
      return 1;
    }
    ++checked;
    if (!*where) {
      ++missing;
      if (missing <= 5)
        std::fprintf(stderr, "chaosload: %s no longer finds %s\n", o.rpc[0].c_str(), tx_lookup_hash(*tx).c_str());
    }
  }
  std::printf("%llu checked, %llu missing\n", static_cast<unsigned long long>(checked),
              static_cast<unsigned long long>(missing));
  return missing == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) {
  const pb::Options o = pb::parse_options(argc, argv);
  return o.check.empty() ? pb::run_load(o) : pb::run_check(o);
}
