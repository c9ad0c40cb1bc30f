// pbwallet: a small wallet for the ledger service's JSON-RPC interface.
//
//   pbwallet keygen FILE                      a new key file (owner-only); prints the account id
//   pbwallet address FILE                     the account id of a key file
//   pbwallet balance --rpc HOST:PORT (--key FILE | --account HEX)
//   pbwallet sign --key FILE --to HEX --amount UNITS (--rpc HOST:PORT | --network HEX --sequence N)
//                 [--sequence N] [--max-fee UNITS]
//       prints the signed transaction in standard base64, ready for broadcast_tx_sync
//   pbwallet send --key FILE --to HEX --amount UNITS --rpc HOST:PORT [--sequence N] [--max-fee UNITS]
//                 [--wait SECONDS]
//       signs, submits, waits until `tx` finds the transfer in a committed block, and prints its
//       height, its result and both balances before and after
//
// Without --sequence the next sequence of lane 0 is read from the service; without --network the
// network id is read from its payment policy.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "common/encoding.hpp"
#include "pbwallet/wallet.hpp"
#include "voter/config.hpp"
#include "voter/decimal.hpp"
#include "voterd/keygen.hpp"

namespace pb {
namespace {

constexpr const char* kUsage =
    "usage: pbwallet keygen FILE\n"
    "       pbwallet address FILE\n"
    "       pbwallet balance --rpc HOST:PORT (--key FILE | --account HEX)\n"
    "       pbwallet sign --key FILE --to HEX --amount UNITS (--rpc HOST:PORT | --network HEX --sequence N)\n"
    "                     [--sequence N] [--max-fee UNITS]\n"
    "       pbwallet send --key FILE --to HEX --amount UNITS --rpc HOST:PORT [--sequence N] [--max-fee UNITS]\n"
    "                     [--wait SECONDS]";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "pbwallet: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "pbwallet: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r) fatal(r.error().text());
  return std::move(*r);
}

using Flags = std::map<std::string, std::string>;

Flags parse_flags(int argc, char** argv, int first, std::initializer_list<std::string_view> known) {
  Flags flags;
  for (int i = first; i < argc; ++i) {
    const std::string name = argv[i];
    bool ok = false;
    for (auto k : known) ok = ok || name == k;
    if (!ok) usage_error("unknown option " + name);
    if (i + 1 >= argc) usage_error(name + " needs a value");
    if (flags.contains(name)) usage_error(name + " given twice");
    flags[name] = argv[++i];
  }
  return flags;
}

uint64_t number_flag(const Flags& f, const std::string& name) {
  auto v = parse_decimal_u64(f.at(name));
  if (!v) usage_error(name + " must be a decimal number");
  return *v;
}

Key32 key_flag(const Flags& f, const std::string& name) {
  auto key = parse_key_hex(f.at(name));
  if (!key) usage_error(name + " must be 64 hex digits");
  return *key;
}

const std::string& required(const Flags& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end()) usage_error(name + " is required");
  return it->second;
}

void print_account(const char* label, const Key32& id, const AccountView& v) {
  std::printf("%s %s: balance %s, next sequence %s (height %s)\n", label, to_hex(id).c_str(), v.balance.c_str(),
              v.next.c_str(), v.height.c_str());
}

// The transfer the flags describe, with what the service is asked for filled in.
struct Prepared {
  SigningKey payer;
  TransferOrder order;
};

Prepared prepare(const Flags& f) {
  SigningKey payer = must(load_key_file(required(f, "--key")));
  TransferOrder order;
  required(f, "--to");
  required(f, "--amount");
  order.to = key_flag(f, "--to");
  order.amount = number_flag(f, "--amount");
  if (f.contains("--max-fee")) order.max_fee = number_flag(f, "--max-fee");
  const bool has_rpc = f.contains("--rpc");
  if (f.contains("--network"))
    order.network = key_flag(f, "--network");
  else if (has_rpc)
    order.network = must(query_network(f.at("--rpc")));
  else
    usage_error("give --rpc or --network");
  if (f.contains("--sequence")) {
    order.sequence = number_flag(f, "--sequence");
  } else if (has_rpc) {
    const AccountView v = must(query_account(f.at("--rpc"), payer.public_key()));
    auto next = parse_decimal_u64(v.next);
    if (!next) fatal("the service gave a next sequence that is not a number: " + v.next);
    order.sequence = *next;
  } else {
    usage_error("give --rpc or --sequence");
  }
  return Prepared{std::move(payer), order};
}

int run_send(const Flags& f) {
  const std::string address = required(f, "--rpc");
  const uint64_t wait_s = f.contains("--wait") ? number_flag(f, "--wait") : 60;
  Prepared p = prepare(f);
  const Key32 from = p.payer.public_key();
  const AccountView from_before = must(query_account(address, from));
  const AccountView to_before = must(query_account(address, p.order.to));
  print_account("from", from, from_before);
  print_account("to  ", p.order.to, to_before);

  const Bytes tx = sign_transfer(p.payer, p.order);
  const Submission s = must(submit_tx(address, tx));
  std::printf("submitted %s: %llu units, sequence %llu\n", s.hash.c_str(),
              static_cast<unsigned long long>(p.order.amount), static_cast<unsigned long long>(p.order.sequence));
  if (s.code != 0) fatal("refused: " + s.log);
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(wait_s);
  std::optional<Placement> where;
  while (!(where = must(find_tx(address, tx)))) {
    if (std::chrono::steady_clock::now() >= deadline)
      fatal(fmt::format("{} not found in a committed block within {} s", s.hash, wait_s));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const TxResult r = must(tx_result(address, *where));
  std::printf("finalized at height %lld, index %llu, after %lld ms: code %s%s%s\n",
              static_cast<long long>(where->height), static_cast<unsigned long long>(where->index),
              static_cast<long long>(ms), r.code.c_str(), r.log.empty() ? "" : ", log ", r.log.c_str());
  print_account("from", from, must(query_account(address, from)));
  print_account("to  ", p.order.to, must(query_account(address, p.order.to)));
  return r.code == "0" ? 0 : 1;
}

int run(int argc, char** argv) {
  if (argc < 2) usage_error("give a command");
  const std::string command = argv[1];
  if (command == "keygen" || command == "address") {
    if (argc != 3) usage_error(command + " takes one key file");
    const Key32 id = command == "keygen" ? must(generate_key_file(argv[2])) : must(load_key_file(argv[2])).public_key();
    std::printf("%s\n", to_hex(id).c_str());
    return 0;
  }
  if (command == "balance") {
    const Flags f = parse_flags(argc, argv, 2, {"--rpc", "--key", "--account"});
    if (f.contains("--key") == f.contains("--account")) usage_error("give one of --key and --account");
    const Key32 id = f.contains("--key") ? must(load_key_file(f.at("--key"))).public_key() : key_flag(f, "--account");
    const AccountView v = must(query_account(required(f, "--rpc"), id));
    std::printf("%s balance %s nonce %s next %s height %s\n", to_hex(id).c_str(), v.balance.c_str(), v.nonce.c_str(),
                v.next.c_str(), v.height.c_str());
    return 0;
  }
  if (command == "sign") {
    const Flags f =
        parse_flags(argc, argv, 2, {"--key", "--to", "--amount", "--rpc", "--network", "--sequence", "--max-fee"});
    Prepared p = prepare(f);
    std::printf("%s\n", base64_encode(sign_transfer(p.payer, p.order)).c_str());
    return 0;
  }
  if (command == "send") {
    return run_send(
        parse_flags(argc, argv, 2, {"--key", "--to", "--amount", "--rpc", "--sequence", "--max-fee", "--wait"}));
  }
  usage_error("unknown command " + command);
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) { return pb::run(argc, argv); }
