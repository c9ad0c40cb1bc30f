#include "voter/state_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/encoding.hpp"
#include "common/hash.hpp"
#include "platform/console.hpp"
#include "text_fields.hpp"
#include "voter/decimal.hpp"

namespace pb {
namespace {

template <class T>
T or_fatal(Result<T> r) {
  if (!r) voter_fatal(r.error().text());
  return std::move(*r);
}
void or_fatal(Status s) {
  if (!s) voter_fatal(s.error().text());
}

Error with_path(const char* doing, const std::string& path, const Error& e) {
  return Error(fmt::format("{} {}: {}", doing, path, e.text()));
}

}  // namespace

Status store_number_atomically(const std::string& path, uint64_t value) {
  // The mark is raised before every iteration's first own message; a second flush for the rename
  // would double its wait on the disk. A rename a power loss takes back leaves the previous mark,
  // which the start raises again from the own messages in the state log (each forced to disk
  // before it was sent), so the mark it ends with is never below what was sent.
  auto s = write_file_atomically(path, as_bytes(fmt::format("{}", value)), 0644, EntrySync::left_to_system);
  if (!s) return fail(with_path("writing", path, s.error()));
  return {};
}

void write_number_atomically(const std::string& path, uint64_t value) {
  or_fatal(store_number_atomically(path, value));
}

std::jthread write_number_beside(const std::string& path, uint64_t value) {
  try {
    return std::jthread([path, value] { write_number_atomically(path, value); });
  } catch (const std::system_error&) {
    write_number_atomically(path, value);  // no thread to spare: in turn
    return {};
  }
}

Result<uint64_t> load_signed_through(const std::string& path) {
  auto text = read_text_file_if_exists(path);
  if (!text) return fail(with_path("reading", path, text.error()));
  if (!*text) return uint64_t{0};
  auto v = parse_decimal_u64(trim_whitespace(**text));
  if (!v) return fail(fmt::format("{} is not a number", path));
  return *v;
}

uint64_t read_signed_through(const std::string& path) { return or_fatal(load_signed_through(path)); }

Result<LogScan> scan_state_log(std::string_view path, ByteView data) {
  LogScan scan;
  size_t cursor = 0;
  while (cursor < data.size()) {
    Reader r(data.subspan(cursor));
    auto len = r.be32();
    if (!len) break;  // fewer than 4 bytes: torn
    // An impossible length is corruption wherever it stands, even where a torn tail could be.
    if (*len > kMaxLogRecord) return fail(fmt::format("{} is corrupt: a record of {} bytes at {}", path, *len, cursor));
    auto body = r.bytes(*len);
    if (!body) break;  // the body runs past the end: torn
    auto m = decode_message(*body);
    if (!m) return fail(fmt::format("{} is corrupt: a record at {} does not decode", path, cursor));
    scan.messages.push_back(std::move(*m));
    cursor += 4 + *len;
  }
  scan.whole_bytes = cursor;
  return scan;
}

Result<std::vector<Message>> load_state_log(const std::string& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes) return fail(with_path("reading", path, bytes.error()));
  if (!*bytes) return std::vector<Message>();
  LogScan scan = PB_TRY(scan_state_log(path, **bytes));
  if (scan.whole_bytes < (*bytes)->size()) {
    print_error_line(fmt::format("{}: cutting a torn last record ({} bytes) after {} whole records", path,
                                 (*bytes)->size() - scan.whole_bytes, scan.messages.size()));
    auto cut = truncate_file(path, scan.whole_bytes);
    if (!cut) return fail(with_path("cutting", path, cut.error()));
  }
  return std::move(scan.messages);
}

std::vector<Message> read_state_log(const std::string& path) { return or_fatal(load_state_log(path)); }

DigestSet message_hash_set(const std::vector<Message>& messages) {
  DigestSet set;
  set.reserve(messages.size());
  Bytes buf;
  for (const auto& m : messages) {
    buf.clear();
    encode_message_to(m, buf);
    set.insert(blake3(buf));
  }
  return set;
}

Result<StateLog> load_open_state_log(const std::string& path, const std::vector<Message>& messages) {
  auto file = open_for_append(path);
  if (!file) return fail(with_path("opening", path, file.error()));
  auto size = file->size();
  if (!size) return fail(with_path("reading", path, size.error()));
  StateLog log;
  log.path = path;
  log.file = std::move(*file);
  log.logged = message_hash_set(messages);
  log.size = *size;
  log.last_compaction = 0;
  return log;
}

StateLog open_state_log(const std::string& path, const std::vector<Message>& messages) {
  return or_fatal(load_open_state_log(path, messages));
}

Status store_delivered_file(const std::string& path, uint64_t height, const Hash32& hash) {
  // Forced to disk like the other marks: an empty or torn delivered mark stops the voter at start,
  // so a power loss right after an unforced rename could keep it from ever starting again.
  auto s = write_file_atomically(path, as_bytes(fmt::format("{} {}", height, to_hex(hash))));
  if (!s) return fail(with_path("writing", path, s.error()));
  return {};
}

void write_delivered_file(const std::string& path, uint64_t height, const Hash32& hash) {
  or_fatal(store_delivered_file(path, height, hash));
}

Result<std::optional<DeliveredMark>> load_delivered_mark(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::optional<DeliveredMark>();
  auto fields = split_fields(*text);
  std::optional<uint64_t> height;
  std::optional<Hash32> hash;
  if (fields.size() >= 2) {
    height = parse_decimal_u64(fields[0]);
    hash = hex32_any_case(fields[1]);
  }
  if (!height || !hash) return fail(fmt::format("{} is not `<height> <hash>`", path));
  return std::optional<DeliveredMark>(DeliveredMark{*height, *hash});
}

std::optional<DeliveredMark> read_delivered_mark(const std::string& path) {
  return or_fatal(load_delivered_mark(path));
}

}  // namespace pb
