#pragma once
// Files and folders that only the operator's account may open (key files, data folders).
//
// On Linux "owner-only" means: owned by the effective user of this process, no permission bits
// for the group or others, and no extended POSIX access-list entries (named users, named groups
// or a mask) that could let another account in. Extended entries are read from the
// "system.posix_acl_access" attribute directly, so no library or program is needed for them.

#include <string>

#include "common/result.hpp"

namespace pb {

// What to do when the path itself is a symbolic link: refuse it (the default, so that a planted
// link cannot redirect a check or a restriction elsewhere), or look at its target.
enum class LinkPolicy { refuse, follow };

// Success when the path is owner-only; otherwise an error that says why ("mode 0640 lets other
// accounts in", "owned by uid 1000, not by this account (uid 0)", "it is a symbolic link",
// "extended access-list entries let other accounts in", or the system's error). Changes nothing.
Status check_owner_only(const std::string& path, LinkPolicy links = LinkPolicy::refuse);
inline bool is_owner_only(const std::string& path, LinkPolicy links = LinkPolicy::refuse) {
  return check_owner_only(path, links).has_value();
}

// Makes an existing path owner-only and verifies the result: removes its extended access-list
// entries (and, on a folder, the default entries that new files inside would inherit), then sets
// mode 0700 on a folder or 0600 on anything else, then runs check_owner_only. Ownership is not
// changed: a path owned by another account fails the check with "the access list still lets other
// accounts in: owned by ...".
Status restrict_to_owner(const std::string& path, LinkPolicy links = LinkPolicy::refuse);

}  // namespace pb
