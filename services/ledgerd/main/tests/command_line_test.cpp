/*
 * Checks how ledgerd turns its argument words into either an Options value or a CliExit holding a
 * status and the text for each output stream. Most tests go through parse(), which supplies the
 * program path and returns that variant, so no process has to end to see a result. Failures are
 * expected on the error stream with status 2, help on standard output with status 0. The last test
 * runs the variant that prints and exits, in child processes.
 */
#include "ledgerd/main/command_line.hpp"

#include <gtest/gtest.h>

#include "platform/testing/child.hpp"

namespace pb {
namespace {

// The program word is a full path on purpose: the expected usage line says plain "ledgerd", so
// every comparison with it also shows that the directory was dropped.
std::variant<Options, CliExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bank/bin/ledgerd");
  return parse_ledgerd_command_line(words);
}

// Text without a newline comes back whole, because find then gives npos and substr takes that as
// "to the end".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Both the tail of each error and the head of the help text are compared with this line, so a
// change to the required options must be made here too.
const std::string kUsage = "Usage: ledgerd [OPTIONS] --home <HOME> --genesis <GENESIS>";

// One rejected command line, without the program word, and the first line of its error text.
struct FailureCase {
  std::vector<std::string> args;
  std::string first_line;
};

TEST(LedgerdCommandLine, FailuresEndWithStatusTwoAndTheirMessage) {
  // A value is read before its range is checked: 65536 is a number outside 0..=65535, while
  // 99999999999999999999 does not fit the number type at all. The message quotes the word as typed
  // but the number as read, hence '+70000' beside 70000. A separate word "-1" is taken for an
  // unknown argument; only "--owned-voter=-1" hands it over as a value. The millisecond options
  // take no minus sign, so -5 fails on its digits instead of on a range.
  const std::vector<FailureCase> cases = {
      {{}, "error: the following required arguments were not provided:"},
      {{"--home", "D"}, "error: the following required arguments were not provided:"},
      {{"--home", "D", "--genesis", "G", "--owned-voter", "65536", "--owned-peers", "P", "--owned-key", "K"},
       "error: invalid value '65536' for '--owned-voter <OWNED_VOTER>': 65536 is not in 0..=65535"},
      {{"--home", "D", "--genesis", "G", "--owned-voter", "-1"}, "error: unexpected argument '-1' found"},
      {{"--home", "D", "--genesis", "G", "--owned-voter=-1"},
       "error: invalid value '-1' for '--owned-voter <OWNED_VOTER>': -1 is not in 0..=65535"},
      {{"--owned-voter=+70000"},
       "error: invalid value '+70000' for '--owned-voter <OWNED_VOTER>': 70000 is not in 0..=65535"},
      {{"--owned-voter=3x"},
       "error: invalid value '3x' for '--owned-voter <OWNED_VOTER>': invalid digit found in string"},
      {{"--owned-voter="},
       "error: invalid value '' for '--owned-voter <OWNED_VOTER>': cannot parse integer from empty string"},
      {{"--owned-voter=99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--owned-voter <OWNED_VOTER>': number too large to fit in "
       "target type"},
      {{"--owned-timeout-ms", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--owned-timeout-ms <OWNED_TIMEOUT_MS>': number too large to "
       "fit in "
       "target type"},
      {{"--owned-gather-ms=-5"},
       "error: invalid value '-5' for '--owned-gather-ms <OWNED_GATHER_MS>': invalid digit found in string"},
      {{"--owned-idle-ms=+"},
       "error: invalid value '+' for '--owned-idle-ms <OWNED_IDLE_MS>': invalid digit found in string"},
      {{"--owned-idle-ms", "1.5"},
       "error: invalid value '1.5' for '--owned-idle-ms <OWNED_IDLE_MS>': invalid digit found in string"},
      {{"--owned-allow", "10.0.0.7:80"},
       "error: invalid value '10.0.0.7:80' for '--owned-allow <OWNED_ALLOW>': invalid IP address syntax"},
      {{"--owned-allow", "10.0.0.0/8"},
       "error: invalid value '10.0.0.0/8' for '--owned-allow <OWNED_ALLOW>': invalid IP address syntax"},
      {{"--owned-allow", "gateway.example"},
       "error: invalid value 'gateway.example' for '--owned-allow <OWNED_ALLOW>': invalid IP address syntax"},
      {{"--owned-allow", "10.0.0.7", "10.0.0.8"}, "error: unexpected argument '10.0.0.8' found"},
      {{"--home", "D", "--genesis", "G", "--home", "E"},
       "error: the argument '--home <HOME>' cannot be used multiple times"},
      {{"--home", "D", "--genesis", "G", "--dump-accounts", "--dump-accounts"},
       "error: the argument '--dump-accounts' cannot be used multiple times"},
      {{"--home", "D", "--genesis", "G", "--version"}, "error: unexpected argument '--version' found"},
      {{"--home", "D", "--genesis", "G", "-V"}, "error: unexpected argument '-V' found"},
      {{"--home", "D", "--genesis", "G", "bank"}, "error: unexpected argument 'bank' found"},
      {{"--home", "D", "--genesis", "G", "--", "x"}, "error: unexpected argument 'x' found"},
      {{"--home"}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"--home="}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"--home", ""}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"--home", "--genesis", "G"}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"--home", "-"}, "error: unexpected argument '-' found"},
      {{"--genesis", "G", "--home", "--help"}, "error: a value is required for '--home <HOME>' but none was supplied"},
      {{"--owned-timeout-ms", "1\xff"}, "error: invalid UTF-8 was detected"},
      {{"--home", "D", "--genesis", "G", "--ow\xffned"}, "error: unexpected argument '--ow\xef\xbf\xbdned' found"},
      {{"--dump-accounts=yes"}, "error: unexpected value 'yes' for '--dump-accounts' found; no more were expected"},
      // The first failure from the left wins, even over a later help request.
      {{"--owned-voter=x", "--bogus", "--help"},
       "error: invalid value 'x' for '--owned-voter <OWNED_VOTER>': invalid digit found in string"},
      {{"--bogus", "--owned-voter=x"}, "error: unexpected argument '--bogus' found"},
      // Required options are checked before repeated ones.
      {{"--home", "D", "--home", "E"}, "error: the following required arguments were not provided:"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // get_if gives null when parsing succeeded, and the ASSERT then leaves the whole test, so
    // later rows stay unchecked until that one is mended.
    auto* exit = std::get_if<CliExit>(&r);
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->out, "");
    EXPECT_EQ(first_line(exit->err), c.first_line) << ::testing::PrintToString(c.args);
    // Only the end is compared, since some errors put a list of missing options or a tip between
    // the first line and the usage.
    EXPECT_TRUE(exit->err.ends_with("\n\n" + kUsage + "\n\nFor more information, try '--help'.\n")) << exit->err;
  }
}

TEST(LedgerdCommandLine, MissingOptionsAreListedWithTheirValueNames) {
  auto r = parse({});
  EXPECT_EQ(std::get<CliExit>(r).err,
            "error: the following required arguments were not provided:\n"
            "  --home <HOME>\n"
            "  --genesis <GENESIS>\n\n" +
                kUsage + "\n\nFor more information, try '--help'.\n");

  // Giving --owned-voter makes --owned-peers and --owned-key required as well; with the peers
  // present, only the key is listed.
  r = parse({"--home", "D", "--genesis", "G", "--owned-voter", "3", "--owned-peers", "P"});
  EXPECT_EQ(std::get<CliExit>(r).err,
            "error: the following required arguments were not provided:\n"
            "  --owned-key <OWNED_KEY>\n\n" +
                kUsage + "\n\nFor more information, try '--help'.\n");
}

TEST(LedgerdCommandLine, AMisspelledOptionEarnsATip) {
  auto err = std::get<CliExit>(parse({"--hme", "D"})).err;
  EXPECT_EQ(err,
            "error: unexpected argument '--hme' found\n\n"
            "  tip: a similar argument exists: '--home'\n\n" +
                kUsage + "\n\nFor more information, try '--help'.\n");
  // The name is matched without its "=P" part, and the tip shows the bare option.
  EXPECT_NE(std::get<CliExit>(parse({"--owned-peer=P"})).err.find("tip: a similar argument exists: '--owned-peers'"),
            std::string::npos);
  // A name that resembles no option gets the error without a tip.
  EXPECT_EQ(std::get<CliExit>(parse({"--zzzzzz"})).err.find("tip:"), std::string::npos);
}

TEST(LedgerdCommandLine, ParsesValuesAndFillsDefaults) {
  Options minimal;
  minimal.home = "D";
  minimal.genesis = "G";
  // The expected value sets just the two required fields, so every other field must equal the
  // default that Options itself declares.
  EXPECT_EQ(std::get<Options>(parse({"--home", "D", "--genesis", "G"})), minimal);
  EXPECT_EQ(std::get<Options>(parse({"--genesis=G", "--home=D"})), minimal);
  EXPECT_EQ(std::get<Options>(parse({"--home", "D", "--genesis", "G", "--"})), minimal);

  Options full;
  full.home = "/var/bank home";
  // The value has its own '=': "--genesis=g=1.json" must be split at the first one only.
  full.genesis = "g=1.json";
  full.inspect_snapshot = true;
  full.dump_accounts = true;
  full.owned_voter = 65535;
  full.owned_peers = "peers";
  full.owned_key = "k";
  full.owned_timeout_ms = 0;
  full.owned_rpc = "localhost:26657";
  // --owned-allow may be repeated and gathers its addresses, one for each use, whereas a second
  // --home is refused.
  full.owned_allow = {*parse_ip_address("10.0.0.7"), *parse_ip_address("::1")};
  // The largest 64-bit value, one below the 18446744073709551616 that the failure table expects to
  // be refused.
  full.owned_gather_ms = 18446744073709551615ull;
  full.owned_idle_ms = 7;
  EXPECT_EQ(std::get<Options>(parse({"--owned-idle-ms",
                                     "+7",
                                     "--dump-accounts",
                                     "--owned-allow",
                                     "10.0.0.7",
                                     "--home",
                                     "/var/bank home",
                                     "--owned-voter",
                                     "65535",
                                     "--owned-timeout-ms=0",
                                     "--owned-peers",
                                     "peers",
                                     "--owned-key=k",
                                     "--owned-rpc",
                                     "localhost:26657",
                                     "--genesis=g=1.json",
                                     "--owned-allow=::1",
                                     "--inspect-snapshot",
                                     "--owned-gather-ms",
                                     "18446744073709551615"})),
            full);

  // Values the run mode refuses later still pass here.
  auto partial = std::get<Options>(parse({"--home", "D", "--genesis", "G", "--owned-peers", "P", "--owned-key", "K"}));
  // The requirement runs one way: peers and key without a voter number are accepted, and the voter
  // stays unset.
  EXPECT_FALSE(partial.owned_voter);
  EXPECT_EQ(partial.owned_key, "K");
  // An empty value is kept here, although "--home=" counts as a missing value.
  EXPECT_EQ(std::get<Options>(parse({"--home", "D", "--genesis", "G", "--owned-rpc="})).owned_rpc, "");
  // A path may hold bytes that are not UTF-8 and keeps them unchanged; the same byte in a number
  // is an error.
  EXPECT_EQ(std::get<Options>(parse({"--home", "D\xff", "--genesis", "G"})).home, "D\xff");
  // The voter number is read with its sign, so -0 becomes 0 and passes the range check.
  EXPECT_EQ(std::get<Options>(
                parse({"--home", "D", "--genesis", "G", "--owned-voter=-0", "--owned-peers", "P", "--owned-key", "K"}))
                .owned_voter,
            0);
  EXPECT_EQ(std::get<Options>(parse({"--home", "D", "--genesis", "G", "--owned-rpc", "not an address"})).owned_rpc,
            "not an address");
}

TEST(LedgerdCommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // Help ends the scan where it stands, so the later --bogus is never reached. It also comes
  // before the checks for missing and repeated options, which the last two rows would otherwise
  // fail.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--home", "D", "-h", "--bogus"}, {"--home", "D", "--home", "E", "--help"}}) {
    auto exit = std::get<CliExit>(parse(args));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_TRUE(exit.out.starts_with(kUsage + "\n\nOptions:\n")) << exit.out;
  }
  std::string help = std::get<CliExit>(parse({"--help"})).out;
  size_t last = help.find("Options:\n");
  for (const auto& o : build_cli()) {
    std::string shown =
        o.value_name.empty() ? std::string(o.name) : std::string(o.name) + " <" + std::string(o.value_name) + ">";
    // Each search starts at the previous match, so the options must appear in the order of
    // build_cli(). The closing newline keeps a name from matching the start of a longer one.
    size_t at = help.find("      " + shown + "\n", last);
    ASSERT_NE(at, std::string::npos) << shown;
    last = at;
  }
  // Help texts may be wrapped: compare them with the line breaks and indentation taken out.
  std::string flat;
  for (size_t i = 0; i < help.size(); ++i) {
    // A newline and the spaces after it become one space: "a\n    b" turns into "a b".
    if (help[i] == '\n') {
      while (i + 1 < help.size() && help[i + 1] == ' ') ++i;
      flat += ' ';
    } else {
      flat += help[i];
    }
  }
  for (const auto& o : build_cli()) EXPECT_NE(flat.find(std::string(o.help)), std::string::npos) << o.help;
  // These defaults are written out as numbers, so changing one in the program means changing it
  // here.
  EXPECT_NE(flat.find("rule 5's timer in milliseconds [default: 2000]"), std::string::npos);
  EXPECT_NE(flat.find("share a block [default: 50]"), std::string::npos);
  EXPECT_NE(flat.find("before an empty block [default: 1000]"), std::string::npos);
  EXPECT_TRUE(help.ends_with("  -h, --help\n          Print help\n"));
}

TEST(LedgerdCommandLine, TheProgramIsNamedByItsFileName) {
  EXPECT_EQ(program_file_name("/usr/local/bin/ledgerd.exe"), "ledgerd.exe");
  EXPECT_EQ(program_file_name("ledgerd-1"), "ledgerd-1");
  // An empty program word falls back to the name "ledgerd".
  EXPECT_EQ(program_file_name(""), "ledgerd");
  auto exit = std::get<CliExit>(parse_ledgerd_command_line(std::vector<std::string>{"./bank-d"}));
  EXPECT_NE(exit.err.find("\n\nUsage: bank-d [OPTIONS]"), std::string::npos);
}

TEST(LedgerdCommandLine, TheExitPathWritesAndEndsTheProcess) {
  // The called function ends its process on failure and on help, which would stop the test program
  // itself if it ran here.
  auto failed = testing::run_in_child([] {
    // The array has no closing null pointer, so the count passed below must match its entries.
    const char* argv[] = {"ledgerd", "--home", "D"};
    parse_ledgerd_command_line_or_exit(3, argv);
  });
  EXPECT_EQ(failed.exit_status, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(first_line(failed.err), "error: the following required arguments were not provided:");

  auto help = testing::run_in_child([] {
    const char* argv[] = {"ledgerd", "--help"};
    parse_ledgerd_command_line_or_exit(2, argv);
  });
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, help_text("ledgerd"));

  auto ok = testing::run_in_child([] {
    const char* argv[] = {"ledgerd", "--home", "D", "--genesis", "G"};
    Options o = parse_ledgerd_command_line_or_exit(5, argv);
    // Status 7 differs from the 2 and 0 of the exit path, so it proves that the call returned and
    // that both values arrived; 8 would mean wrong values.
    std::_Exit(o.home == "D" && o.genesis == "G" ? 7 : 8);
  });
  EXPECT_EQ(ok.exit_status, 7);
}

}  // namespace
}  // namespace pb
