#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/testing/child.hpp"
#include "platform/testing/temp_dir.hpp"

namespace pb {
namespace {

using testing::TempDir;

TEST(FileLock, ASecondHolderIsRefusedAtOnceUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.file("writer.lock");
  auto first = open_lock_file(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(try_lock_exclusive(*first));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another open description in this very process conflicts: the lock is not the process's.
  auto second = open_lock_file(path);
  ASSERT_TRUE(second);
  auto refused = try_lock_exclusive(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Resource temporarily unavailable");

  // So does another process.
  auto child = testing::run_in_child([&] {
    auto f = open_lock_file(path);
    std::_Exit(f && !try_lock_exclusive(*f) ? 3 : 4);
  });
  EXPECT_EQ(child.exit_status, 3);

  ASSERT_TRUE(first->close());
  EXPECT_TRUE(try_lock_exclusive(*second));
}

TEST(FileLock, OpeningKeepsTheContentAndRefusesAMissingFolder) {
  TempDir dir;
  const std::string path = dir.file("writer.lock");
  testing::write_test_file(path, "kept");
  {
    auto f = open_lock_file(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(try_lock_exclusive(*f));
    EXPECT_EQ(*f->size(), 4u);
  }
  auto missing = open_lock_file(dir.file("no/such/writer.lock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace pb
