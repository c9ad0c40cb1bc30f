#pragma once
// Errors of the operating system as this project's Error values. The text is the system's own
// description of the error number ("No such file or directory"); callers add what they were doing.

#include <string>

#include "common/result.hpp"

namespace pb {

// The system's description of an error number; safe to call from any thread.
std::string system_message(int err);
// An Error whose message is system_message(err).
Error system_error(int err);
// The same for the current value of errno.
Error last_system_error();

}  // namespace pb
