#include "ledgerd/rpc/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kPostOnlyBody = R"({"error":"use POST with a JSON-RPC 2.0 body"})";
constexpr std::string_view kTooLargeBody = R"({"error":"request too large"})";
constexpr size_t kReaderBufferBytes = 8192;
// A reply is written in pieces of this size so that the time left before the reply deadline can
// be given to each piece; one blocked write can then never outlast the deadline by much.
constexpr size_t kWriteChunkBytes = 64 * 1024;
// At most this many pieces of a reply go in one write.
constexpr size_t kWritePieces = TcpStream::kMaxWritePieces;
// The write timeout is set again only when it runs this much past the time left, so a large reply
// costs a few timeout calls rather than one per piece; a write may outlast the reply deadline by at
// most this much.
constexpr milliseconds kTimeoutSlack{1000};
// How long a request waits for memory before it looks whether its client is still there.
constexpr milliseconds kRoomWaitSlice{250};

struct ServerContext {
  RpcDispatcher dispatch;
  RpcTransportLimits limits;
  std::shared_ptr<AdmissionState> registry;
};

struct Reply {
  int status;
  std::string_view reason;
  RpcReply body;
};

milliseconds time_left(Clock::time_point deadline) { return std::chrono::ceil<milliseconds>(deadline - Clock::now()); }

// The request side of one connection: an 8192-byte buffer in front of the socket, every wait for
// bytes bounded by the receive timeout and by what is left of the request deadline.
class RequestReader {
 public:
  RequestReader(TcpStream& stream, Clock::time_point deadline, milliseconds receive_timeout)
      : stream_(stream), deadline_(deadline), receive_timeout_(receive_timeout), buf_(kReaderBufferBytes) {}

  Clock::time_point deadline() const { return deadline_; }

  // The next line with its "\n", or what is left when the stream ends first ("" at the end). None
  // when a read fails or times out, the line grows past max_bytes, or it is not valid UTF-8.
  std::optional<std::string> read_line(size_t max_bytes) {
    std::string line;
    for (;;) {
      if (begin_ == end_) {
        Fill f = fill();
        if (f == Fill::Failed) return std::nullopt;
        if (f == Fill::End) break;
      }
      const uint8_t* start = buf_.data() + begin_;
      const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', end_ - begin_));
      size_t take = nl ? size_t(nl - start) + 1 : end_ - begin_;
      if (line.size() + take > max_bytes) return std::nullopt;
      line.append(reinterpret_cast<const char*>(start), take);
      begin_ += take;
      if (nl) break;
    }
    if (!is_valid_utf8(line)) return std::nullopt;
    return line;
  }

  // Exactly len bytes, first those already buffered; false when the stream ends or a read fails
  // or times out before.
  bool read_exact(uint8_t* out, size_t len) {
    if (len == 0) return true;  // an empty body has no buffer to copy into
    size_t buffered = std::min(len, end_ - begin_);
    std::memcpy(out, buf_.data() + begin_, buffered);
    begin_ += buffered;
    out += buffered;
    len -= buffered;
    while (len > 0) {
      if (!bound_next_wait()) return false;
      auto n = stream_.read_some(out, len);
      if (!n || *n == 0) return false;
      out += *n;
      len -= *n;
    }
    return true;
  }

 private:
  enum class Fill { Data, End, Failed };

  bool bound_next_wait() {
    milliseconds left = time_left(deadline_);
    if (left.count() <= 0) return false;
    milliseconds wait = std::min(receive_timeout_, left);  // never zero, which would mean no bound
    if (wait != current_wait_) {
      if (!stream_.set_io_timeout(wait)) return false;
      current_wait_ = wait;
    }
    return true;
  }

  Fill fill() {
    if (!bound_next_wait()) return Fill::Failed;
    auto n = stream_.read_some(buf_.data(), buf_.size());
    if (!n) return Fill::Failed;
    if (*n == 0) return Fill::End;
    begin_ = 0;
    end_ = *n;
    return Fill::Data;
  }

  TcpStream& stream_;
  Clock::time_point deadline_;
  milliseconds receive_timeout_;
  milliseconds current_wait_{0};
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

// Reads the one request of a connection and makes its reply; none when the connection is to be
// closed without one.
std::optional<Reply> answer_request(TcpStream& stream, const ServerContext& ctx, RpcMemoryBudget::Grant& grant) {
  const RpcTransportLimits& limits = ctx.limits;
  RequestReader reader(stream, Clock::now() + limits.request_deadline, limits.receive_timeout);

  auto request_line = reader.read_line(limits.max_line_bytes);
  if (!request_line) return std::nullopt;
  // Only the method is looked at; the target and the protocol version do not matter.
  bool post = request_line->starts_with("POST ");

  uint64_t body_length = 0;
  for (size_t count = 0;; ++count) {
    auto line = reader.read_line(limits.max_line_bytes);
    if (!line) return std::nullopt;
    // The end of the stream ends the headers too; what was read is handled.
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    if (count == limits.max_header_lines) return std::nullopt;
    if (auto length = content_length_of(*line)) body_length = *length;
  }

  if (!post) return Reply{405, "Error", RpcReply(std::string(kPostOnlyBody))};
  // Refused before a byte of the body is read or any memory is taken for it.
  if (body_length > kMaxRpcBodyBytes) return Reply{413, "Error", RpcReply(std::string(kTooLargeBody))};

  // Room for the body and what it may become, taken before the body is. A client that gives up
  // while its request waits is noticed within a slice, so its slot is not held to the deadline.
  if (limits.budget) {
    const size_t wanted = limits.request_bytes ? limits.request_bytes(body_length) : static_cast<size_t>(body_length);
    for (;;) {
      auto taken = limits.budget->take(wanted, std::min(reader.deadline(), Clock::now() + kRoomWaitSlice));
      if (taken) {
        grant = std::move(*taken);
        break;
      }
      if (Clock::now() >= reader.deadline() || stream.peer_gone()) return std::nullopt;
    }
  }
  Bytes body(static_cast<size_t>(body_length));
  if (!reader.read_exact(body.data(), body.size())) return std::nullopt;
  try {
    RpcCall call{body, limits.budget ? &grant : nullptr, reader.deadline()};
    auto reply = ctx.dispatch(call);
    if (!reply) return std::nullopt;
    return Reply{200, "OK", std::move(*reply)};
  } catch (...) {
    return std::nullopt;
  }
}

// Writes the reply within the reply deadline; a failure (the client left, or stopped reading)
// just ends the exchange.
void write_reply(TcpStream& stream, const Reply& reply, milliseconds reply_deadline) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  reply.status, reply.reason, reply.body.size());
  Clock::time_point deadline = Clock::now() + reply_deadline;
  std::vector<std::string_view> pieces = reply.body.pieces();
  pieces.insert(pieces.begin(), std::string_view(head));
  milliseconds current{0};
  size_t next = 0;
  while (next < pieces.size()) {
    milliseconds left = time_left(deadline);
    if (left.count() <= 0) return;
    if (current.count() == 0 || current - left >= kTimeoutSlack) {
      if (!stream.set_io_timeout(left)) return;
      current = left;
    }
    // One write takes as many pieces as fit in a chunk, so a small reply leaves in one segment
    // with its head instead of a segment per piece (each its own wake-up of the client).
    ByteView gathered[kWritePieces];
    size_t count = 0, bytes = 0;
    while (next < pieces.size() && count < kWritePieces && bytes < kWriteChunkBytes) {
      std::string_view& piece = pieces[next];
      std::string_view take = piece.substr(0, kWriteChunkBytes - bytes);
      gathered[count++] = as_bytes(take);
      bytes += take.size();
      piece.remove_prefix(take.size());
      if (piece.empty()) ++next;
    }
    // The stream's writes never raise SIGPIPE, so a client that hung up only fails the write.
    if (!stream.write_all(std::span<const ByteView>(gathered, count))) return;
  }
}

// One admitted connection: one request, one reply, then closed.
void serve_connection(TcpStream& stream, const ServerContext& ctx) {
  RpcMemoryBudget::Grant grant;
  if (auto reply = answer_request(stream, ctx, grant)) {
    // The body is gone; what is held now is the reply's own text (shared pieces hold their own).
    if (ctx.limits.budget) grant.resize(reply->body.own_bytes());
    write_reply(stream, *reply, ctx.limits.reply_deadline);
  }
  // Bytes of a second request are never read; they go with the connection.
  stream.close();
}

// The connection threads: a bounded set of reusable threads, each serving one admitted connection
// at a time from start to end (one request per connection, so a thread is free again as soon as
// its exchange ends). Admission caps the open connections at kMaxConnectionsPerPort, and up to
// kSpareThreads more threads cover connections admitted while others are still closing, so an
// admitted connection waits for a thread only when the system refuses to start one.
class ConnectionThreads {
 public:
  static constexpr size_t kSpareThreads = 16;

  explicit ConnectionThreads(std::shared_ptr<const ServerContext> ctx) : ctx_(std::move(ctx)) {}

  void serve(TcpStream stream, ConnectionGuard guard) {
    std::unique_lock lock(mutex_);
    queue_.push_back(Job{std::move(stream), std::move(guard)});
    if (idle_ < queue_.size() && threads_ < kMaxConnectionsPerPort + kSpareThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        print_error_line("failed to spawn thread");
        // With no thread at all the connection is dropped (closed and its slot given back);
        // otherwise it waits for one of those that run.
        if (threads_ == 0) {
          Job dropped = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          dropped.stream.close();
          release_connection(dropped.guard);
          return;
        }
      }
    }
    lock.unlock();
    work_ready_.notify_one();
  }

 private:
  struct Job {
    TcpStream stream;
    ConnectionGuard guard;
  };

  [[noreturn]] void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      serve_connection(job.stream, *ctx_);
      release_connection(job.guard);
      lock.lock();
    }
  }

  const std::shared_ptr<const ServerContext> ctx_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Freed request memory goes back to the system soon after large requests end, instead of staying
// in the arenas of the threads that parsed them; at most twice a second, since it walks every arena.
[[noreturn]] void memory_returner(std::shared_ptr<RpcMemoryBudget> budget) {
  for (;;) {
    std::this_thread::sleep_for(milliseconds(500));
    if (budget->take_large_release()) return_free_memory();
  }
}

bool is_resource_exhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

[[noreturn]] void rpc_listener_loop(TcpListener listener, std::shared_ptr<const ServerContext> ctx) {
  // Lives as long as the listener, which is as long as the process.
  auto* threads = new ConnectionThreads(ctx);
  for (;;) {
    auto connection = listener.accept();
    if (!connection) {
      // Out of descriptors or memory the next accept fails at once too: pause instead of
      // spinning, so that the connections being served can finish and give theirs back.
      if (is_resource_exhaustion(errno)) std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    // Refused connections are closed at once, without a byte and without a line on standard
    // error; only admitted ones take a thread.
    auto guard = admit_peer(ctx->registry, *connection, "RPC");
    if (!guard) continue;
    threads->serve(std::move(*connection), std::move(*guard));
  }
}

}  // namespace

RpcDispatcher plain_dispatcher(std::function<std::string(ByteView body)> dispatch) {
  return [dispatch = std::move(dispatch)](const RpcCall& call) -> std::optional<RpcReply> {
    return RpcReply(dispatch(call.body));
  };
}

std::optional<uint64_t> content_length_of(std::string_view line) {
  constexpr std::string_view kName = "content-length";
  size_t colon = line.find(':');
  if (colon != kName.size()) return std::nullopt;
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return std::nullopt;
  }
  // Strip Unicode white space (the line break among it) from both ends of the value.
  std::string_view rest = line.substr(colon + 1);
  size_t first = std::string_view::npos, last = 0, pos = 0;
  while (pos < rest.size()) {
    size_t at = pos;
    auto cp = next_code_point(rest, pos);
    if (!cp) pos = at + 1;  // an invalid byte is not white space
    if (cp && is_unicode_whitespace(*cp)) continue;
    if (first == std::string_view::npos) first = at;
    last = pos;
  }
  std::string_view value = first == std::string_view::npos ? std::string_view{} : rest.substr(first, last - first);

  constexpr uint64_t kUnparsable = UINT64_MAX;  // above the body limit, so refused as too large
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return kUnparsable;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return kUnparsable;
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return kUnparsable;
    n = n * 10 + d;
  }
  return n;
}

Result<RpcServerHandle> start_rpc_server(std::string_view address, RpcDispatcher dispatcher,
                                         RpcTransportLimits limits) {
  auto bind_failure = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("binding RPC on {}", address)));
  };
  auto resolved = resolve_host_port(address);
  if (!resolved) return bind_failure(std::move(resolved).error());
  if (resolved->empty()) return bind_failure(Error("could not resolve to any addresses"));

  std::optional<TcpListener> listener;
  Error last_failure;
  for (const auto& at : *resolved) {
    auto bound = TcpListener::bind(at, 1024);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    last_failure = std::move(bound).error();
  }
  if (!listener) return bind_failure(std::move(last_failure));
  auto local = listener->local_address();
  if (!local) return bind_failure(std::move(local).error());

  auto registry = std::make_shared<AdmissionState>(std::nullopt);
  auto ctx = std::make_shared<const ServerContext>(ServerContext{std::move(dispatcher), limits, registry});
  try {
    std::thread(rpc_listener_loop, std::move(*listener), ctx).detach();
    if (limits.budget) std::thread(memory_returner, limits.budget).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return RpcServerHandle{*local, std::move(registry)};
}

}  // namespace pb
