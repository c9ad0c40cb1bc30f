#pragma once
// How a child of the agent starts as to signals, shared by every place that spawns one.

#include <signal.h>
#include <spawn.h>

namespace nodekeeper {

// The default action for SIGPIPE (the agent ignores it, and ignored signals survive exec) and no
// blocked signals; `extra_flags` joins the attributes' flags (POSIX_SPAWN_SETSID, for one).
inline void set_child_signals(posix_spawnattr_t& attr, short extra_flags = 0) {
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, static_cast<short>(extra_flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace nodekeeper
