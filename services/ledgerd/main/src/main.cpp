// ledgerd: the ledger service. One voter of the committee with its own copy of the ledger, or, with
// --inspect-snapshot or --dump-accounts, a read-only look at a ledger database.
#include "ledgerd/main/ledger_main.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
  // Under a flood of large transactions blocks and frames of several MiB come and go all the time;
  // on pages of their own they cannot leave the heap fragmented at its high-water mark.
  pb::keep_large_blocks_off_the_heap();
  return pb::run_ledgerd(argc, argv);
}
