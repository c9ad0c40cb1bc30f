#include "ledgerd/engine/tx_kind.hpp"

#include <algorithm>

namespace pb {

namespace {

bool starts_with(ByteView tx, std::string_view prefix) {
  return tx.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), tx.begin(),
                                                  [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

TxKind tx_kind(ByteView tx) {
  if (starts_with(tx, "SOL1")) return TxKind::SolanaTransfer;
  if (!tx.empty() && tx.front() == 0x01) return TxKind::V1;
  if (starts_with(tx, "ZPC1")) return TxKind::ProgramCall;
  if (starts_with(tx, "ZST1")) return TxKind::StorageRequest;
  return TxKind::Retired;
}

std::string_view tx_kind_name(TxKind kind) {
  switch (kind) {
    case TxKind::SolanaTransfer: return "SolanaTransfer";
    case TxKind::V1: return "V1";
    case TxKind::ProgramCall: return "ProgramCall";
    case TxKind::StorageRequest: return "StorageRequest";
    case TxKind::Retired: return "Retired";
  }
  return "?";
}

}  // namespace pb
