// The dashboard server on raw sockets: limits, refusals before the body, routes, and the request
// helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "nodekeeper/dashboard.hpp"
#include "nodekeeper/http.hpp"
#include "test_support.hpp"

namespace nodekeeper {
namespace {

using testing::body_of;
using testing::raw_http;
using testing::RawExchange;
using testing::status_line;

// Runs a live dashboard server on a loopback port and sends it hand-written request text, so the
// tests see the exact bytes of each answer. SetUp starts a server over an empty temporary folder
// with supervision off, and a test that needs other limits calls start() again. Requests go
// through raw_http, and status_line and body_of take the answer apart. Request text that names the
// port must be built after the last start(), since the port belongs to the current server. The
// last two tests call the parsing helpers directly and need no server.
struct NodekeeperHttpServer : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<testing::TestServer> server;

  void SetUp() override { start({}); }
  void start(HttpLimits limits) {
    // The old server is destroyed first. Assigning over it would build the new one while the old
    // one still served the same folder.
    server.reset();
    AgentConfig config;
    config.data_dir = dir.path();
    config.supervise = false;
    server = std::make_unique<testing::TestServer>(config, limits);
  }
  // The port is read on every call, so the text stays right after start() has replaced the server.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // Each line in extra must end in CRLF, because the blank line that ends the head is appended
  // straight after it. Pass an empty string to leave the agent header out.
  std::string get(const std::string& target, const std::string& extra = "X-ZOLT-Agent: 1\r\n") {
    return raw_http(server->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }
};

TEST_F(NodekeeperHttpServer, AnswerTable) {
  std::string h = "Host: " + host() + "\r\n";
  std::string p = std::to_string(server->port());
  // Status line and body are compared whole. The 403 body tells which check refused the request:
  // "bad host" or the missing agent header.
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK", dashboard_page()},
      {"GET /?x=1 HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200 OK", dashboard_page()},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", "HTTP/1.1 200 OK", dashboard_page()},
      {"POST / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /index.html HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      // Host refusals: case, a missing port, a missing header, a rebinding name, a space before ":".
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      {"GET / HTTP/1.1\r\nHost : 127.0.0.1:" + p + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      // The header name in any case, the value trimmed; the first Host line counts.
      {"GET / HTTP/1.1\r\nhOsT:   127.0.0.1:" + p + " \t\r\n\r\n", "HTTP/1.1 200 OK", dashboard_page()},
      {"GET / HTTP/1.1\r\nHost: evil:1\r\n" + h + "\r\n", "HTTP/1.1 403 Forbidden", "bad host\n"},
      // The agent header.
      {"GET /api/status HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 403 Forbidden", "missing X-ZOLT-Agent header\n"},
      {"GET /api/status HTTP/1.1\r\n" + h + "X-ZOLT-Agent: 2\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "missing X-ZOLT-Agent header\n"},
      {"GET /api/logs HTTP/1.1\r\n" + h + "x-zolt-AGENT:  1 \r\n\r\n", "HTTP/1.1 200 OK", "No node set up yet.\n"},
      // Unknown routes, the other method, other methods.
      {"HEAD /api/status HTTP/1.1\r\n" + h + "X-ZOLT-Agent: 1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "no\n"},
      {"POST /api/status HTTP/1.1\r\n" + h + "X-ZOLT-Agent: 1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "no\n"},
      {"GET /api/nothing HTTP/1.1\r\n" + h + "X-ZOLT-Agent: 1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "no\n"},
      {"GET /api/join/request HTTP/1.1\r\n" + h + "X-ZOLT-Agent: 1\r\n\r\n", "HTTP/1.1 404 Not Found",
       "{\"error\":\"no join request yet\"}"},
  };
  for (const auto& c : cases) {
    std::string answer = raw_http(server->port(), c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    EXPECT_EQ(body_of(answer), c.body) << c.request;
  }
}

// The whole answer is one string here, so an added, dropped or reordered header fails the test.
// The length 20 is the 19 characters of the sentence plus its line feed.
TEST_F(NodekeeperHttpServer, ResponseHeadersAreExactlyTheFixedSet) {
  std::string answer = get("/api/logs");
  std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src "
      "'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'\r\nConnection: close\r\n\r\n"
      "No node set up yet.\n";
  EXPECT_EQ(answer, expected);
}

TEST_F(NodekeeperHttpServer, HeadLimit) {
  std::string h = "Host: " + host() + "\r\n";
  // More than 16384 bytes without a blank line.
  std::string big = "GET / HTTP/1.1\r\n" + h + "X-Pad: " + std::string(17000, 'a');
  // The head never ends in this request, so the server has to give up on size alone and cannot
  // wait for the blank line.
  auto answer = raw_http(server->port(), big);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(body_of(answer), "headers too large\n");
  // The blank line arrives in the read that takes the buffer past 16384 bytes: still served.
  std::string edge = "GET / HTTP/1.1\r\n" + h + "X-Pad: " + std::string(16370, 'a') + "\r\n\r\n";
  // Guards the premise of this case: with a five-digit port the request is 16 + 23 + 7 + 16370 + 4
  // = 16420 bytes. If the padding shrank below the limit, the test would pass without testing the
  // edge.
  ASSERT_GT(edge.size(), 16384u);
  EXPECT_EQ(status_line(raw_http(server->port(), edge)), "HTTP/1.1 200 OK");
}

TEST_F(NodekeeperHttpServer, BodyLimitAndContentLengthRules) {
  std::string h = "Host: " + host() + "\r\nX-ZOLT-Agent: 1\r\n";
  // Each line in headers needs its own CRLF. No Content-Length is added, so a caller can announce
  // a length that differs from the body it sends.
  auto post = [&](const std::string& headers, const std::string& body = "") {
    return raw_http(server->port(), "POST /api/join/peers HTTP/1.1\r\n" + h + headers + "\r\n" + body);
  };
  // One byte more than 4 MiB (4194304). No body follows, so the refusal can rest only on the
  // announced length.
  auto over = post("Content-Length: 4194305\r\n");
  EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(body_of(over), "body too large\n");
  // The first parsable length counts; one that does not parse is passed over.
  EXPECT_EQ(status_line(post("Content-Length: x\r\ncontent-length: +4194305\r\nContent-Length: 1\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  // The first length, 1, decides: one byte is read and stored. Had the second one counted, this
  // would be a 413.
  EXPECT_EQ(body_of(post("Content-Length: 1\r\nContent-Length: 4194305\r\n", "a")), "{\"ok\":true,\"bytes\":1}");
  // Exactly 4 MiB is read whole and stored.
  std::string max(4194304, 'p');
  EXPECT_EQ(body_of(post("Content-Length: 4194304\r\n", max)), "{\"ok\":true,\"bytes\":4194304}");
  // The answer only reports a count; the size on disk shows that the full body reached the file.
  EXPECT_EQ(std::filesystem::file_size(dir.file("join-incoming/peers")), 4194304u);
}

TEST_F(NodekeeperHttpServer, RequestInSmallPiecesAndShortBody) {
  std::string request = "GET /api/logs?n=3 HTTP/1.1\r\nHost: " + host() + "\r\nX-ZOLT-Agent: 1\r\n\r\n";
  // Pieces of 7 bytes with 5 ms between them split header names and line ends across reads, so the
  // server must gather the head before it parses it.
  auto answer = raw_http(server->port(), RawExchange{request, 7, std::chrono::milliseconds(5)});
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  // 10 bytes announced, 4 sent, our side closed: served with what came.
  RawExchange shortened{"POST /api/start HTTP/1.1\r\nHost: " + host() +
                        "\r\nX-ZOLT-Agent: 1\r\nContent-Length: 10\r\n\r\nabcd"};
  // The closed write side is what tells the server that the other 6 bytes will not come. With the
  // socket left open it would go on waiting for them.
  shortened.shut_write = true;
  EXPECT_EQ(status_line(raw_http(server->port(), shortened)), "HTTP/1.1 200 OK");
}

TEST_F(NodekeeperHttpServer, RefusalComesBeforeTheBodyIsSent) {
  // A refused request that announces 4 MiB is answered at once, without waiting for the body.
  std::string request = "POST /api/stop HTTP/1.1\r\nHost: evil.example:" + std::to_string(server->port()) +
                        "\r\nX-ZOLT-Agent: 1\r\nContent-Length: 4194304\r\n\r\n";
  // The clock starts before connecting, so the bound below covers the whole exchange. As no body
  // byte is ever sent, a server that waited for the body would show up as a delay.
  auto started = std::chrono::steady_clock::now();
  auto answer = raw_http(server->port(), request);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // The refusal must also come before the route acts: a stop request with a bad host leaves no
  // desired state behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.desired")));
}

TEST_F(NodekeeperHttpServer, TricklingClientIsCutAtTheOverallDeadline) {
  HttpLimits limits;
  // Much shorter than the sending takes: the request is about 41 bytes, so at one byte per 100 ms
  // it needs some 4.1 seconds.
  limits.request_deadline = std::chrono::milliseconds(600);
  start(limits);
  // One byte every 100 ms never trips the per-read timeout, but the deadline ends it unanswered.
  std::string request = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  auto answer = raw_http(server->port(), RawExchange{request, 1, std::chrono::milliseconds(100)});
  // The connection is closed without a status line, so the client reads nothing at all.
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(request.size() * 100));
}

TEST_F(NodekeeperHttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  HttpLimits limits;
  limits.max_connections = 2;
  // Long enough for both places to stay taken while the third client tries, and short enough for
  // the test to see them freed.
  limits.request_deadline = std::chrono::seconds(3);
  start(limits);
  // Two idle clients hold both places until their deadline.
  std::vector<std::thread> idle;
  // The request has no blank line, so each connection stays in service waiting for the rest of its
  // head.
  for (int i = 0; i < 2; ++i) idle.emplace_back([&] { raw_http(server->port(), "GET / HTTP/1.1\r\n"); });
  // Starting a thread does not mean its connection has been accepted. Without this wait the next
  // request could take one of the two places and be served.
  ASSERT_TRUE(testing::wait_until([] { return connections_in_service() == 2; }, std::chrono::seconds(20)));
  // A connection over the cap gets no error answer, just a close.
  EXPECT_EQ(get("/api/logs"), "");
  for (auto& t : idle) t.join();
  // A client can see its connection end before the server has counted it out, so the count must
  // reach 0 before the next request, or that one could be turned away too.
  ASSERT_TRUE(testing::wait_until([] { return connections_in_service() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(status_line(get("/api/logs")), "HTTP/1.1 200 OK");
}

TEST_F(NodekeeperHttpServer, LogsCountParameter) {
  testing::make_joined_folder(dir.path(), 0);
  std::string lines;
  // 1200 lines are more than both the default of 200 and the ceiling of 1000, so each limit shows
  // in the counts below. The heights run from 0 to 1199.
  for (int i = 0; i < 1200; ++i) lines += "{\"height\":" + std::to_string(i) + "}\n";
  testing::write_file(dir.file("v0.log"), lines);
  // Counts line feeds, which equals the number of lines because each log line ends in one.
  auto count = [&](const std::string& query) {
    std::string body = body_of(get("/api/logs" + query));
    return std::count(body.begin(), body.end(), '\n');
  };
  EXPECT_EQ(count(""), 200);
  EXPECT_EQ(count("?n=5000"), 1000);
  // A value that is not a number is passed over and the next n is used, so this gives 3 and not
  // the default 200.
  EXPECT_EQ(count("?n=abc&n=3"), 3);
  EXPECT_EQ(count("?n=0"), 0);
  EXPECT_EQ(body_of(get("/api/logs?n=1")), "{\"height\":1199}\n");
}

TEST_F(NodekeeperHttpServer, StartAndStopWriteTheDesiredState) {
  std::string h = "Host: " + host() + "\r\nX-ZOLT-Agent: 1\r\n";
  auto post = [&](const std::string& path) {
    return raw_http(server->port(), "POST " + path + " HTTP/1.1\r\n" + h + "\r\n");
  };
  EXPECT_EQ(body_of(post("/api/stop")), "{\"ok\":true}");
  // The file is what carries the choice, so the test reads it back and does not rely on the "ok"
  // answer alone.
  EXPECT_EQ(testing::read_text(dir.file("agent.desired")), "stop\n");
  EXPECT_EQ(body_of(post("/api/start")), "{\"ok\":true}");
  EXPECT_EQ(testing::read_text(dir.file("agent.desired")), "run\n");
}

TEST_F(NodekeeperHttpServer, DesiredStateThatCannotBeWrittenIsAnError) {
  // Removes the folder under the running server, so that saving fails with the system error text
  // expected at the end of the answer.
  std::filesystem::remove_all(dir.path());
  std::string h = "Host: " + host() + "\r\nX-ZOLT-Agent: 1\r\n";
  auto answer = raw_http(server->port(), "POST /api/stop HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(answer), "{\"error\":\"cannot save the desired state: No such file or directory\"}");
  if (::geteuid() != 0) {  // root writes through any mode
    // The folder is back but gets mode 0500, so no file can be created in it. This covers a
    // refused write as well as a missing folder.
    std::filesystem::create_directories(dir.path());
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_EQ(status_line(raw_http(server->port(), "POST /api/start HTTP/1.1\r\n" + h + "\r\n")),
              "HTTP/1.1 500 Internal Server Error");
  }
}

TEST(NodekeeperHttpHelpers, HeaderValue) {
  // The value starts after the first colon, so "a:b" stays whole. "Host : spaced" does not count
  // as host, because the space belongs to its name, and the first of two matching lines wins.
  std::vector<std::string> lines = {"NoColon", "Host : spaced", "host: first ", "HOST: second", "X: a:b"};
  EXPECT_EQ(header_value(lines, "host"), "first");
  EXPECT_EQ(header_value(lines, "x"), "a:b");
  EXPECT_EQ(header_value(lines, "nocolon"), std::nullopt);
  EXPECT_EQ(header_value(lines, "missing"), std::nullopt);
}

TEST(NodekeeperHttpHelpers, QueryParamDecoding) {
  // A broken escape such as "%2" at the end or "%zz" stays as typed, and bytes that are not UTF-8
  // become U+FFFD. Names match exactly and in full, and the first match wins. A parameter that is
  // absent, bare or empty reads as "" in all three cases.
  struct Case {
    const char *query, *name, *value;
  } cases[] = {
      {"address=a%20b+c%2", "address", "a b c%2"},
      {"address=%41%4a%4A%zz%", "address", "AJJ%zz%"},
      {"x=1&address=first&address=second", "address", "first"},
      {"addresses=x&address=y", "address", "y"},
      {"Address=x", "address", ""},
      {"address", "address", ""},
      {"address=", "address", ""},
      {"a=%FF", "a", "\xEF\xBF\xBD"},
      {"a=%C3%A9", "a", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
  // "abc" is skipped, "+3" is accepted as 3, and the later 4 is not reached.
  EXPECT_EQ(logs_count_param("n=abc&n=+3&n=4"), 3u);
  // A missing count is nullopt and not 0, which matters because n=0 is a valid request for no
  // lines.
  EXPECT_EQ(logs_count_param("m=1&nn=2"), std::nullopt);
  EXPECT_EQ(logs_count_param(""), std::nullopt);
}

}  // namespace
}  // namespace nodekeeper
