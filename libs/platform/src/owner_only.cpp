#include "platform/owner_only.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/bytes.hpp"
#include "platform/system_error.hpp"

namespace pb {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// The kernel's layout of an access list in its extended attribute: a little-endian u32 version
// (2), then entries of (u16 tag, u16 permissions, u32 id).
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kTagUserObj = 0x01, kTagUser = 0x02, kTagGroupObj = 0x04, kTagGroup = 0x08, kTagMask = 0x10,
                   kTagOther = 0x20;

bool no_attribute(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

// Whether the access list holds entries beyond owner, group and others. A list of only those three
// is the mode bits again (the kernel may keep one after a chmod); the mode check covers it.
Result<bool> has_extended_entries(const std::string& path, bool follow) {
  std::vector<uint8_t> buf(256);
  for (;;) {
    ssize_t n = follow ? ::getxattr(path.c_str(), kAccessAcl, buf.data(), buf.size())
                       : ::lgetxattr(path.c_str(), kAccessAcl, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (no_attribute(errno)) return false;
    if (errno != ERANGE) return fail(last_system_error());
    ssize_t need =
        follow ? ::getxattr(path.c_str(), kAccessAcl, nullptr, 0) : ::lgetxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (need < 0) return fail(last_system_error());
    buf.resize(static_cast<size_t>(need) + 64);
  }
  Reader r(buf);
  auto version = r.le32();
  if (!version || *version != kAclVersion || r.remaining() % 8 != 0)
    return fail("the access list has an unknown format");
  while (!r.empty()) {
    uint16_t tag = *r.le16();
    r.skip(6);
    switch (tag) {
      case kTagUserObj:
      case kTagGroupObj:
      case kTagOther: break;
      case kTagUser:
      case kTagGroup:
      case kTagMask: return true;
      default: return fail("the access list has an unknown format");
    }
  }
  return false;
}

Status remove_attribute(const std::string& path, const char* name, bool follow) {
  int rc = follow ? ::removexattr(path.c_str(), name) : ::lremovexattr(path.c_str(), name);
  if (rc != 0 && !no_attribute(errno)) return fail(last_system_error());
  return {};
}

Result<struct stat> stat_path(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(last_system_error());
  if (!follow && S_ISLNK(st.st_mode)) return fail("it is a symbolic link");
  return st;
}

}  // namespace

Status check_owner_only(const std::string& path, LinkPolicy links) {
  bool follow = links == LinkPolicy::follow;
  struct stat st = PB_TRY(stat_path(path, follow));
  uid_t me = ::geteuid();
  if (st.st_uid != me) return fail(fmt::format("owned by uid {}, not by this account (uid {})", st.st_uid, me));
  if (st.st_mode & 077) return fail(fmt::format("mode {:04o} lets other accounts in", st.st_mode & 07777));
  if (PB_TRY(has_extended_entries(path, follow))) return fail("extended access-list entries let other accounts in");
  return {};
}

Status restrict_to_owner(const std::string& path, LinkPolicy links) {
  bool follow = links == LinkPolicy::follow;
  struct stat st = PB_TRY(stat_path(path, follow));
  bool dir = S_ISDIR(st.st_mode);
  PB_TRY_VOID(remove_attribute(path, kAccessAcl, follow));
  // Entries that files created inside would inherit; a folder that hands them out is not private
  // for long.
  if (dir) PB_TRY_VOID(remove_attribute(path, kDefaultAcl, follow));
  if (::fchmodat(AT_FDCWD, path.c_str(), dir ? 0700 : 0600, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return fail(last_system_error());
  auto checked = check_owner_only(path, links);
  if (!checked) return fail(std::move(checked).error().context("the access list still lets other accounts in"));
  return {};
}

}  // namespace pb
