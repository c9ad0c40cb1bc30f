#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/owner_only.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using testing::TempDir;
using testing::write_test_file;

// Access lists are set and listed with the acl package's own tools, independently of our reader.
void setfacl(const std::vector<std::string>& args) {
  auto r = run_command_output("setfacl", args);
  ASSERT_TRUE(r) << r.error().text();
}
std::string getfacl(const std::string& path) {
  auto r = run_command_output("getfacl", {"--omit-header", "--numeric", path});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

std::string make(const TempDir& dir, const std::string& name, mode_t mode, bool folder) {
  std::string path = dir.file(name);
  if (folder)
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
  else
    write_test_file(path, "x");
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(OwnerOnly, ModesThatPassAndFail) {
  TempDir dir;
  struct Case {
    mode_t mode;
    bool folder;
    const char* problem;  // nullptr: owner-only
  } cases[] = {
      {0600, false, nullptr},
      {0400, false, nullptr},
      {0700, true, nullptr},
      {0640, false, "mode 0640 lets other accounts in"},
      {0604, false, "mode 0604 lets other accounts in"},
      {0770, true, "mode 0770 lets other accounts in"},
      {0701, true, "mode 0701 lets other accounts in"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = make(dir, "p" + std::to_string(n++), c.mode, c.folder);
    auto r = check_owner_only(path);
    if (c.problem) {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().text(), c.problem);
    } else {
      EXPECT_TRUE(r) << std::oct << c.mode << ": " << r.error().text();
    }
  }
}

TEST(OwnerOnly, ForeignOwnerFailsAndRestrictDoesNotHideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string path = make(dir, "key", 0600, false);
  ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
  auto r = check_owner_only(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "owned by uid 12345, not by this account (uid 0)");
  auto restricted = restrict_to_owner(path);
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error().text(),
            "the access list still lets other accounts in: owned by uid 12345, not by this account (uid 0)");
}

TEST(OwnerOnly, ExtendedEntriesFailEvenWithoutGroupBits) {
  TempDir dir;
  std::string path = make(dir, "key", 0600, false);
  // A named user with no rights at all still counts: the mask or a later chmod could open it.
  setfacl({"-m", "u:12345:---", path});
  auto r = check_owner_only(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "extended access-list entries let other accounts in");

  std::string folder = make(dir, "data", 0700, true);
  setfacl({"-m", "g:12345:rwx", folder});
  EXPECT_FALSE(is_owner_only(folder));
}

TEST(OwnerOnly, RestrictRepairsModesAndAccessLists) {
  TempDir dir;
  std::string loose = make(dir, "loose", 0666, false);
  ASSERT_TRUE(restrict_to_owner(loose));
  struct stat st;
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string folder = make(dir, "data", 0777, true);
  setfacl({"-m", "u:12345:rwx", folder});
  ASSERT_TRUE(restrict_to_owner(folder)) << getfacl(folder);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(getfacl(folder), "user::rwx\ngroup::---\nother::---\n\n");
}

TEST(OwnerOnly, RestrictClearsEntriesInheritedFromTheFolder) {
  TempDir dir;
  std::string folder = make(dir, "shared", 0755, true);
  setfacl({"-d", "-m", "u:12345:rw", folder});
  std::string key = folder + "/key";
  write_test_file(key, "x");
  ASSERT_NE(getfacl(key).find("user:12345:rw-"), std::string::npos) << getfacl(key);
  EXPECT_FALSE(is_owner_only(key));
  ASSERT_TRUE(restrict_to_owner(key));
  EXPECT_EQ(getfacl(key), "user::rw-\ngroup::---\nother::---\n\n");

  // Restricting the folder removes its default entries, so later files are born private.
  ASSERT_TRUE(restrict_to_owner(folder));
  EXPECT_EQ(getfacl(folder), "user::rwx\ngroup::---\nother::---\n\n");
}

TEST(OwnerOnly, SymbolicLinksAreRefusedUnlessFollowed) {
  TempDir dir;
  std::string target = make(dir, "target", 0600, false);
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = check_owner_only(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "it is a symbolic link");
  EXPECT_TRUE(check_owner_only(link, LinkPolicy::follow));

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  EXPECT_FALSE(restrict_to_owner(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a refused link must not change its target";
  EXPECT_TRUE(restrict_to_owner(link, LinkPolicy::follow));
  EXPECT_TRUE(is_owner_only(target));
}

TEST(OwnerOnly, MissingPathIsAnError) {
  TempDir dir;
  auto r = restrict_to_owner(dir.file("absent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory");
  EXPECT_FALSE(is_owner_only(dir.file("absent")));
}

}  // namespace
}  // namespace pb
