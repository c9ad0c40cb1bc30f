#pragma once
// The run mode's data directory: made private to the operator and locked against a second service.

#include <string>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace pb {

// Makes sure `home` is a real directory (not a symbolic link, even to a private directory) that
// only this account may open. A `home` that does not exist is created with its missing parents and
// restricted to owner-only; failing that restriction is "the access list still lets other accounts
// in". Then, on every start, `home` itself is examined without following a link: anything but an
// owner-only directory is "bank directory must be private to the operator (owner-only access
// list)", with the reason as its cause. Nothing inside `home` is examined or changed.
Status secure_bank_directory(const std::string& home);

// Opens <home>/writer.lock (created, never truncated) and takes the exclusive whole-file lock
// without waiting. When another process (or another open of the file) holds it: "another bank owns
// this directory", caused by the system's error, and the file is closed again. The lock lasts as
// long as the returned File.
Result<File> lock_bank_directory(const std::string& home);

}  // namespace pb
