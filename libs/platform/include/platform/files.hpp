#pragma once
// Files: whole-file reads, an owned descriptor, exclusive creation, and replacement that survives
// a crash or a power loss at any moment. Errors carry the system's description of the failure;
// callers add the path and what they were doing ("writing /x/state: No space left on device").

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace pb {

// An open file descriptor, closed when the File goes away. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Writes every byte (retrying short writes and interruptions).
  Status write_all(ByteView bytes);
  // Forces the file's data and size to the disk.
  Status sync() const;
  // The file's current length.
  Result<uint64_t> size() const;
  Status truncate(uint64_t length);
  // Closes now and reports the close's own failure; the descriptor is gone either way.
  Status close();

 private:
  int fd_ = -1;
};

// The whole file as bytes.
Result<Bytes> read_file(const std::string& path);
// As read_file, but a missing file (and only that) gives an empty optional instead of an error.
Result<std::optional<Bytes>> read_file_if_exists(const std::string& path);
// The whole file as text; fails with "the file is not valid UTF-8" when it is not.
Result<std::string> read_text_file(const std::string& path);
Result<std::optional<std::string>> read_text_file_if_exists(const std::string& path);

// Creates a new file for writing with the given mode (0600 by default); fails when anything,
// a symbolic link included, already stands at the path. The file is never opened through a link.
Result<File> create_new_file(const std::string& path, mode_t mode = 0600);
// Opens a file for appending (every write goes to its end), creating it with the mode if missing.
Result<File> open_for_append(const std::string& path, mode_t mode = 0644);
// Opens an existing file for reading.
Result<File> open_for_reading(const std::string& path);

// Whether write_file_atomically forces the renamed directory entry to disk as well. Left to the
// system, a power loss soon after may bring back the old content (never a torn one); only for a
// file whose loss something else on disk makes up for.
enum class EntrySync { forced, left_to_system };

// Replaces the file at path with the bytes so that a crash or power loss leaves either the old or
// the new content, never a torn one: writes "<path>.tmp", forces it to disk, renames it over path
// and forces the directory entry to disk. A stale "<path>.tmp" is overwritten; one that is a
// symbolic link makes the call fail rather than write through it.
Status write_file_atomically(const std::string& path, ByteView bytes, mode_t mode = 0644,
                             EntrySync entry = EntrySync::forced);

// Cuts an existing file to length (never creating it) and forces the change to disk.
Status truncate_file(const std::string& path, uint64_t length);

// Forces the entries of a directory (a rename into it, a new file) to disk.
Status sync_directory(const std::string& path);

// Creates the directory at path with every missing parent, like `mkdir -p`: parents get the usual
// mode (0777 less the process's umask), the last directory the given mode (less the umask). A
// directory already standing at path (or reached through a symbolic link) is success; anything
// else standing there is the system's "File exists".
Status create_directories(const std::string& path, mode_t mode = 0700);

// The directory that holds path ("." for a bare file name).
std::string parent_directory(const std::string& path);

}  // namespace pb
