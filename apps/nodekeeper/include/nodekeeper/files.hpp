#pragma once
// Files of the data folder. Every descriptor is opened close-on-exec, so the ledgerd child started
// by the supervisor inherits none of them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace nodekeeper {

// The whole file, or none when it is missing, unreadable or longer than max_bytes.
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes);

// Replaces the file's content through a sibling ".tmp" file and a rename, so a reader never sees a
// torn or empty file. The error is the system's error text.
std::expected<void, std::string> write_file_replace(const std::string& path, const std::string& data);

// Whether the path's metadata can be read (following links).
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);

// Whole seconds since the file was last modified; none when its metadata cannot be read or the
// modification time lies in the future.
std::optional<std::uint64_t> seconds_since_modified(const std::string& path);

// Creates the folder and its missing parents. The error is the system's error text.
std::expected<void, std::string> create_folders(const std::string& path);

// The rotated predecessor of a log file.
std::string rotated_log_path(const std::string& path);

// The last n bytes of a log as text (invalid UTF-8 replaced), read across a rotation: when the
// current file is shorter than n, the tail of its rotated predecessor comes first. A missing file
// contributes nothing; a read error keeps what was read.
std::string log_tail(const std::string& path, std::size_t n);

// Appends to one log file and rotates it once it has grown past `limit` bytes: the file moves to
// its ".1" name (replacing an older one) and a new file is started. Rotation waits for the end of
// a line unless the file has reached twice the limit, so a block line is never split.
class LogFile {
 public:
  // Opens (creates) the file for appending. The error is the system's error text.
  static std::expected<LogFile, std::string> open(const std::string& path, std::uint64_t limit);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all bytes; a write error drops them (the child must never block on its log).
  void write(std::string_view bytes);

 private:
  LogFile(std::string path, int fd, std::uint64_t size, std::uint64_t limit);
  void rotate();

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  bool at_line_end_ = true;
};

}  // namespace nodekeeper
