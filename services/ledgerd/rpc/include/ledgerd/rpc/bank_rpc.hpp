#pragma once
// The JSON-RPC server's view of a running bank: the methods read through the bank's pool of
// read-only connections (never the voter's admission connection), keep stored blocks encoded once
// for the replies that share them, count what requests hold in `budget`, and take the network id, the genesis peers and
// the chain id from the bank's genesis. Start-up adds what it made itself: the committee listing of the peers file and
// the voters' mirror senders.

#include <memory>
#include <vector>

#include "ledgerd/bank/bank.hpp"
#include "ledgerd/rpc/dispatch.hpp"

namespace pb {

// The context keeps the bank alive for as long as any connection thread holds it.
RpcContext bank_rpc_context(std::shared_ptr<Bank> bank, CommitteeListing committee, std::vector<MirrorQueue> mirrors,
                            TxAdmission check_transaction,
                            std::shared_ptr<RpcMemoryBudget> budget = std::make_shared<RpcMemoryBudget>());

}  // namespace pb
