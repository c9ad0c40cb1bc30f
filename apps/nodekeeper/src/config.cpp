#include "nodekeeper/config.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "nodekeeper/text.hpp"

#ifndef NODEKEEPER_DEFAULT_GATEWAY
#error "NODEKEEPER_DEFAULT_GATEWAY is set by the build"
#endif
#ifndef NODEKEEPER_DEFAULT_UPDATES
#error "NODEKEEPER_DEFAULT_UPDATES is set by the build"
#endif

namespace nodekeeper {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Environment read_environment() {
  Environment e;
  e.zolt_voters = env("ZOLT_VOTERS");
  e.home = env("HOME");
  e.userprofile = env("USERPROFILE");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) e.executable = exe.string();
  return e;
}

bool base_address_allowed(std::string_view address) {
  if (address.starts_with("https://")) return true;
  if (!address.starts_with("http://")) return false;
  std::string_view rest = address.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  constexpr std::string_view kLoopback = "127.0.0.1";
  if (authority == kLoopback) return true;
  if (!authority.starts_with(kLoopback) || authority[kLoopback.size()] != ':') return false;
  std::string_view port = authority.substr(kLoopback.size() + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoul(std::string(port)) <= 65535;
}

std::expected<AgentConfig, std::string> parse_command_line(std::span<const std::string> args, const Environment& env) {
  if (args.empty() || args[0] != "serve") return std::unexpected(kUsage);

  AgentConfig config;
  std::string home = env.home.value_or(env.userprofile.value_or(""));
  if (env.executable) {
    auto parent = std::filesystem::path(*env.executable).parent_path();
    config.bin_dir = parent.string();
  }
  config.signers = (std::filesystem::path(config.bin_dir) / ".." / "allowed_signers").string();
  config.data_dir = env.zolt_voters ? *env.zolt_voters : join(home, "zolt-voters");
  config.gateway = NODEKEEPER_DEFAULT_GATEWAY;
  config.updates = NODEKEEPER_DEFAULT_UPDATES;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--no-supervise") {
      config.supervise = false;
      continue;
    }
    if (option != "--dir" && option != "--bin" && option != "--port" && option != "--gateway" &&
        option != "--updates" && option != "--signers")
      return std::unexpected("unknown option " + option);
    if (i + 1 >= args.size()) return std::unexpected(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--dir") {
      config.data_dir = value;
    } else if (option == "--bin") {
      config.bin_dir = value;
    } else if (option == "--port") {
      auto port = parse_u64(value);
      if (!port || *port > 65535) return std::unexpected("bad --port");
      config.port = static_cast<std::uint16_t>(*port);
    } else if (option == "--gateway") {
      config.gateway = strip_trailing_slashes(value);
    } else if (option == "--updates") {
      config.updates = strip_trailing_slashes(value);
    } else {
      config.signers = value;
    }
  }
  if (!base_address_allowed(config.gateway)) return std::unexpected("--gateway must be https://");
  if (!base_address_allowed(config.updates)) return std::unexpected("--updates must be https://");
  return config;
}

std::optional<std::uint32_t> voter_id_from_keys(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::uint32_t> smallest;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(".key") || !is_valid_utf8(name)) continue;
    auto id = parse_u64(name.substr(0, name.size() - 4));
    if (!id || *id > UINT32_MAX) continue;
    if (!smallest || *id < *smallest) smallest = static_cast<std::uint32_t>(*id);
  }
  ::closedir(dir);
  return smallest;
}

std::string data_file(const AgentConfig& config, const std::string& name) { return join(config.data_dir, name); }

std::string node_log_path(const std::string& data_dir, std::uint32_t id) {
  return join(data_dir, "v" + std::to_string(id) + ".log");
}

std::string node_err_path(const std::string& data_dir, std::uint32_t id) {
  return join(data_dir, "v" + std::to_string(id) + ".err");
}

}  // namespace nodekeeper
