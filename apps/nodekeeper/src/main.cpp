// nodekeeper: the operator's local agent (dashboard and API on 127.0.0.1, supervisor of ledgerd).
#include <string>
#include <vector>

#include "nodekeeper/agent.hpp"

int main(int argc, char** argv) { return nodekeeper::nodekeeper_main(std::vector<std::string>(argv + 1, argv + argc)); }
