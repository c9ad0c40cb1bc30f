#include "ledgerd/main/data_dir.hpp"

#include <sys/stat.h>

#include "ledgerd/main/ledger_main.hpp"
#include "platform/file_lock.hpp"
#include "platform/owner_only.hpp"
#include "platform/system_error.hpp"

namespace pb {
namespace {

constexpr std::string_view kNotPrivate = "bank directory must be private to the operator (owner-only access list)";

// "home/" names the directory a link points to, even for lstat; without its trailing slashes the
// path names the link itself, which is what must be refused.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace

Status secure_bank_directory(const std::string& home_text) {
  const std::string home = without_trailing_slashes(home_text);
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) {
    PB_TRY_VOID(create_directories(home, 0700));
    PB_TRY_VOID(restrict_to_owner(home, LinkPolicy::refuse));
  }
  // Every start, not only the first: the directory may have been replaced or opened up since.
  if (::lstat(home.c_str(), &st) != 0) return fail(last_system_error());
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(Error("it is not a directory").context(std::string(kNotPrivate)));
  auto owner_only = check_owner_only(home, LinkPolicy::refuse);
  if (!owner_only) return fail(std::move(owner_only).error().context(std::string(kNotPrivate)));
  return {};
}

Result<File> lock_bank_directory(const std::string& home) {
  File file = PB_TRY(open_lock_file(bank_file_path(home, kWriterLockFileName)));
  auto locked = try_lock_exclusive(file);
  if (!locked) return fail(std::move(locked).error().context("another bank owns this directory"));
  return file;
}

}  // namespace pb
