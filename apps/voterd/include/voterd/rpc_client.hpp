#pragma once
// A minimal JSON-RPC 2.0 client over HTTP/1.1 for the ledger service's interface: one POST to "/"
// per TCP connection, the reply read until the service closes the connection.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace pb {

// Bounds on one call. A service that never finishes its reply, or sends more than an honest one
// can hold (a block of 16 MiB of hex and two lists of 65,535 signatures fit well within 64 MiB),
// ends the call with an error instead of holding the caller for ever or filling its memory.
struct RpcLimits {
  std::chrono::milliseconds call_time{60'000};  // connecting, sending and the whole reply
  size_t max_reply_bytes = size_t{64} << 20;    // status line, headers and body together
};

// {"id":1,"jsonrpc":"2.0","method":"{method}","params":{params}}, compact, members in this order.
// params must already be compact JSON text.
std::string rpc_request_body(std::string_view method, std::string_view params);

// The value written as compact JSON: no white space, members in document order (repeats kept),
// strings with the canonical escapes, numbers as they were written.
std::string compact_json(const JsonValue& value);

// Calls the method at address ("host:port", also sent as the Host header) and returns the reply's
// "result" member (also when it is null). Errors, as their whole text:
//   "connecting to {address}: {error}"  no connection (the last attempt's error, or the resolver's)
//   the system's error text             sending or receiving failed
//   "the reply is not valid UTF-8"
//   "{method}: no complete reply from {address} within {n} s"   the call's time ran out
//   "{method}: the reply from {address} is larger than {n} MiB"
//   "bad HTTP reply"                    no "\r\n\r\n" after the headers
//   the JSON reader's error ("... at line L column C")
//   "{method}: {error}"                 no "result": the "error" member as compact JSON, or null
// The status line and headers are not examined.
Result<JsonValue> rpc_call(std::string_view address, std::string_view method, std::string_view params,
                           const RpcLimits& limits = {});

}  // namespace pb
