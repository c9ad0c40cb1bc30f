#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.hpp"

namespace pb {

Result<File> open_lock_file(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error());
  return File(fd);
}

Status try_lock_exclusive(const File& file) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  lock.l_pid = 0;  // required to be 0 for open-file-description locks
  int rc;
  do {
    rc = ::fcntl(file.fd(), F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_system_error());
  return {};
}

}  // namespace pb
