#pragma once
// A fresh directory for one test, removed with everything in it when the test ends.

#include <string>

namespace pb::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to a file (created or truncated), aborting the test program on failure.
void write_test_file(const std::string& path, const std::string& bytes);

}  // namespace pb::testing
