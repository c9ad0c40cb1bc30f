#pragma once
// The finality check of a block stored by a ledger service. It fetches the committee and the
// blocks from the given height upward over the service's JSON-RPC interface, recomputes every
// block's hash from its fields, follows the parent links to the first block with a certificate, and
// checks that certificate's votes and finals against the committee.
//
// What it trusts: the committee (the voters' keys) and, without a genesis file, the chain id come
// from the service being checked. The check therefore proves that the block is final for the
// committee the service names; it proves more only when the operator compares those keys (and
// passes the genesis file, which pins the chain) against what they know independently.

#include <string>

#include "common/result.hpp"
#include "voterd/command_line.hpp"
#include "voterd/rpc_client.hpp"

namespace pb {

// The success line ("final: block {height} is proven by the certificate at height {h}", no line
// end), or the first failure as the whole message for voter_fatal.
Result<std::string> check_final(const CheckFinalCommand& command, const RpcLimits& limits = {});

}  // namespace pb
