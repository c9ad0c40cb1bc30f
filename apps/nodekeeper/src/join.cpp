/*
 * Turns a computer without a voter key into a voter, keeping its progress in files under the data
 * folder so that an interrupted join can resume. join_prepare makes the pending voter and payout
 * keys and returns the request text. join_put_file and join_fetch then store the peers list and
 * the genesis in join-incoming, and join_start checks both against the typed SHA-256 and the
 * pending keys before install moves everything under the voter id. Once voter_id_from_keys finds
 * an id in the data folder, each of these steps refuses to change anything. Prepare and start also
 * exclude each other through one process-wide lock.
 */
#include "nodekeeper/join.hpp"

#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "nodekeeper/files.hpp"
#include "nodekeeper/json.hpp"
#include "nodekeeper/run.hpp"
#include "nodekeeper/text.hpp"
#include "nodekeeper/updater.hpp"

namespace nodekeeper {
namespace {

constexpr std::size_t kMaxJoinFile = 4194304 + 16;
constexpr const char* kJoined = "this node has already joined a network";
constexpr const char* kMakeRequestFirst = "make the join request first";

std::string join_path(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

// Serialises prepare and start. A holder that leaves through an exception breaks it for good.
struct JoinLock {
  std::mutex mutex;
  bool broken = false;
} g_join_lock;

// Holds the lock for its whole scope. It compares the count of uncaught exceptions at both ends
// instead of testing for any, so a guard created while another exception is already unwinding does
// not break the lock by itself.
class JoinGuard {
 public:
  JoinGuard() : lock_(g_join_lock.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~JoinGuard() {
    // This body runs before lock_ is destroyed, so the flag is written while the mutex is still
    // held.
    if (std::uncaught_exceptions() > exceptions_) g_join_lock.broken = true;
  }
  bool broken() const { return g_join_lock.broken; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

bool joined(const std::string& data_dir) { return voter_id_from_keys(data_dir).has_value(); }

// Accepts ASCII letters, digits and the characters in extra. Empty text passes, so a caller that
// needs a value must test for that itself, as join_prepare does for the address but not for the
// network.
bool only_chars(std::string_view text, std::string_view extra) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The small JSON reader of the genesis check: objects keep their members in order, strings their
// text; numbers, literals and arrays are read past without a test of their form.
// (A member is its own struct, not a std::pair: clang cannot instantiate a pair of a type that is
// still being defined, and the fuzz build compiles this with clang.)
struct AgentJsonMember;

struct AgentJson {
  enum class Kind { object, string, other } kind = Kind::other;
  std::vector<AgentJsonMember> members;
  std::string text;

  // The pointer leads into this object's own members, so it is valid only while the tree lives
  // unchanged. With duplicate names the first one wins.
  const AgentJson* member(std::string_view name) const;
};

struct AgentJsonMember {
  std::string name;
  AgentJson value;
};

const AgentJson* AgentJson::member(std::string_view name) const {
  for (const auto& m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Recursive descent over a view, so the text must outlive the parser. Each successful read leaves
// pos_ just past what it consumed, and nullopt from any level ends the whole parse.
class AgentJsonParser {
 public:
  explicit AgentJsonParser(std::string_view text) : text_(text) {}

  std::optional<AgentJson> value(int depth) {
    // Bounds the recursion through object and array, so deeply nested input cannot exhaust the
    // stack. The top value has depth 0, so a value inside 64 containers is still read and one
    // inside 65 is refused.
    if (depth > 64) return std::nullopt;
    skip_ws();
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_];
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      AgentJson v;
      v.kind = AgentJson::Kind::string;
      v.text = std::move(*s);
      return v;
    }
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    // Stops at a delimiter without consuming it, because the enclosing object or array must see
    // it. The token may be empty, as in [,], and the loop in array still advances by taking the
    // comma.
    while (pos_ < text_.size() && !is_ws(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' && text_[pos_] != '}')
      ++pos_;
    return AgentJson{};
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
  void skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  }

  std::optional<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return std::nullopt;
      char c = text_[pos_++];
      if (c == '"') break;
      // Multibyte characters are copied byte by byte here, which is why the UTF-8 test waits until
      // the whole string is collected.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      if (e == 'n') {
        out += '\n';
      } else if (e == 't') {
        out += '\t';
      } else if (e == 'u') {
        // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + 4 would
        // need a bound of its own.
        if (text_.size() - pos_ < 4) return std::nullopt;
        pos_ += 4;
        out += '?';
      } else {
        out += e;
      }
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
  }

  std::optional<AgentJson> object(int depth) {
    ++pos_;
    AgentJson v;
    v.kind = AgentJson::Kind::object;
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] == '}') {
        ++pos_;
        return v;
      }
      if (text_[pos_] != '"') return std::nullopt;
      auto name = string();
      if (!name) return std::nullopt;
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return std::nullopt;
      ++pos_;
      auto member = value(depth + 1);
      if (!member) return std::nullopt;
      v.members.push_back(AgentJsonMember{std::move(*name), std::move(*member)});
      skip_ws();
      if (pos_ >= text_.size()) return std::nullopt;
      // After a comma the loop returns to its top, where a closing brace is also accepted, so
      // {"a":1,} reads as one member.
      if (text_[pos_] == ',') {
        ++pos_;
      } else if (text_[pos_] != '}') {
        return std::nullopt;
      }
    }
  }

  std::optional<AgentJson> array(int depth) {
    ++pos_;
    while (true) {
      skip_ws();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] == ']') {
        ++pos_;
        // The elements were parsed only to find the end of the array. The result has kind other,
        // so a lookup that expects an object or a string rejects it.
        return AgentJson{};
      }
      if (!value(depth + 1)) return std::nullopt;
      skip_ws();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] == ',') {
        ++pos_;
      } else if (text_[pos_] != ']') {
        return std::nullopt;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string errno_text() { return std::strerror(errno); }

// The renames of the key files in install go through this pointer, which set_join_rename can
// replace.
int (*g_rename)(const char*, const char*) = ::rename;

// Moves a pending file to its final name. A retry after a failure finds the move already made (the
// source gone, the target there) and goes on.
std::expected<void, std::string> move_into_place(const std::string& from, const std::string& to) {
  if (g_rename(from.c_str(), to.c_str()) == 0) return {};
  // Saved at once, because the path checks on the next line may change errno.
  int err = errno;
  if (err == ENOENT && path_exists(to) && !path_exists(from)) return {};
  return std::unexpected(std::string(std::strerror(err)));
}

// The payout key of a join, from the pending file or, when an interrupted install already moved it,
// from the file under the voter id.
std::optional<std::string> payout_key_for(const std::string& data_dir, std::optional<std::uint32_t> id) {
  std::string payout = join_path(data_dir, "payout");
  if (auto key = read_trimmed(join_path(payout, "pending.pub"))) return key;
  if (id) return read_trimmed(join_path(payout, std::to_string(*id) + ".pub"));
  // Before the id is known: whether an interrupted install left any.
  std::error_code ec;
  // A payout folder that cannot be opened sets ec, which skips the loop and gives nullopt.
  for (std::filesystem::directory_iterator it(payout, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".pub") && parse_u64(name.substr(0, name.size() - 4))) return std::string();
  }
  return std::nullopt;
}

// The order makes a retry possible. Every step before the last rename can be repeated: files are
// rewritten with the same content and moves already made are accepted. With id 7,
// payout/pending.key becomes payout/7.key early on, while pending.key becomes 7.key last, and that
// rename is what commits the join.
std::expected<void, std::string> install(const std::string& data_dir, std::uint32_t id, const std::string& payout,
                                         const std::string& peers, const std::string& genesis) {
  std::string sid = std::to_string(id);
  std::string payout_dir = join_path(data_dir, "payout");

  std::string lines_path = join_path(data_dir, "payout-lines");
  // If nothing can be read the list starts empty, so the first join creates the file.
  std::string lines = read_file(lines_path, 16u << 20).value_or("");
  std::string line = sid + " " + payout + "\n";
  // A retry of an interrupted install does not add its line twice.
  if (!lines.ends_with(line) || !(lines.size() == line.size() || lines[lines.size() - line.size() - 1] == '\n')) {
    lines += line;
    if (auto w = write_file_replace(lines_path, lines); !w) return std::unexpected(w.error());
  }
  if (auto w = write_file_replace(join_path(data_dir, "peers"), peers); !w) return std::unexpected(w.error());
  if (auto w = write_file_replace(join_path(data_dir, "genesis.json"), genesis); !w) return std::unexpected(w.error());
  if (auto m = move_into_place(join_path(payout_dir, "pending.key"), join_path(payout_dir, sid + ".key")); !m) return m;
  if (auto m = move_into_place(join_path(payout_dir, "pending.pub"), join_path(payout_dir, sid + ".pub")); !m) return m;
  // The voter's public key is copied, not moved, so a retry can still read it until the key's
  // rename below has made the node joined.
  auto voter_pub = read_file(join_path(data_dir, "pending.pub"), 4096);
  if (!voter_pub) return std::unexpected(std::string("cannot read pending.pub"));
  if (auto w = write_file_replace(join_path(data_dir, sid + ".pub"), *voter_pub); !w) return std::unexpected(w.error());
  // Unlike the payout moves, a missing source is an error here. Once this succeeds the node has
  // joined, so the removal of pending.pub that follows is not checked.
  if (g_rename(join_path(data_dir, "pending.key").c_str(), join_path(data_dir, sid + ".key").c_str()) != 0)
    return std::unexpected(errno_text());
  ::unlink(join_path(data_dir, "pending.pub").c_str());
  return {};
}

}  // namespace

// A null pointer restores the system rename.
void set_join_rename(int (*rename_fn)(const char*, const char*)) { g_rename = rename_fn ? rename_fn : ::rename; }

// A file that is unreadable, not UTF-8 or blank gives nullopt, so a returned value is never empty.
std::optional<std::string> read_trimmed(const std::string& path) {
  auto text = read_file(path, 1u << 20);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives lowercase digits, which is why join_start lowers the typed hash before the comparison.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    std::abort();  // the digest of memory cannot fail short of a broken library
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x3a becomes "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Saving or pasting a file can change its ending, and that changes its hash. The forms are the
// stored bytes, the text with exactly one final newline, and the text with none: "{}\r\n" gives
// "{}\r\n", "{}\n" and "{}".
std::array<std::string, 3> genesis_candidates(std::string_view stored) {
  std::string_view trimmed = stored;
  auto ascii_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!trimmed.empty() && ascii_ws(trimmed.back())) trimmed.remove_suffix(1);
  return {std::string(stored), std::string(trimmed) + "\n", std::string(trimmed)};
}

// Returns the matching form rather than a yes or no, so that join_start installs exactly the bytes
// whose hash was typed. The stored form is tried first.
std::optional<std::string> genesis_candidate_match(const std::array<std::string, 3>& candidates,
                                                   std::string_view typed) {
  if (typed.empty()) return std::nullopt;
  for (const auto& c : candidates)
    if (sha256_hex(c) == typed) return c;
  return std::nullopt;
}

// The first field of a line is the id and the third is the key, compared exactly. A line with the
// right key but an id that does not parse or exceeds 32 bits is passed over and the search goes
// on.
std::optional<std::uint32_t> peers_voter_id(std::string_view peers, std::string_view key) {
  for (auto line : split_lines(peers)) {
    auto fields = split_fields(line);
    if (fields.size() < 3 || fields[2] != key) continue;
    auto id = parse_u64(fields[0]);
    if (id && *id <= UINT32_MAX) return static_cast<std::uint32_t>(*id);
  }
  return std::nullopt;
}

// Follows app_state, voters, the id as a decimal name, then payout. For id 7 the member looked up
// is "7". A missing step or one of the wrong kind gives false, so a malformed genesis is refused
// like one that pays another account.
bool genesis_pays_payout(std::string_view genesis, std::uint32_t id, std::string_view payout_key) {
  auto top = AgentJsonParser(genesis).value(0);
  if (!top || top->kind != AgentJson::Kind::object) return false;
  const AgentJson* v = top->member("app_state");
  if (!v || v->kind != AgentJson::Kind::object) return false;
  v = v->member("voters");
  if (!v || v->kind != AgentJson::Kind::object) return false;
  v = v->member(std::to_string(id));
  if (!v || v->kind != AgentJson::Kind::object) return false;
  v = v->member("payout");
  return v && v->kind == AgentJson::Kind::string && v->text == payout_key;
}

// Returns what voterd prints for the new key, which the callers store as the .pub file. Output
// other than 64 hex digits counts as failure even if the program exits well.
std::expected<std::string, std::string> run_keygen(const std::string& bin_dir, const std::string& key_path) {
  std::string program = join_path(bin_dir, "voterd");
  RunResult r = run_program(program, {program, "keygen", key_path}, RunOptions{});
  if (r.start_error) return std::unexpected("cannot run voterd: " + *r.start_error);
  std::string text = std::string(trim_ws(utf8_lossy(r.output)));
  if (!r.succeeded() || !is_hex64(text)) return std::unexpected("making the keys failed");
  return text;
}

// Needs both pending public keys. The other values are optional: an empty or absent network
// becomes null, while an absent address or release becomes an empty string.
std::optional<std::string> join_request_text(const AgentConfig& config) {
  auto voter = read_trimmed(join_path(config.data_dir, "pending.pub"));
  auto payout = read_trimmed(join_path(config.data_dir, "payout/pending.pub"));
  if (!voter || !payout) return std::nullopt;
  std::string join = utf8_lossy(read_file(join_path(config.data_dir, "join.json"), 1u << 20).value_or(""));
  auto network = json_string_field(join, "network");
  auto address = json_string_field(join, "address");
  auto release = build_info_version(config.bin_dir);
  auto quoted = [](std::string_view text) { return "\"" + json_escape(text) + "\""; };
  return "{\n  \"request\": \"ZOLT testnet voter join request v1\",\n  \"network\": " +
         (network && !network->empty() ? quoted(*network) : std::string("null")) +
         ",\n  \"voterPublicKey\": " + quoted(*voter) + ",\n  \"payoutAddress\": " + quoted(*payout) +
         ",\n  \"reachableAddress\": " + quoted(address.value_or("")) +
         ",\n  \"release\": " + quoted(release.value_or("")) + ",\n  \"unsigned\": true\n}";
}

// May be called again before the join completes: the request is then rebuilt with the new address
// and network.
JoinResult join_prepare(const AgentConfig& config, std::string_view address_in, std::string_view network_in) {
  JoinGuard guard;
  if (guard.broken()) return std::unexpected("internal error");
  const std::string& data = config.data_dir;
  if (joined(data)) return std::unexpected(kJoined);
  std::string_view address = trim_ws(address_in);
  std::string_view network = trim_ws(network_in);
  // The colon admits IPv6 addresses and a port.
  if (address.empty() || address.size() > 253 || !only_chars(address, ".-:"))
    return std::unexpected("enter the name or IP address other voters reach this computer on");
  // An empty network name is allowed and appears as null in the request.
  if (network.size() > 64 || !only_chars(network, ".-_"))
    return std::unexpected("the network name may only use letters, digits, . - and _");
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (!ec) std::filesystem::create_directories(join_path(data, "payout"), ec);
  if (ec) return std::unexpected("cannot make the data folder: " + ec.message());

  // An existing key is kept, since replacing it would invalidate a request that was already sent
  // to the coordinator.
  if (!path_exists(join_path(data, "pending.key"))) {
    auto voter = run_keygen(config.bin_dir, join_path(data, "pending.key"));
    if (!voter) return std::unexpected(voter.error());
    auto payout = run_keygen(config.bin_dir, join_path(data, "payout/pending.key"));
    if (!payout) return std::unexpected(payout.error());
    if (auto w = write_file_replace(join_path(data, "pending.pub"), *voter + "\n"); !w)
      return std::unexpected(w.error());
    if (auto w = write_file_replace(join_path(data, "payout/pending.pub"), *payout + "\n"); !w)
      return std::unexpected(w.error());
  }
  // Written without spaces because json_string_field looks for the name, colon and opening quote
  // directly together. That reader does not undo escapes either, but the characters allowed above
  // need none, so both values come back unchanged.
  std::string join = "{\"address\":\"" + json_escape(address) + "\",\"network\":\"" + json_escape(network) + "\"}\n";
  if (auto w = write_file_replace(join_path(data, "join.json"), join); !w) return std::unexpected(w.error());
  auto request = join_request_text(config);
  if (!request) return std::unexpected("the keys were not made");
  return *request;
}

// Blankness is judged on the trimmed text, but the body is stored untouched, because the genesis
// hash depends on every byte. join_start reads only the names peers and genesis.json.
JoinResult join_put_file(const std::string& data_dir, const std::string& name, std::string_view body) {
  if (joined(data_dir)) return std::unexpected(kJoined);
  if (trim_ws(body).empty()) return std::unexpected("the " + name + " text is empty");
  std::string incoming = join_path(data_dir, "join-incoming");
  if (auto made = create_folders(incoming); !made) return std::unexpected(made.error());
  if (auto w = write_file_replace(join_path(incoming, name), std::string(body)); !w) return std::unexpected(w.error());
  return "{\"ok\":true,\"bytes\":" + std::to_string(body.size()) + "}";
}

JoinResult join_fetch(const std::string& data_dir, const std::string& name, const std::string& url) {
  bool ok = url.size() >= 8 && url.size() <= 2000 && url.starts_with("https://");
  // Refuses spaces and control characters. Without the cast, bytes from 0x80 up would be negative
  // where char is signed and would be refused as well.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x21) ok = false;
  if (!ok) return std::unexpected("use an https:// address");
  auto body = curl_get(url);
  if (!body) return std::unexpected("could not download that address");
  return join_put_file(data_dir, name, *body);
}

// All checks come before install, so a refusal leaves the pending keys and the incoming files as
// they were and the operator can correct the input and try again.
JoinResult join_start(const std::string& data, std::string_view typed_in) {
  JoinGuard guard;
  if (guard.broken()) return std::unexpected("internal error");
  if (joined(data)) return std::unexpected(kJoined);
  auto voter_key = read_trimmed(join_path(data, "pending.pub"));
  if (!voter_key || !payout_key_for(data, std::nullopt)) return std::unexpected(kMakeRequestFirst);
  auto peers = read_file(join_path(data, "join-incoming/peers"), kMaxJoinFile);
  if (!peers || !is_valid_utf8(*peers)) return std::unexpected("add the peers file first");
  auto stored = read_file(join_path(data, "join-incoming/genesis.json"), kMaxJoinFile);
  if (!stored) return std::unexpected("add the genesis file first");

  std::string typed(trim_ws(typed_in));
  for (char& c : typed)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto genesis = genesis_candidate_match(genesis_candidates(*stored), typed);
  if (!genesis)
    return std::unexpected("the genesis file's SHA-256 is " + sha256_hex(*stored) +
                           ", not the one you typed. Do not start: it may be another chain, or not the "
                           "coordinator's file");
  // The id is not chosen here: it comes from the peers line that carries this node's voter key.
  auto id = peers_voter_id(*peers, *voter_key);
  if (!id)
    return std::unexpected(
        "the peers file does not list this node's voting key. Ask the coordinator; nothing was started");
  // Asked again now that the id is known, so that a key already moved to its numbered name by an
  // interrupted install is found.
  auto payout = payout_key_for(data, id);
  if (!payout || payout->empty()) return std::unexpected(kMakeRequestFirst);
  if (!genesis_pays_payout(utf8_lossy(*genesis), *id, *payout))
    return std::unexpected("the genesis does not pay voter " + std::to_string(*id) +
                           "'s seat to your payout account. Do not start");
  // rename replaces an existing target silently, so this must be tested before install.
  if (path_exists(join_path(data, std::to_string(*id) + ".key")))
    return std::unexpected(std::to_string(*id) + ".key already exists; refusing to overwrite a voter key");

  if (auto done = install(data, *id, *payout, *peers, *genesis); !done)
    return std::unexpected("cannot finish joining: " + done.error());
  // Cleanup errors are ignored because the join is already complete, and later calls stop at the
  // joined check.
  std::error_code ec;
  std::filesystem::remove_all(join_path(data, "join-incoming"), ec);
  return "{\"ok\":true,\"voterId\":" + std::to_string(*id) + "}";
}

}  // namespace nodekeeper
