#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"
#include "platform/system_error.hpp"

namespace pb {
namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<File> open_file(const std::string& path, int flags, mode_t mode = 0) {
  int fd = open_retrying(path.c_str(), flags, mode);
  if (fd < 0) return fail(last_system_error());
  return File(fd);
}

// Reads to the end. When `missing` is given, a missing file sets it and gives no bytes instead of
// an error.
Result<Bytes> read_whole(const std::string& path, bool* missing) {
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (missing && errno == ENOENT) {
      *missing = true;
      return Bytes();
    }
    return fail(last_system_error());
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_system_error());
  if (S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));
  Bytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> as_text(Result<Bytes> bytes) {
  if (!bytes) return fail(std::move(bytes).error());
  std::string text(as_chars(*bytes));
  if (!is_valid_utf8(text)) return fail("the file is not valid UTF-8");
  return text;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::write_all(ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status File::sync() const {
  if (::fsync(fd_) != 0) return fail(last_system_error());
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(last_system_error());
  return static_cast<uint64_t>(st.st_size);
}

Status File::truncate(uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_system_error());
  return {};
}

Status File::close() {
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_system_error());
  return {};
}

Result<Bytes> read_file(const std::string& path) { return read_whole(path, nullptr); }

Result<std::optional<Bytes>> read_file_if_exists(const std::string& path) {
  bool missing = false;
  auto bytes = read_whole(path, &missing);
  if (!bytes) return fail(std::move(bytes).error());
  if (missing) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(*bytes));
}

Result<std::string> read_text_file(const std::string& path) { return as_text(read_whole(path, nullptr)); }

Result<std::optional<std::string>> read_text_file_if_exists(const std::string& path) {
  bool missing = false;
  auto text = as_text(read_whole(path, &missing));
  if (!text) return fail(std::move(text).error());
  if (missing) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

Result<File> create_new_file(const std::string& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Result<File> open_for_append(const std::string& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<File> open_for_reading(const std::string& path) { return open_file(path, O_RDONLY); }

Status write_file_atomically(const std::string& path, ByteView bytes, mode_t mode, EntrySync entry) {
  std::string tmp = path + ".tmp";
  File file = PB_TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  PB_TRY_VOID(file.write_all(bytes));
  PB_TRY_VOID(file.sync());
  PB_TRY_VOID(file.close());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_system_error());
  if (entry == EntrySync::left_to_system) return {};
  // Without this the rename itself may be lost on a power failure, leaving the old content (or
  // no file at all) although the caller was told the new content is on disk.
  return sync_directory(parent_directory(path));
}

Status truncate_file(const std::string& path, uint64_t length) {
  File file = PB_TRY(open_file(path, O_WRONLY));
  PB_TRY_VOID(file.truncate(length));
  PB_TRY_VOID(file.sync());
  return file.close();
}

Status sync_directory(const std::string& path) {
  File dir = PB_TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  // Some file systems cannot sync a directory; they keep their entries safe by other means.
  if (::fsync(dir.fd()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(last_system_error());
  return {};
}

Status create_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(system_error(ENOENT));
  // Every prefix that ends before a slash is a parent; repeated slashes give empty steps.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_system_error());
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(system_error(err));
}

std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace pb
