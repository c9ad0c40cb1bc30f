/*
 * Sends one HTTP request over a fresh connection and extracts the JSON-RPC result from the reply.
 * rpc_call fixes a single deadline at its start and hands it to connect_to and exchange, so time
 * used by one step is gone for the next. The reply is gathered whole in memory, then passes the
 * UTF-8 check, the header split and the JSON reader in that order.
 */
#include "voterd/rpc_client.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "platform/net.hpp"

namespace pb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Recurses once per nesting level and appends to the same string throughout. Commas go before
// every element but the first, so empty containers come out as [] and {}.
void append_compact(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::Number: out += v.text; break;
    case JsonValue::Kind::String: append_json_string(out, v.text); break;
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_compact(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonValue::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, v.members[i].key);
        out.push_back(':');
        append_compact(out, v.members[i].value);
      }
      out.push_back('}');
      break;
  }
}

// Truncates to whole milliseconds, so less than 1 ms left gives 0, and a passed deadline gives 0
// or less; callers test for <= 0.
milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// 60000 ms gives "60" and 1500 ms gives "1.5"; fractions are cut to three significant digits, so
// 12345 ms gives "12.3".
std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{:.3g}", static_cast<double>(d.count()) / 1000.0);
}

// The first connection that succeeds among the address's resolutions, within the deadline.
Result<TcpStream> connect_to(std::string_view address, Clock::time_point deadline) {
  auto resolved = resolve_host_port(address);
  if (!resolved) return fail(fmt::format("connecting to {}: {}", address, resolved.error().text()));
  if (resolved->empty()) return fail(fmt::format("connecting to {}: could not resolve to any addresses", address));
  // Holds the latest failed attempt. The empty list was refused above, so the loop runs at least
  // once and this is set before it is reported.
  Error last;
  for (const SocketAddress& to : *resolved) {
    milliseconds left = left_until(deadline);
    // A spent deadline still allows a 1 ms attempt, so connecting ends with a real connection
    // error; if it succeeds, exchange reports the timeout.
    if (left.count() <= 0) left = milliseconds(1);
    auto stream = TcpStream::connect(to, left);
    if (stream) return std::move(*stream);
    last = std::move(stream).error();
  }
  return fail(fmt::format("connecting to {}: {}", address, last.text()));
}

// The whole reply up to the end of the stream, within the deadline and the size bound.
Result<std::string> exchange(TcpStream& stream, std::string_view address, std::string_view method,
                             std::string_view request, Clock::time_point deadline, const RpcLimits& limits) {
  auto out_of_time = [&] {
    return Error(
        fmt::format("{}: no complete reply from {} within {} s", method, address, seconds_text(limits.call_time)));
  };
  // Each step may wait only for what is left of the call's time.
  auto bound_next_step = [&]() -> Status {
    // Worked out afresh before the write and each read. A fixed timeout per read would let a
    // service that trickles bytes stretch the call past its deadline.
    milliseconds left = left_until(deadline);
    if (left.count() <= 0) return fail(out_of_time());
    return stream.set_io_timeout(left);
  };

  PB_TRY_VOID(bound_next_step());
  if (auto sent = stream.write_all(as_bytes(request)); !sent) {
    // The clock decides which error is reported: a failure at or after the deadline counts as the
    // call running out of time, an earlier one keeps the system's text.
    if (Clock::now() >= deadline) return fail(out_of_time());
    return fail(std::move(sent).error());
  }

  std::string reply;
  // Read into a buffer that is not cleared first: growing the reply by a whole chunk before each
  // read zeroed 64 KiB per read, most of a small call's own work.
  constexpr size_t kChunk = 65536;
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    PB_TRY_VOID(bound_next_step());
    auto n = stream.read_some(chunk.get(), kChunk);
    if (!n) {
      if (Clock::now() >= deadline) return fail(out_of_time());
      return fail(std::move(n).error());
    }
    // Zero bytes read means the service closed the connection, which is the only mark of a
    // complete reply here; no Content-Length is consulted.
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(chunk.get()), *n);
    // Tested after appending, so the string can pass the bound by at most one chunk before the
    // call fails. A reply of exactly the bound is accepted.
    if (reply.size() > limits.max_reply_bytes)
      return fail(
          fmt::format("{}: the reply from {} is larger than {} MiB", method, address, limits.max_reply_bytes >> 20));
  }
  return reply;
}

}  // namespace

// The method name is escaped but params is inserted as it stands. For owned_block and {"height":7}
// the body is {"id":1,"jsonrpc":"2.0","method":"owned_block","params":{"height":7}}.
std::string rpc_request_body(std::string_view method, std::string_view params) {
  std::string body = R"({"id":1,"jsonrpc":"2.0","method":)";
  append_json_string(body, method);
  body += R"(,"params":)";
  body += params;
  body.push_back('}');
  return body;
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

Result<JsonValue> rpc_call(std::string_view address, std::string_view method, std::string_view params,
                           const RpcLimits& limits) {
  // Taken before the address is resolved, so the time spent on resolution counts too.
  const Clock::time_point deadline = Clock::now() + limits.call_time;
  std::string body = rpc_request_body(method, params);
  std::string request =
      fmt::format("POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                  address, body.size());
  request += body;

  TcpStream stream = PB_TRY(connect_to(address, deadline));
  std::string reply = PB_TRY(exchange(stream, address, method, request, deadline, limits));
  stream.close();

  if (!is_valid_utf8(reply)) return fail("the reply is not valid UTF-8");
  // The first blank line ends the headers; the 4 added below skips its "\r\n\r\n" so that the
  // reader sees only the body.
  size_t split = reply.find("\r\n\r\n");
  if (split == std::string::npos) return fail("bad HTTP reply");
  JsonValue doc = PB_TRY(read_json(std::string_view(reply).substr(split + 4)));

  // A "result" wins even when an "error" member is present, and a null one is returned as a value;
  // check_final relies on that to recognise a height without a block.
  if (doc.is_object()) {
    // The last "result" member answers, as with every other member that is read.
    for (auto it = doc.members.rbegin(); it != doc.members.rend(); ++it)
      if (it->key == "result") return std::move(it->value);
  }
  const JsonValue* error = doc.is_object() ? doc.find("error") : nullptr;
  return fail(fmt::format("{}: {}", method, error ? compact_json(*error) : "null"));
}

}  // namespace pb
