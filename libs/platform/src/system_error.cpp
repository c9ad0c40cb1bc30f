#include "platform/system_error.hpp"

#include <cerrno>
#include <system_error>

namespace pb {

std::string system_message(int err) { return std::system_category().message(err); }

Error system_error(int err) { return Error(system_message(err)); }

Error last_system_error() { return system_error(errno); }

}  // namespace pb
