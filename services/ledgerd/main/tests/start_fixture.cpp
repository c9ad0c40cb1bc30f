#include "start_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/encoding.hpp"
#include "ledgerd/db/sqlite.hpp"

namespace pb::testing {

std::string rep(char c, size_t n) { return std::string(n, c); }

std::string bank_genesis(const std::string& chain, const std::string& app_state_extra) {
  return R"({"chain_id":")" + chain + R"(","app_state":{"network":")" + kNetworkHex + R"(","peers":{")" + rep('a', 40) +
         R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2"},"accounts":{")" + rep('2') + R"(":"7",")" + rep('1') +
         R"(":"5000"},"bonds":{")" + rep('4') + R"(":"1000000000000",")" + rep('5') + R"(":"1000000000000"})" +
         app_state_extra + "}}\n";
}

ChildResult run_ledgerd(const std::vector<std::string>& args) {
  return run_in_child(
      [&] {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(LEDGERD_PROGRAM));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(LEDGERD_PROGRAM, argv.data());
        std::_Exit(127);
      },
      60);
}

std::vector<std::string> run_args(const std::string& home, const std::string& genesis) {
  return {"--home",        home,          "--genesis",  genesis, "--owned-voter", "0", "--owned-peers",
          home + ".peers", "--owned-key", home + ".key"};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string head_summary(const std::string& database) {
  auto conn = db::Connection::open(database, db::OpenMode::ReadOnly);
  if (!conn) return "cannot open: " + conn.error().text();
  auto st = conn->prepare("SELECT height,genesis FROM head WHERE id=1");
  if (!st) return "no head table";
  if (!*st->step()) return "";
  return std::to_string(*st->column_int64(0)) + " " + to_hex(*st->column_blob(1));
}

}  // namespace pb::testing
