#include "nodekeeper/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nodekeeper/files.hpp"
#include "nodekeeper/json.hpp"
#include "nodekeeper/run.hpp"
#include "nodekeeper/text.hpp"

namespace nodekeeper {
namespace {

constexpr std::uint64_t kReleaseCheckEvery = 1440;
constexpr std::size_t kMaxDownload = 4194304;

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The payout key of voter `id` in "payout-lines": the first line for the id decides.
std::optional<std::string> payout_key(const std::string& data_dir, std::uint32_t id) {
  auto text = read_file((std::filesystem::path(data_dir) / "payout-lines").string(), 4u << 20);
  if (!text) return std::nullopt;
  std::string wanted = std::to_string(id);
  std::string lines = utf8_lossy(*text);
  for (auto line : split_lines(lines)) {
    auto fields = split_fields(line);
    if (fields.size() < 2 || fields[0] != wanted) continue;
    if (!is_hex64(fields[1])) return std::nullopt;
    return std::string(fields[1]);
  }
  return std::nullopt;
}

std::string download_address(std::string updates) {
  while (updates.ends_with("/latest")) updates.resize(updates.size() - 7);
  return updates;
}

// A fresh, owner-only folder for one check, removed with everything in it when the check ends.
class UpdateFolder {
 public:
  UpdateFolder() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    path_ = (std::filesystem::temp_directory_path() /
             ("zolt-agent-update-" + std::to_string(::getpid()) + "-" + std::to_string(nanos)))
                .string();
    made_ = ::mkdir(path_.c_str(), 0700) == 0;
  }
  ~UpdateFolder() {
    if (!made_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  UpdateFolder(const UpdateFolder&) = delete;
  UpdateFolder& operator=(const UpdateFolder&) = delete;
  bool made() const { return made_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace

std::optional<std::string> curl_get(const std::string& url) {
  RunOptions options;
  options.search_path = true;
  options.max_output = kMaxDownload;
  // curl stops itself after 5 seconds; the margin only covers its start and end.
  options.time_limit = std::chrono::seconds(15);
  RunResult r = run_program(
      "curl",
      {"curl", "-fsS", "--max-time", "5", "--max-filesize", "4194304", "--proto", "=https,http", "--globoff", url},
      options);
  if (!r.succeeded()) return std::nullopt;
  return utf8_lossy(r.output);
}

std::optional<std::string> build_info_version(const std::string& bin_dir) {
  auto text = read_file((std::filesystem::path(bin_dir) / ".." / "BUILD-INFO").string(), 1u << 20);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  for (auto line : split_lines(*text)) {
    if (line.size() >= 8 && line.starts_with("version ")) return std::string(trim_ws(line.substr(8)));
  }
  return std::nullopt;
}

std::optional<std::string> listed_package_version(std::string_view release_list) {
  constexpr std::string_view kPrefix = "zolt-node-";
  std::string_view suffix = kPackageSuffix;
  for (auto line : split_lines(release_list)) {
    auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    if (name.size() >= kPrefix.size() + suffix.size() && name.starts_with(kPrefix) && name.ends_with(suffix))
      return std::string(name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> release_check(const AgentConfig& config) {
  if (!is_regular_file(config.signers)) return std::nullopt;
  UpdateFolder folder;
  if (!folder.made()) return std::nullopt;
  auto list = curl_get(config.updates + "/SHA256SUMS");
  if (!list) return std::nullopt;
  auto signature = curl_get(config.updates + "/SHA256SUMS.sig");
  if (!signature) return std::nullopt;
  std::string sums = folder.file("sums"), sig = folder.file("sums.sig");
  if (!write_file_replace(sums, *list) || !write_file_replace(sig, *signature)) return std::nullopt;

  RunOptions options;
  options.search_path = true;
  options.stdin_path = sums;
  RunResult verified = run_program(
      "ssh-keygen",
      {"ssh-keygen", "-Y", "verify", "-I", "zolt-release", "-n", "zolt-release", "-f", config.signers, "-s", sig},
      options);
  if (!verified.succeeded()) return std::nullopt;

  auto listed = listed_package_version(*list);
  if (!listed) return std::nullopt;
  auto installed = build_info_version(config.bin_dir);
  if (!installed || *listed == *installed) return std::nullopt;
  return "A new version is available (" + *listed + "; you have " + *installed + "). Download it at " +
         download_address(config.updates);
}

std::optional<u128> payout_balance(const AgentConfig& config) {
  auto id = voter_id_from_keys(config.data_dir);
  if (!id) return std::nullopt;
  auto key = payout_key(config.data_dir, *id);
  if (!key) return std::nullopt;
  auto reply = curl_get(config.gateway + "/api/v1/accounts/" + *key);
  if (!reply) return std::nullopt;
  auto balance = json_string_field(*reply, "balance");
  if (!balance) return std::nullopt;
  return parse_u128(*balance);
}

void updater_tick(const AgentConfig& config, AgentState& state, std::uint64_t tick) {
  std::optional<std::uint64_t> height;
  if (auto reply = curl_get(config.gateway + "/api/v1/status")) height = json_number_field(*reply, "height");
  std::optional<u128> balance = payout_balance(config);
  if (tick % kReleaseCheckEvery == 0) {
    auto update = release_check(config);
    AgentLock lock(state);
    if (!lock.poisoned()) lock->update = update;
  }
  AgentLock lock(state);
  if (lock.poisoned()) return;
  if (height) lock->network_height = height;
  if (balance) lock->balance = balance;
}

void updater_loop(const AgentConfig& config, AgentState& state) {
  for (std::uint64_t tick = 0;; ++tick) {
    updater_tick(config, state, tick);
    std::this_thread::sleep_for(std::chrono::seconds(15));
  }
}

}  // namespace nodekeeper
