// ledgerd: the ledger service. One voter of the committee with its own copy of the ledger, or, with
// --inspect-snapshot or --dump-accounts, a read-only look at a ledger database.
#include "ledgerd/main/ledger_main.hpp"

int main(int argc, char** argv) { return pb::run_ledgerd(argc, argv); }
