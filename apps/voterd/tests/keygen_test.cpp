/*
 * Checks key creation at two levels: write_key_file called directly, then the voterd program run
 * as a separate process with its exit status and both output streams compared. Each test works in
 * its own temporary directory. Refusals are checked from both sides, by the exact message and by
 * what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ed25519.hpp"
#include "common/encoding.hpp"
#include "platform/owner_only.hpp"
#include "platform/testing/temp_dir.hpp"
#include "process.hpp"
#include "voterd/keygen.hpp"

namespace pb {
namespace {

using testing::read_whole_file;
using testing::run_program;
using testing::TempDir;
using testing::write_test_file;

// RFC 8032, section 7.1, TEST 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the setuid, setgid and sticky bits beside the permissions, so a comparison with 0600 also fails
// if one of those is set.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeyFile, RfcSeedGivesItsPublishedKeyAndAnOwnerOnlyFile) {
  TempDir dir;
  std::string path = dir.file("voter.key");
  Seed32 seed;
  auto bytes = from_hex(kRfcSeed);
  std::copy(bytes->begin(), bytes->end(), seed.begin());

  auto key = write_key_file(path, seed);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(to_hex(*key), kRfcPublic);
  // The whole content is compared, so the file must hold just the 64 hex digits, without a
  // trailing newline.
  EXPECT_EQ(read_whole_file(path), kRfcSeed);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(check_owner_only(path)) << check_owner_only(path).error().text();
}

TEST(KeyFile, NeverWritesThroughWhatAlreadyStandsAtThePath) {
  TempDir dir;
  Seed32 seed{};
  seed[0] = 1;

  std::string existing = dir.file("existing.key");
  write_test_file(existing, "keep me");
  // A mode unlike the 0600 of a new key file, so a refused write that still tightened the
  // permissions would show below.
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  auto r = write_key_file(existing, seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing " + existing + ": File exists");
  EXPECT_EQ(read_whole_file(existing), "keep me");
  EXPECT_EQ(mode_of(existing), 0644u);

  // A planted link, even a dangling one, is not followed to create its target.
  std::string link = dir.file("link.key");
  // Never created, so the link dangles. The link's own name is enough for "File exists", and the
  // target must still be absent afterwards.
  std::string target = dir.file("target");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  r = write_key_file(link, seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing " + link + ": File exists");
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // The parent directory is absent, and the writer is expected to report that and not create it.
  std::string nowhere = dir.file("missing/voter.key");
  r = write_key_file(nowhere, seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing " + nowhere + ": No such file or directory");
}

// The program itself, as the node agent runs it.
TEST(KeygenProgram, PrintsTheKeyOfTheSeedItWrote) {
  TempDir dir;
  std::string first = dir.file("a.key"), second = dir.file("b.key");
  auto run = run_program(VOTERD_PROGRAM, {"keygen", first});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // 64 hex digits and the newline; the digits alone are parsed below.
  ASSERT_EQ(run.out.size(), 65u);
  EXPECT_EQ(run.out.back(), '\n');
  auto printed = hex32_lower(run.out.substr(0, 64));
  ASSERT_TRUE(printed) << run.out;

  std::string stored = read_whole_file(first);
  ASSERT_EQ(stored.size(), 64u);
  auto seed = hex32_lower(stored);
  ASSERT_TRUE(seed) << stored;
  // Deriving the public key again from the stored seed ties the file to the printed line: a
  // program that printed one key and saved another would fail here.
  EXPECT_EQ(SigningKey::from_seed(*seed).public_key(), *printed);
  EXPECT_EQ(mode_of(first), 0600u);

  // Every key is fresh.
  auto again = run_program(VOTERD_PROGRAM, {"keygen", second});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.out, run.out);
  EXPECT_NE(read_whole_file(second), stored);

  // An existing file: status 2, nothing on standard output, the file as it was.
  auto refused = run_program(VOTERD_PROGRAM, {"keygen", first});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.out, "");
  // The same text write_key_file returns, with the program's name in front and a newline behind.
  EXPECT_EQ(refused.err, "voterd: writing " + first + ": File exists\n");
  EXPECT_EQ(read_whole_file(first), stored);
}

TEST(VoterdProgram, BadCommandLinesEndWithTheirMessageAndStatus2) {
  const std::string usage =
      "voterd: usage: voterd keygen <key-file> | check-final <host:port> <height> [genesis-file] | "
      "run <id> <peers-file> <key-file> <state-file> [timeout-ms [idle-ms]]\n";
  TempDir dir;
  std::string key = dir.file("never.key");
  // The cases cover wrong argument counts, a command in the wrong letter case, and numbers just
  // out of range: 18446744073709551616 is 2^64, one more than 64 bits hold, and 65536 is one more
  // than 16 bits hold. The longest "run" case has seven operands where the usage allows at most
  // six.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"keygen"}, usage},
      {{"keygen", key, key}, usage},
      {{"KEYGEN", key}, usage},
      {{"check-final", "127.0.0.1:1"}, usage},
      {{"run", "0", "p", key, "s", "1000", "0", "x"}, usage},
      {{"check-final", "127.0.0.1:1", "-7"}, "voterd: height must be a number\n"},
      {{"check-final", "127.0.0.1:1", "18446744073709551616"}, "voterd: height must be a number\n"},
      {{"run", "65536", "p", key, "s"}, "voterd: id must be a number\n"},
      // Refused before any file is looked at: the peers file does not exist.
      {{"run", "0", dir.file("no-peers"), key, dir.file("state"), "x"}, "voterd: timeout must be milliseconds\n"},
      {{"run", "0", dir.file("no-peers"), key, dir.file("state"), "500", "x"},
       "voterd: idle wait must be milliseconds\n"},
  };
  for (const auto& c : cases) {
    auto r = run_program(VOTERD_PROGRAM, c.args);
    // Expectations that do not stop the loop, so one run reports each failing case, named by its
    // arguments.
    EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Several cases above name this path, among them a keygen with one argument too many; none may
  // have created it.
  EXPECT_NE(::access(key.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pb
