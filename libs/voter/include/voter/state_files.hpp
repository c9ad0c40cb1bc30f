#pragma once
// The voter's durable state, three small files sharing one base path P:
//   P             the signed-through mark: the highest iteration with an own signed message sent,
//                 as decimal digits with no line end;
//   P.log         the state log: records of (u32 big-endian length <= 8 MiB, encoded Message);
//   P.delivered   the delivered mark: "{height} {block hash as 64 lower-case hex digits}".
// The marks are replaced atomically and durably (written to "<file>.tmp", forced to disk, renamed,
// directory forced), so a crash or power loss leaves the old or the new content. The log is only
// appended to (or replaced whole the same way); a crash during an append leaves at most one torn
// record at its end, which reading cuts off.
//
// The load_/store_ functions return the failure with its exact message; the read_/write_/open_
// functions are the voter's fatal forms, which end the process through voter_fatal with it.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agreement/message.hpp"
#include "common/result.hpp"
#include "platform/files.hpp"
#include "voter/digest_set.hpp"

namespace pb {

inline constexpr uint32_t kMaxLogRecord = 8'388'608;

// The open state log, owned by the run loop.
struct StateLog {
  std::string path;   // "{P}.log"
  File file;          // opened for appending
  DigestSet logged;   // plain BLAKE3 of encode_message(m) for every message the log holds
  uint64_t size = 0;  // bytes in the log
  uint64_t last_compaction = 0;
};

struct DeliveredMark {
  uint64_t height = 0;
  Hash32 hash{};
  bool operator==(const DeliveredMark&) const = default;
};

// Replaces the file with the decimal digits of value: the new file is forced to disk before it is
// renamed over the old one; the rename is left to the system. Error: "writing {path}: {error}".
Status store_number_atomically(const std::string& path, uint64_t value);
void write_number_atomically(const std::string& path, uint64_t value);
// The same on a thread of its own (in turn when no thread can be had), so that a forced write of
// the caller's overlaps it; done when the returned thread is joined.
std::jthread write_number_beside(const std::string& path, uint64_t value);

// The mark at path, 0 when there is no file. Errors: "reading {path}: {error}" (non-UTF-8 content
// included) and "{path} is not a number" (after trimming white space at both ends).
Result<uint64_t> load_signed_through(const std::string& path);
uint64_t read_signed_through(const std::string& path);

// The log's messages in file order, an empty list when there is no file. A torn last record is cut
// off the file, with "{path}: cutting a torn last record ({n} bytes) after {k} whole records" on
// standard error. Errors: "reading {path}: {error}", "{path} is corrupt: a record of {L} bytes at
// {offset}" (a length above 8 MiB, checked before the torn-tail rule), "{path} is corrupt: a record
// at {offset} does not decode", "cutting {path}: {error}".
Result<std::vector<Message>> load_state_log(const std::string& path);
std::vector<Message> read_state_log(const std::string& path);

// The walk behind load_state_log over the log's bytes, without touching the disk: the whole
// records' messages and where they end (below bytes.size() when the tail is torn), or the
// corruption error naming path.
struct LogScan {
  std::vector<Message> messages;
  size_t whole_bytes = 0;
};
Result<LogScan> scan_state_log(std::string_view path, ByteView bytes);

// One plain BLAKE3 digest of encode_message(m) per distinct message.
DigestSet message_hash_set(const std::vector<Message>& messages);

// Opens the log for appending (creating it), after it was read with read_state_log. Errors:
// "opening {path}: {error}", "reading {path}: {error}".
Result<StateLog> load_open_state_log(const std::string& path, const std::vector<Message>& messages);
StateLog open_state_log(const std::string& path, const std::vector<Message>& messages);

// Replaces the delivered mark, durably like the signed-through mark. Error: "writing {path}: {error}".
Status store_delivered_file(const std::string& path, uint64_t height, const Hash32& hash);
void write_delivered_file(const std::string& path, uint64_t height, const Hash32& hash);

// The delivered mark; none (silently) when the file is missing or unreadable or not UTF-8. Error:
// "{path} is not `<height> <hash>`" when the text holds no height and hash.
Result<std::optional<DeliveredMark>> load_delivered_mark(const std::string& path);
std::optional<DeliveredMark> read_delivered_mark(const std::string& path);

}  // namespace pb
