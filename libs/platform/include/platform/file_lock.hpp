#pragma once
// Exclusive whole-file locks that keep a second process off a data directory.
//
// The lock belongs to the open file description (fcntl F_OFD_SETLK), not to the process: two
// opens of the same file conflict even inside one process, a lock is never silently shared or
// dropped by another thread closing an unrelated descriptor of the same file (as classic POSIX
// record locks would be), and it ends when the last descriptor of that description is closed,
// which the kernel does when the process ends in any way. Our descriptors are close-on-exec, so a
// started program never inherits it.

#include <sys/types.h>

#include <string>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace pb {

// Opens path for reading and writing, creating it with the mode when missing and never truncating
// it. The system's error on failure.
Result<File> open_lock_file(const std::string& path, mode_t mode = 0600);

// Takes an exclusive lock over the whole file (from offset 0 to the end of any length it may ever
// have) without waiting. When another open file description holds a lock on any part of it, fails
// at once with the system's error ("Resource temporarily unavailable"). The lock lasts until the
// File is closed.
Status try_lock_exclusive(const File& file);

}  // namespace pb
