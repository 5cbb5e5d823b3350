// Streamed JSON answers: heartbeats while the work runs, the last line, failures, and a
// client that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/stream.h"
#include "support/http_server.h"
#include "support/test_env.h"
#include "util/clock.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_work_done{false};

std::vector<Route> stream_routes() {
  // Wraps a function that returns one JSON value as a route. The lambda keeps its own copy, since
  // requests come long after this function has returned.
  auto route = [](const char* path, std::function<json()> work) {
    return Route{Match::Exact, path, "", false, [work](Ctx& c) { c.send_streamed_json(work); }};
  };
  return {
      route("/t/slow", [] {
        std::this_thread::sleep_for(750ms);
        return json{{"ok", true}, {"text", "한글"}};
      }),
      route("/t/empty", [] { return json::object(); }),
      route("/t/null", [] { return json(); }),
      route("/t/fail", []() -> json { throw std::runtime_error("CLI가 멈췄습니다"); }),
      route("/t/long", [] {
        // Long enough for heartbeats to fail several times, at 0.3, 0.6 and 0.9 seconds, before
        // the work ends.
        std::this_thread::sleep_for(1200ms);
        g_work_done = true;
        return json{{"ok", true}};
      }),
      route("/t/big", [] { return json{{"text", std::string(8000, 'x')}}; }),
      Route{Match::Exact, "/t/biglines", "", false,
            [](Ctx& c) {
              c.send_stream([](StreamSink& out) {
                // Twenty lines of about 500 characters give over 10000 bytes, spread over many
                // writes, unlike the single large line of /t/big.
                for (int i = 0; i < 20; ++i) out.write({{"n", i}, {"text", std::string(500, 'y')}});
              });
            }},
      Route{Match::Exact, "/t/lines", "", false,
            [](Ctx& c) {
              c.send_stream([](StreamSink& out) {
                out.write({{"n", 1}});
                // The pause spans one heartbeat at 0.3 seconds but ends before a second at 0.6, so
                // exactly one empty line is expected between the two.
                std::this_thread::sleep_for(450ms);
                out.write({{"n", 2}});
              });
            }},
  };
}

struct Chunk {
  double at;
  std::string data;
};

class Stream : public ::testing::Test {
 protected:
  // The interval is set through a free function and not on this server, so TearDown puts 15
  // seconds back for later tests.
  void SetUp() override { set_stream_heartbeat_interval(0.3); }
  void TearDown() override { set_stream_heartbeat_interval(15); }

  // Posts to `path` on a raw connection and records every piece of the answer as it arrives.
  std::vector<Chunk> post(const std::string& path, std::string* head = nullptr, const std::string& extra_headers = "") {
    int fd = srv.connect_fd();
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n" + extra_headers +
                      "Content-Length: 2\r\n\r\n{}";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // A server that goes silent for five seconds ends the read loop instead of hanging the test.
    // Normally the loop ends when the server closes the connection.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    double t0 = mono_seconds();
    std::vector<Chunk> out;
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      out.push_back({mono_seconds() - t0, std::string(buf, static_cast<size_t>(n))});
    }
    ::close(fd);
    auto end = all.find("\r\n\r\n");
    if (head) *head = all.substr(0, end);
    // Body pieces only, split so that each line stands alone.
    std::vector<Chunk> lines;
    // Counts the bytes of the answer up to the end of the current piece, headers included. With
    // the header end at 100, the body starts at 104; a piece covering 90 to 110 is cut by 14 and
    // keeps its last 6 bytes.
    size_t consumed = 0;
    for (auto& c : out) {
      size_t from = consumed;
      consumed += c.data.size();
      if (consumed <= end + 4) continue;
      std::string body = c.data.substr(from < end + 4 ? end + 4 - from : 0);
      size_t s = 0;
      for (size_t i = 0; i < body.size(); ++i)
        if (body[i] == '\n') {
          // Lines that came in one read share its arrival time. A heartbeat is a lone newline and
          // becomes an entry of its own.
          lines.push_back({c.at, body.substr(s, i + 1 - s)});
          s = i + 1;
        }
      // A tail without a newline is kept as a separate entry and not joined to the next read, so a
      // long line may be spread over several entries.
      if (s < body.size()) lines.push_back({c.at, body.substr(s)});
    }
    return lines;
  }

  test::TestEnv env;
  test::Server srv{{}, stream_routes()};
};

TEST_F(Stream, HeartbeatsThenTheResult) {
  std::string head;
  auto lines = post("/t/slow", &head);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  for (const char* h : {"Content-Type: application/x-ndjson; charset=utf-8", "Cache-Control: no-store", "Connection: close"})
    EXPECT_NE(head.find(h), std::string::npos) << h;
  // The length cannot be known when the headers go out, before the work is done.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // 0.75 s of work with a heartbeat every 0.3 s: two empty lines, each written as it came.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].data, "\n");
  EXPECT_EQ(lines[1].data, "\n");
  // The first heartbeat is due at 0.3 seconds and the work ends at 0.75, so arriving before 0.6
  // shows it was not held back until the result.
  EXPECT_LT(lines[0].at, 0.6);
  EXPECT_LT(lines[1].at, lines[2].at);
  EXPECT_EQ(lines[2].data, "{\"ok\":true,\"text\":\"한글\"}\n");
}

TEST_F(Stream, EmptyResultsAndFailures) {
  // An empty object and null both become an error line, and a thrown exception sends its message
  // the same way. The work ends before the first heartbeat, so one line is the whole body.
  for (auto [path, last] : {std::pair{"/t/empty", R"({"error":"no result"})"},
                            std::pair{"/t/null", R"({"error":"no result"})"},
                            std::pair{"/t/fail", R"({"error":"CLI가 멈췄습니다"})"}}) {
    auto lines = post(path);
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_EQ(lines[0].data, std::string(last) + "\n") << path;
  }
}

TEST_F(Stream, ProducerLines) {
  auto lines = post("/t/lines");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].data, "{\"n\":1}\n");
  EXPECT_EQ(lines[1].data, "\n");
  EXPECT_EQ(lines[2].data, "{\"n\":2}\n");
  EXPECT_LT(lines[0].at, 0.15) << "a line goes out as soon as it is written";
}

// Lines must reach the page as they are written: a stream is never compressed.
TEST_F(Stream, NeverCompressed) {
  for (auto [path, fill] : {std::pair{"/t/big", 'x'}, std::pair{"/t/biglines", 'y'}}) {
    SCOPED_TRACE(path);
    std::string head;
    // The request offers compression, so plain output is the server's choice and not the client's
    // limit.
    auto lines = post(path, &head, "Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/x-ndjson; charset=utf-8"), std::string::npos) << head;
    std::string body;
    // Joins the entries again, because large lines can arrive in several reads.
    for (auto& l : lines) body += l.data;
    EXPECT_GT(body.size(), 8000u);
    EXPECT_NE(body.find(std::string(500, fill)), std::string::npos) << "plain text on the wire";
  }
}

TEST_F(Stream, ClientGoesAway) {
  g_work_done = false;
  // Compared relative to this count, so a writer left from an earlier request does not upset the
  // checks.
  int before = active_stream_writers();
  int fd = srv.connect_fd();
  std::string req = "POST /t/long HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  // Waiting for the headers makes sure the stream has begun before the connection is closed.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the headers
  EXPECT_EQ(active_stream_writers(), before + 1);
  ::close(fd);
  // The writing stops at the first heartbeats that fail, long before the work ends...
  double deadline = mono_seconds() + 3;
  while (active_stream_writers() > before && mono_seconds() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(active_stream_writers(), before);
  // Still false here, which proves the writer stopped while the work was running and not because
  // it had finished.
  EXPECT_FALSE(g_work_done);
  // ...and the work runs on to its end.
  while (!g_work_done && mono_seconds() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(g_work_done);
  // The server still answers other requests after the abandoned stream.
  EXPECT_EQ(srv.get("/api/config").status, 200);
}

}  // namespace
}  // namespace quillory
