#include "nodekeeper/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from the current offset to the end (or the first error), at most max_bytes + 1 bytes.
std::string read_rest(int fd, std::size_t max_bytes, bool* failed) {
  std::string out;
  char buffer[16384];
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The last n bytes of one file; empty when it cannot be opened.
std::string raw_tail(const std::string& path, std::size_t n) {
  if (n == 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > n)
    ::lseek(fd, static_cast<off_t>(static_cast<std::uint64_t>(st.st_size) - n), SEEK_SET);
  bool failed = false;
  std::string bytes = read_rest(fd, n, &failed);
  ::close(fd);
  // A file that grew while it was read: keep its last n bytes.
  if (bytes.size() > n) bytes.erase(0, bytes.size() - n);
  return bytes;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool failed = false;
  std::string bytes = read_rest(fd, max_bytes, &failed);
  ::close(fd);
  if (failed || bytes.size() > max_bytes) return std::nullopt;
  return bytes;
}

std::expected<void, std::string> write_file_replace(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (!write_all(fd, data)) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> seconds_since_modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_mtim.tv_sec > now.tv_sec || (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec))
    return std::nullopt;
  std::int64_t seconds = now.tv_sec - st.st_mtim.tv_sec;
  if (now.tv_nsec < st.st_mtim.tv_nsec) --seconds;
  return static_cast<std::uint64_t>(seconds);
}

std::expected<void, std::string> create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::string rotated_log_path(const std::string& path) { return path + ".1"; }

std::string log_tail(const std::string& path, std::size_t n) {
  std::string current = raw_tail(path, n);
  if (current.size() < n) current.insert(0, raw_tail(rotated_log_path(path), n - current.size()));
  return utf8_lossy(current);
}

std::expected<LogFile, std::string> LogFile::open(const std::string& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path + ": " + errno_text(errno));
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return LogFile(path, fd, size, limit);
}

LogFile::LogFile(std::string path, int fd, std::uint64_t size, std::uint64_t limit)
    : path_(std::move(path)), fd_(fd), size_(size), limit_(limit) {}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      limit_(other.limit_),
      at_line_end_(other.at_line_end_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    limit_ = other.limit_;
    at_line_end_ = other.at_line_end_;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (size_ >= limit_ && (at_line_end_ || size_ >= 2 * limit_)) rotate();
    if (fd_ < 0) return;
    std::size_t take = bytes.size();
    if (size_ + bytes.size() > limit_) {
      // End this write with the line that reaches the limit; what follows goes to a new file.
      std::size_t from = size_ < limit_ ? static_cast<std::size_t>(limit_ - size_ - 1) : 0;
      std::size_t end = bytes.find('\n', from);
      if (end != std::string_view::npos) take = end + 1;
    }
    if (write_all(fd_, bytes.substr(0, take))) size_ += take;
    at_line_end_ = bytes[take - 1] == '\n';
    bytes.remove_prefix(take);
  }
}

void LogFile::rotate() {
  // When the rename fails the file keeps growing rather than losing lines.
  if (::rename(path_.c_str(), rotated_log_path(path_).c_str()) != 0) {
    size_ = 0;
    return;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  at_line_end_ = true;
}

}  // namespace nodekeeper
