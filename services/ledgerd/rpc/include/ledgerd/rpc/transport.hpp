#pragma once
// The HTTP/1.1 side of the JSON-RPC server: one listener thread that admits each connection by the
// server's own registry (no address list: every address up to 16 open connections, 256 in all) and
// closes refused ones at once, and a bounded set of reusable connection threads (at most 256 + 16,
// made as they are first needed, never ended) that serve one admitted connection each at a time:
// exactly one POST request read with a bounded body, one reply written, and the connection closed.
// The transport neither parses nor checks JSON: the body goes to an injected dispatcher and its
// answer is sent back as it is. With a memory budget (memory_budget.hpp) a connection holds a grant
// for its body and what the dispatcher makes of it until its reply is written, and a helper thread
// hands freed memory back to the system after large requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "ledgerd/rpc/memory_budget.hpp"
#include "ledgerd/rpc/reply.hpp"
#include "platform/net.hpp"
#include "voter/admission.hpp"

namespace pb {

inline constexpr uint64_t kMaxRpcBodyBytes = 1'048'576;

// One request as the transport hands it over: its body, the memory grant that covers it (the
// dispatcher may cut it, never grow it by waiting) and the time by which it must be answered.
struct RpcCall {
  ByteView body;
  RpcMemoryBudget::Grant* grant = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Turns a request body (any bytes, possibly empty) into the complete reply body: one JSON value
// written compactly with object keys in ascending byte order; none closes the connection without a
// reply. Called on connection threads, many at once; it must not throw (a throw closes the
// connection without a reply).
using RpcDispatcher = std::function<std::optional<RpcReply>(const RpcCall& call)>;

// A dispatcher of plain texts (tests, tools).
RpcDispatcher plain_dispatcher(std::function<std::string(ByteView body)> dispatch);

// Bounds of one connection. The receive timeout is the client's; the others bound what a slow or
// hostile client can hold: a line, the number of header lines, and the time for which a
// connection keeps its slot and its thread.
struct RpcTransportLimits {
  // Longest wait for the next incoming bytes.
  std::chrono::milliseconds receive_timeout{10'000};
  // From admission to the last byte of the body; generous enough for a 1 MiB body at 20 KiB/s.
  std::chrono::milliseconds request_deadline{60'000};
  // For writing the whole reply, counted from its first byte.
  std::chrono::milliseconds reply_deadline{60'000};
  // The request line or one header line, its line break included.
  size_t max_line_bytes = 8192;
  size_t max_header_lines = 100;
  // The request memory budget; before a body is read, the connection takes room for
  // `request_bytes(length)` (by default the body alone), waiting for it within the request
  // deadline, and holds what the dispatcher leaves of it, then the reply's own bytes, until the
  // reply is written. None: nothing is counted.
  std::shared_ptr<RpcMemoryBudget> budget;
  std::function<size_t(uint64_t body_length)> request_bytes;
};

// What a started server tells its caller: where it listens and its admission counts.
struct RpcServerHandle {
  SocketAddress address;
  std::shared_ptr<AdmissionState> registry;
};

// Resolves "host:port", binds the first resolved address that accepts (backlog 1024), makes the
// server's own registry and starts the detached listener thread; the server then runs until the
// process ends. Fails with "binding RPC on {address}" and the system's error as the cause when the
// text does not resolve, resolves to nothing, or no address binds.
Result<RpcServerHandle> start_rpc_server(std::string_view address, RpcDispatcher dispatcher,
                                         RpcTransportLimits limits = {});

// The body length a header line announces: none when the line is not a Content-Length header
// (the name before the first ":" is not exactly "content-length" in any ASCII case), 2^64-1 when
// its value is not an unsigned decimal (optional "+") that fits in 64 bits once white space is
// stripped from both ends.
std::optional<uint64_t> content_length_of(std::string_view header_line);

}  // namespace pb
