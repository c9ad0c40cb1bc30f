#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using testing::TempDir;
using testing::write_test_file;

std::string read_all(const std::string& path) { return std::string(as_chars(*read_file(path))); }

TEST(Files, AtomicReplaceWritesNewContentAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("mark");
  write_test_file(path + ".tmp", "stale leftover of a crash, longer than the new content");
  ASSERT_TRUE(write_file_atomically(path, as_bytes("42")));
  EXPECT_EQ(read_all(path), "42");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  ASSERT_TRUE(write_file_atomically(path, as_bytes("")));
  EXPECT_EQ(read_all(path), "");
}

TEST(Files, AtomicReplaceRefusesToWriteThroughALinkedTemporary) {
  TempDir dir;
  std::string path = dir.file("mark");
  std::string victim = dir.file("victim");
  write_test_file(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  auto r = write_file_atomically(path, as_bytes("7"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), system_message(ELOOP));
  EXPECT_EQ(read_all(victim), "keep me");
}

TEST(Files, AtomicReplaceReportsAMissingDirectory) {
  TempDir dir;
  auto r = write_file_atomically(dir.file("no/such/mark"), as_bytes("1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), system_message(ENOENT));
}

TEST(Files, ReadsTellAMissingFileApart) {
  TempDir dir;
  auto missing = read_file_if_exists(dir.file("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto r = read_file(dir.file("absent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory");
  // A directory is not a file, even where the system lets it be opened.
  auto d = read_file_if_exists(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), system_message(EISDIR));
}

TEST(Files, TextReadsRequireUtf8) {
  TempDir dir;
  write_test_file(dir.file("good"), "caf\xc3\xa9\n");
  write_test_file(dir.file("bad"), "caf\xe9\n");
  EXPECT_EQ(*read_text_file(dir.file("good")), "caf\xc3\xa9\n");
  auto bad = read_text_file_if_exists(dir.file("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the file is not valid UTF-8");
}

TEST(Files, CreateNewIsExclusiveOwnerOnlyAndNeverFollowsALink) {
  TempDir dir;
  std::string path = dir.file("key");
  {
    auto f = create_new_file(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(as_bytes("seed")));
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = create_new_file(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), system_message(EEXIST));
  EXPECT_EQ(read_all(path), "seed");

  // A dangling link must not be followed to create its target.
  std::string link = dir.file("link"), target = dir.file("target");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(create_new_file(link));
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(Files, AppendAndTruncate) {
  TempDir dir;
  std::string path = dir.file("log");
  {
    auto f = open_for_append(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 0u);
    ASSERT_TRUE(f->write_all(as_bytes("abc")));
  }
  {
    auto f = open_for_append(path);
    ASSERT_TRUE(f->write_all(as_bytes("def")));
    EXPECT_EQ(*f->size(), 6u);
  }
  ASSERT_TRUE(truncate_file(path, 4));
  EXPECT_EQ(read_all(path), "abcd");
  // Truncation never creates a file.
  EXPECT_FALSE(truncate_file(dir.file("absent"), 0));
  EXPECT_NE(::access(dir.file("absent").c_str(), F_OK), 0);
}

TEST(Files, CreateDirectoriesMakesEveryMissingParent) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  const std::string deep = dir.file("a//b/c");
  ASSERT_TRUE(create_directories(deep, 0700));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::umask(old_mask);

  EXPECT_TRUE(create_directories(deep, 0700));  // already there
  EXPECT_TRUE(create_directories(dir.file("a/b/c/"), 0700));
  ASSERT_EQ(::symlink(deep.c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(create_directories(dir.file("link"), 0700));

  write_test_file(dir.file("file"), "x");
  auto over_file = create_directories(dir.file("file"), 0700);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().text(), system_message(EEXIST));
  auto under_file = create_directories(dir.file("file/d"), 0700);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(), system_message(ENOTDIR));
}

TEST(Files, ParentDirectory) {
  EXPECT_EQ(parent_directory("state"), ".");
  EXPECT_EQ(parent_directory("/state"), "/");
  EXPECT_EQ(parent_directory("a/b/state"), "a/b");
}

}  // namespace
}  // namespace pb
