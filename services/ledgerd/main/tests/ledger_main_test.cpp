// The common start and the run mode up to the voter node, mostly through the real program.
#include "ledgerd/main/ledger_main.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "ledgerd/main/data_dir.hpp"
#include "ledgerd/main/error_report.hpp"
#include "ledgerd/main/run_bank.hpp"
#include "ledgerd/main/run_mode.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "start_fixture.hpp"

namespace pb {
namespace {

using testing::bank_genesis;
using testing::first_line;
using testing::head_summary;
using testing::path_exists;
using testing::rep;
using testing::run_args;
using testing::run_ledgerd;
using testing::TempDir;
using testing::write_test_file;

// The first line of a run that got through the whole start-up to the voter node, which then ends
// the process (status 2) on the peers file that run_args names and these tests never write.
std::string reached_voter(const std::string& home) {
  // The peers file sits beside the home, not inside it, so naming it leaves the home untouched.
  // There is no newline at the end: callers compare this with first_line(), or append one to match
  // the whole of stderr.
  return "voterd: reading " + home + ".peers: No such file or directory";
}

// Each context() call wraps what is already there, so the context added last is printed first and
// the root cause last. The report form adds the "Error: " prefix and a final newline; the debug
// form has neither.
TEST(LedgerdErrorReport, CausesFollowOutermostFirst) {
  // An error without any context has no causes to list, so the "Caused by" section is left out
  // entirely.
  EXPECT_EQ(error_report(Error("invalid chain identifier")), "Error: invalid chain identifier\n");
  EXPECT_EQ(error_report(Error("Resource temporarily unavailable").context("another bank owns this directory")),
            "Error: another bank owns this directory\n\nCaused by:\n    Resource temporarily unavailable\n");
  EXPECT_EQ(error_debug_form(Error("root").context("middle").context("outer")),
            "outer\n\nCaused by:\n    middle\n    root");
}

// The command line through the real program: its failures end with status 2 before anything else.
TEST(LedgerdStart, TheCommandLineDecidesFirst) {
  TempDir dir;
  // Only the first line of stderr is compared, so the argument names and usage text that the
  // parser prints below it are not pinned here.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_err;
  };
  // 65536 is one above the largest 16-bit voter number. A voter with a peers file but no key is
  // incomplete, and --help wins even though --genesis is absent. The last row parses, so it goes
  // on to read the genesis and fails there with status 1: that marks the border between
  // command-line failures (2) and start-up failures (1).
  const std::vector<Case> cases = {
      {{}, 2, "error: the following required arguments were not provided:"},
      {{"--home", dir.file("bank"), "--genesis", dir.file("none"), "--owned-voter", "65536"},
       2,
       "error: invalid value '65536' for '--owned-voter <OWNED_VOTER>': 65536 is not in 0..=65535"},
      {{"--home", dir.file("bank"), "--genesis", dir.file("none"), "--version"},
       2,
       "error: unexpected argument '--version' found"},
      {{"--home", dir.file("bank"), "--genesis", dir.file("none"), "--owned-voter", "3", "--owned-peers", "p"},
       2,
       "error: the following required arguments were not provided:"},
      {{"--home", dir.file("bank"), "--help"}, 0, ""},
      {{"--home", dir.file("bank"), "--genesis", dir.file("none")}, 1, "Error: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = run_ledgerd(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(first_line(r.err), c.first_err);
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with("Usage: ")) << r.out;
    }
  }
  // Checked once for all rows: not even the last one, which gets past the parser, may leave a home
  // behind.
  EXPECT_FALSE(path_exists(dir.file("bank")));
}

// Every refusal of the genesis ends every mode with status 1 before anything of the data
// directory is touched: the home (and its parent) are never created.
TEST(LedgerdStart, GenesisRefusalsComeFirstInEveryMode) {
  // Two peers with keys of 40 hex digits, and below two bonds to match them. Together they form
  // the acceptable base from which most rows depart in one place, so that the expected message can
  // come from that one check.
  const std::string peers2 = R"("peers":{")" + rep('a', 40) + R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2"})";
  const std::string bonds2 = R"("bonds":{")" + rep('4') + R"(":"1000000000000",")" + rep('5') + R"(":"1000000000000"})";
  // `peers` and `bonds` are whole JSON members, key included. `extra` is placed directly after the
  // bonds inside app_state, so it has to bring its own leading comma.
  auto file = [&](const std::string& chain, const std::string& network, const std::string& peers,
                  const std::string& bonds, const std::string& extra = "") {
    return R"({"chain_id":")" + chain + R"(","app_state":{"network":")" + network + R"(",)" + peers +
           R"(,"accounts":{},)" + bonds + extra + "}}";
  };
  // "1000" and "01000" are the same number written differently, and the pair is still expected to
  // be refused as unequal: a leading zero is enough to make two stakes differ.
  const std::string unequal = R"(,"voters":{"0":{"payout":")" + rep('6') + R"(","stake":"1000"},"1":{"payout":")" +
                              rep('7') + R"(","stake":"01000"}})";
  struct Case {
    const char* name;
    std::optional<std::string> genesis;  // none: no such file
    std::string line;
  };
  // The limits are approached closely: a chain id of 51 bytes is one over the 50 that
  // GenesisEdgesThatPass accepts, and peer keys of 39 and 42 digits lie on both sides of 40, one
  // an odd count and one a whole number of bytes. An empty `line` means that only the shape of the
  // message is checked.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "Error: No such file or directory"},
      {"chain id of 51 bytes", file(rep('c', 51), testing::kNetworkHex, peers2, bonds2),
       "Error: invalid chain identifier"},
      {"empty chain id", file("", testing::kNetworkHex, peers2, bonds2), "Error: invalid chain identifier"},
      {"upper-case network", file("c", rep('A'), peers2, bonds2), "Error: expected lowercase public identifier"},
      {"zero network", file("c", rep('0'), peers2, bonds2), "Error: missing network identity or validators"},
      {"no bonds", file("c", testing::kNetworkHex, R"("peers":{})", R"("bonds":{})"),
       "Error: missing network identity or validators"},
      {"three peers for two bonds",
       file("c", testing::kNetworkHex,
            R"("peers":{")" + rep('a', 40) + R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2",")" + rep('c', 40) +
                R"(":"10.0.0.3"})",
            bonds2),
       "Error: invalid consensus peer roster"},
      {"peer key of 39 digits",
       file("c", testing::kNetworkHex,
            R"("peers":{")" + rep('a', 39) + R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2"})", bonds2),
       "Error: invalid consensus peer roster"},
      {"peer key of 42 digits",
       file("c", testing::kNetworkHex,
            R"("peers":{")" + rep('a', 42) + R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2"})", bonds2),
       "Error: invalid consensus peer roster"},
      {"peer key not hex",
       file("c", testing::kNetworkHex,
            R"("peers":{")" + rep('g', 40) + R"(":"10.0.0.1",")" + rep('b', 40) + R"(":"10.0.0.2"})", bonds2),
       "Error: invalid consensus peer roster"},
      {"unequal voter stakes", file("c", testing::kNetworkHex, peers2, bonds2, unequal),
       "Error: genesis gives voters unequal stakes; the engine's stake-weighted committee is not built yet"},
      {"text after the document", bank_genesis() + "x", ""},
      {"no chain id", R"({"app_state":{}})", ""},
  };
  // The empty entry is the plain run mode; the other two are appended to the same run arguments,
  // so all three modes see an identical command line otherwise.
  const std::vector<std::vector<std::string>> modes = {{}, {"--inspect-snapshot"}, {"--dump-accounts"}};
  for (const Case& c : cases) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(c.name) + (mode.empty() ? " (run)" : " " + mode[0]));
      // A new directory for each pair of case and mode, so that nothing created by one run can be
      // mistaken for the work of another.
      TempDir dir;
      const std::string genesis = dir.file("genesis.json");
      if (c.genesis) write_test_file(genesis, *c.genesis);
      // Two levels of the home are missing. Looking for `parent` afterwards therefore catches a
      // run that made only the parent as well as one that made the home.
      std::vector<std::string> args = run_args(dir.file("parent/bank"), genesis);
      args.insert(args.end(), mode.begin(), mode.end());
      auto r = run_ledgerd(args);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      if (c.line.empty()) {
        // The JSON reader's own message, whatever its wording.
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        // The search starts at index 1 to step over the prefix already checked, so this fails if
        // the prefix was printed twice.
        EXPECT_EQ(r.err.find("Error: ", 1), std::string::npos);
      } else {
        EXPECT_EQ(first_line(r.err), c.line) << r.err;
      }
      EXPECT_FALSE(path_exists(dir.file("parent")));
    }
  }
}

// The accepted side of the limits above. common_start is called in this process, because the
// parsed start is what has to be looked at and the program does not print it.
TEST(LedgerdStart, GenesisEdgesThatPass) {
  // A chain id of exactly 50 bytes, upper-case peer keys, two equal voter stakes.
  const std::string peers =
      R"("peers":{")" + std::string(40, 'A') + R"(":"10.0.0.1",")" + std::string(40, 'B') + R"(":"10.0.0.2"})";
  const std::string text = R"({"chain_id":")" + rep('c', 50) + R"(","app_state":{"network":")" + testing::kNetworkHex +
                           R"(",)" + peers + R"(,"accounts":{},"bonds":{")" + rep('4') + R"(":"1000000000000",")" +
                           rep('5') + R"(":"1000000000000"},"voters":{"0":{"payout":")" + rep('6') +
                           R"(","stake":"1000"},"1":{"payout":")" + rep('7') + R"(","stake":"1000"}}}})";
  TempDir dir;
  write_test_file(dir.file("genesis.json"), text);
  Options options;
  options.home = dir.file("bank");
  options.genesis = dir.file("genesis.json");
  auto start = common_start(options);
  ASSERT_TRUE(start) << start.error().text();
  // The path is only worked out at this stage; the check below that the home is still absent shows
  // that common_start creates nothing.
  EXPECT_EQ(start->database_path, dir.file("bank/state.sqlite3"));
  EXPECT_EQ(start->genesis.file.chain_id, rep('c', 50));
  EXPECT_EQ(to_hex(start->genesis.network), testing::kNetworkHex);
  EXPECT_FALSE(path_exists(dir.file("bank")));
  // A home given with a trailing slash must not yield a double slash.
  EXPECT_EQ(bank_file_path("/x/", "state.sqlite3"), "/x/state.sqlite3");
}

// One byte of whitespace more keeps the genesis root, so the ledger accepts the file, but moves the
// voter node to another chain.
TEST(LedgerdStart, OneWhitespaceByteChangesTheChainIdButNotTheRoot) {
  TempDir dir;
  write_test_file(dir.file("a.json"), bank_genesis());
  write_test_file(dir.file("b.json"), bank_genesis() + " ");
  Options a, b;
  a.home = b.home = dir.file("bank");
  a.genesis = dir.file("a.json");
  b.genesis = dir.file("b.json");
  auto start_a = common_start(a);
  auto start_b = common_start(b);
  ASSERT_TRUE(start_a && start_b);
  // The root has to depend on what the document says and the engine chain id on its exact bytes,
  // which is why the two comparisons go opposite ways.
  EXPECT_EQ(start_a->genesis.genesis_root, start_b->genesis.genesis_root);
  EXPECT_NE(start_a->engine_chain_id, start_b->engine_chain_id);
  // The chain id is the file's SHA-256 as the system's own tool computes it.
  for (const auto& [start, path] : {std::pair{&*start_a, a.genesis}, std::pair{&*start_b, b.genesis}}) {
    auto sum = run_command_output("sha256sum", {path});
    ASSERT_TRUE(sum) << sum.error().text();
    // sha256sum prints the file name after the digest, so only the first 64 characters, the hex of
    // 32 bytes, are compared.
    EXPECT_EQ(sum->substr(0, 64), to_hex(start->engine_chain_id));
  }

  // A ledger loaded from one file starts with the other.
  const std::string home = dir.file("bank");
  // The order matters: this run creates the home and loads a.json into it, and the next one must
  // find a stored root that b.json matches. AHomeOfAnotherGenesisIsRefused shows what happens when
  // the roots differ.
  EXPECT_EQ(first_line(run_ledgerd(run_args(home, a.genesis)).err), reached_voter(home));
  EXPECT_EQ(first_line(run_ledgerd(run_args(home, b.genesis)).err), reached_voter(home));
}

TEST(LedgerdRunMode, AFreshHomeIsCreatedPrivateLockedAndLoadedWithTheGenesis) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  // Neither `a` nor `a/b` exists yet, so the start has to create the missing parents too.
  const std::string home = dir.file("a/b/bank");
  Options options;
  options.home = home;
  options.genesis = genesis;
  // Computing the expected root here does not spoil the test: common_start leaves the home alone,
  // so the first run below still finds it missing.
  const Hash32 root = common_start(options)->genesis.genesis_root;

  for (int start = 0; start < 2; ++start) {  // the second start finds everything in place
    SCOPED_TRACE(start);
    auto r = run_ledgerd(run_args(home, genesis));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, reached_voter(home) + "\n");
    struct stat st;
    // lstat does not follow a symbolic link, so the check that follows proves a real directory and
    // not a link to one.
    ASSERT_EQ(::lstat(home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits: a home of mode 02700, for
    // example, would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(path_exists(home + "/writer.lock"));
    // Both passes expect the same summary, 0 followed by the genesis root, so a restart neither
    // changes the head nor replaces it.
    EXPECT_EQ(head_summary(home + "/state.sqlite3"), "0 " + to_hex(root));
  }

  // The lock went with the process.
  auto lock = lock_bank_directory(home);
  // writer.lock itself is still on disk, so ownership rests on the lock a live process holds and
  // not on the file's presence. A leftover file does not block the next start.
  EXPECT_TRUE(lock) << lock.error().text();
}

// The refusal for the absent voter falls between two steps: the directory is already locked and
// the database has its schema, but no head has been written.
TEST(LedgerdRunMode, WithoutOwnedVoterTheSchemaIsMadeButTheGenesisNotLoaded) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string home = dir.file("bank");
  // The parser lets a peers file and a key through without a voter, although it refuses a voter
  // without a key. The run mode therefore has to make this check itself.
  auto r = run_ledgerd({"--home", home, "--genesis", genesis, "--owned-peers", "p", "--owned-key", "k"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: " + std::string(kOwnedVoterRequired) + "\n");
  EXPECT_TRUE(path_exists(home + "/writer.lock"));
  EXPECT_EQ(head_summary(home + "/state.sqlite3"), "");
}

// The voter node's own checks come after the whole start-up and end the process with status 2.
TEST(LedgerdRunMode, AnIdleWaitEqualToTheTimeoutEndsInTheVoterNode) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string home = dir.file("bank");
  auto args = run_args(home, genesis);
  // Both waits are 1000 ms, the smallest idle wait that breaks the rule: equal is already too
  // long, and 999 would be shorter than the timeout.
  args.insert(args.end(), {"--owned-timeout-ms", "1000", "--owned-idle-ms", "1000"});
  auto r = run_ledgerd(args);
  EXPECT_EQ(r.exit_status, 2);
  // The peers file is missing here as well, yet only the wait is reported, so the waits are
  // checked before that file is read.
  EXPECT_EQ(r.err, "voterd: the idle wait must be shorter than the timeout\n");
  // Just the leading 0 is compared: it is enough to show that the genesis was loaded before the
  // voter node gave up.
  EXPECT_EQ(head_summary(home + "/state.sqlite3").substr(0, 2), "0 ");
}

// The server needs the committee of the peers file, so a run with --owned-rpc reads it once the
// genesis is loaded, and a missing one ends the start there.
TEST(LedgerdRunMode, OwnedRpcReadsThePeersFileAfterTheGenesisLoad) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string home = dir.file("bank");
  auto args = run_args(home, genesis);
  // Port 0 asks the system for any free port, so the address cannot collide with one in use on the
  // test machine.
  args.insert(args.end(), {"--owned-rpc", "127.0.0.1:0"});
  auto r = run_ledgerd(args);
  EXPECT_EQ(r.exit_status, 2);
  // Only the start of stderr is compared, which leaves room for text after the message.
  EXPECT_EQ(r.err.substr(0, reached_voter(home).size()), reached_voter(home)) << r.err;
  EXPECT_EQ(head_summary(home + "/state.sqlite3").substr(0, 2), "0 ");
}

TEST(LedgerdRunMode, AHomeThatIsNotAPrivateDirectoryIsRefused) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string real = dir.file("real");
  // The link's target is itself an acceptable home, a directory of mode 0700, so the link can be
  // refused only for being a link.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link").c_str()), 0);
  const std::string open_dir = dir.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is narrowed by the process's umask, while chmod sets it exactly. The expected
  // message quotes 0755, so the mode must not vary with the environment.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  write_test_file(dir.file("file"), "x");
  // With mode 0600 the file lets no other account in, which leaves its type as the only ground for
  // refusal.
  ASSERT_EQ(::chmod(dir.file("file").c_str(), 0600), 0);

  const std::string refused = "Error: bank directory must be private to the operator (owner-only access list)";
  struct Case {
    std::string home;
    std::string cause;
  };
  // The trailing slash in `link/` matters: path lookup then resolves the link, and even lstat
  // would report the directory behind it. The start must see the link in both spellings.
  for (const Case& c :
       {Case{dir.file("link"), "it is a symbolic link"}, Case{dir.file("link/"), "it is a symbolic link"},
        Case{open_dir, "mode 0755 lets other accounts in"}, Case{dir.file("file"), "it is not a directory"}}) {
    SCOPED_TRACE(c.home);
    auto r = run_ledgerd(run_args(c.home, genesis));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, refused + "\n\nCaused by:\n    " + c.cause + "\n");
  }
  // Nothing was made inside any of them.
  EXPECT_FALSE(path_exists(real + "/writer.lock"));
  EXPECT_FALSE(path_exists(open_dir + "/writer.lock"));
}

// Access lists, set with the acl package's own tool: a new home does not keep the entries its
// parent hands down, and an existing home that lets a named account in is refused.
TEST(LedgerdRunMode, AccessListEntriesAreRemovedFromANewHomeAndRefusedOnAnOldOne) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string parent = dir.file("parent");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  // -d sets a default access list on the parent, which the system copies to directories created
  // inside it. The account is given by number, so it need not exist by name.
  auto inherited = run_command_output("setfacl", {"-d", "-m", "u:65534:rwx", parent});
  ASSERT_TRUE(inherited) << inherited.error().text();

  const std::string home = parent + "/bank";
  EXPECT_EQ(first_line(run_ledgerd(run_args(home, genesis)).err), reached_voter(home));
  auto listed = run_command_output("getfacl", {"--omit-header", "--numeric", home});
  ASSERT_TRUE(listed) << listed.error().text();
  // Just the three base entries remain. An inherited named user, a mask or a default list of the
  // home's own would each add lines to this output.
  EXPECT_EQ(*listed, "user::rwx\ngroup::---\nother::---\n\n");

  // setfacl recomputes the mask to cover the new entry, r-x, and the mask is what stat shows as
  // the group bits. So 0700 becomes 0750 although the owning group itself still has no access.
  auto opened = run_command_output("setfacl", {"-m", "u:65534:rx", home});
  ASSERT_TRUE(opened) << opened.error().text();
  auto r = run_ledgerd(run_args(home, genesis));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Error: bank directory must be private to the operator (owner-only access list)\n\nCaused by:\n    "
            "mode 0750 lets other accounts in\n");  // the entry's mask shows in the group bits
}

// A second service on the same home stops at the lock, before it opens the database. The first
// holder here is the test itself: any other open of writer.lock conflicts, in whatever process.
TEST(LedgerdRunMode, ASecondServiceOnTheSameHomeIsRefusedBeforeTheDatabase) {
  TempDir dir;
  const std::string genesis = dir.file("genesis.json");
  write_test_file(genesis, bank_genesis());
  const std::string home = dir.file("bank");
  // Creates the private home without locking it or opening a database, so that the test can take
  // the lock before any service has run there.
  ASSERT_TRUE(secure_bank_directory(home));
  {
    // `held` owns the lock until the end of this block. The run after the block succeeds only
    // because leaving the scope released it.
    auto held = lock_bank_directory(home);
    ASSERT_TRUE(held) << held.error().text();
    auto r = run_ledgerd(run_args(home, genesis));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: another bank owns this directory\n\nCaused by:\n    Resource temporarily unavailable\n");
    // The missing database file is the evidence for the order: the run stopped at the lock and had
    // not yet opened or created anything behind it.
    EXPECT_FALSE(path_exists(home + "/state.sqlite3"));

    // In-process the same: the lock is refused, and nothing is opened after it.
    Options options;
    options.home = home;
    options.genesis = genesis;
    // The voter is set so that its absence cannot be what stops open_ledger.
    options.owned_voter = 0;
    auto start = common_start(options);
    ASSERT_TRUE(start);
    auto opened = open_ledger(options, *start);
    ASSERT_FALSE(opened);
    // text() joins the context and its cause on one line with a colon, whereas the program's
    // report above puts the cause in a section of its own.
    EXPECT_EQ(opened.error().text(), "another bank owns this directory: Resource temporarily unavailable");
  }
  EXPECT_EQ(first_line(run_ledgerd(run_args(home, genesis)).err), reached_voter(home));
}

TEST(LedgerdRunMode, AHomeOfAnotherGenesisIsRefused) {
  TempDir dir;
  write_test_file(dir.file("a.json"), bank_genesis("bank-a"));
  write_test_file(dir.file("b.json"), bank_genesis("bank-b"));
  const std::string home = dir.file("bank");
  // An ASSERT, since the rest means nothing unless the first genesis was really loaded into the
  // home.
  ASSERT_EQ(first_line(run_ledgerd(run_args(home, dir.file("a.json"))).err), reached_voter(home));
  const std::string before = head_summary(home + "/state.sqlite3");
  auto r = run_ledgerd(run_args(home, dir.file("b.json")));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: bank belongs to a different genesis\n");
  // The stored head must come through the refusal unchanged: the second genesis may be compared
  // with it but not written over it.
  EXPECT_EQ(head_summary(home + "/state.sqlite3"), before);
}

TEST(LedgerdRunMode, TheVoterConfigurationComesFromTheOptions) {
  Options options;
  // The trailing slash is deliberate: the state path expected below has a single slash before
  // `agreement-signed`.
  options.home = "/srv/bank/";
  options.owned_voter = 3;
  options.owned_peers = "/srv/peers";
  options.owned_key = "/srv/3.key";
  options.owned_allow = {*parse_ip_address("10.0.0.7"), *parse_ip_address("::1")};
  // The three waits all differ, so two of them swapped on the way into the configuration would
  // show.
  options.owned_timeout_ms = 2500;
  options.owned_idle_ms = 900;
  options.owned_gather_ms = 20;
  LedgerStart start;
  // A non-zero pattern, so that a chain id left at zero instead of copied from the start would not
  // compare equal.
  start.engine_chain_id.fill(0x5a);
  // Nothing under /srv has to exist: the paths are only carried over or joined here, and no file
  // is opened.
  const VoterConfig c = ledger_voter_config(options, start);
  EXPECT_EQ(c.peers_path, "/srv/peers");
  EXPECT_EQ(c.key_path, "/srv/3.key");
  // Unlike the peers and key paths, which pass through as given, this one is derived from the
  // home, so each home keeps its own signing state.
  EXPECT_EQ(c.state_path, "/srv/bank/agreement-signed");
  EXPECT_EQ(c.extra_allowed, options.owned_allow);
  EXPECT_EQ(c.timeout_ms, 2500u);
  EXPECT_EQ(c.idle_ms, 900u);
  EXPECT_EQ(c.gather_ms, 20u);
  EXPECT_EQ(c.chain_id, start.engine_chain_id);
  EXPECT_EQ(c.own_id, 3);
}

}  // namespace
}  // namespace pb
