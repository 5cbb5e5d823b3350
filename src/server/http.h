#pragma once
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.h"

namespace quillory {

class StreamSink;    // server/stream.h
class SharedAnswer;  // server/compress.h

// One request as the routes see it.
struct Ctx {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;  // path part of the target, still percent-encoded
  json body = json::object();  // POST body: the parsed object; {} when absent, invalid or too deep
  bool local = false;
  bool authed = false;

  // First value of a query key, form-decoded; `def` when absent.
  std::string query(const std::string& key, const std::string& def = "") const;
  std::string header(const std::string& name) const;
  // `{id}` of /api/cards/{id}/...: the fourth segment as an integer, 0 when it is not one.
  long long path_id() const;
  // What lies between `prefix` and `suffix` of the path (a PrefixSuffix route's), URL-decoded.
  std::string path_piece(const std::string& prefix, const std::string& suffix = "") const;

  // `_send`: the whole answer with "; charset=utf-8" after `ctype`, its length and no-store;
  // JSON of 1 KB or more is compressed when the client takes gzip or brotli.
  void send(int code, const std::string& body, const std::string& ctype = "application/json");
  void send_json(const json& value, int code = 200);
  // An answer shared by many callers: 304 with no body when If-None-Match names its ETag,
  // else its body in the best coding the client takes, written from the shared buffer.
  void send_shared(const SharedAnswer& answer, const std::string& ctype = "application/json");
  void send_error(int code, const std::string& error) { send_json({{"error", error}}, code); }
  // The program's own HTML pages: like send, and never shown inside another site's frame.
  void send_page(const std::string& html, int code = 200);
  // Bytes with exactly this content type and no other header of ours.
  void send_raw(int code, const std::string& body, const std::string& ctype);

  // `_send_streamed_json`: runs `work` on a thread of its own, writes an empty heartbeat line
  // after every wait without a result, then the result as the last line, and closes.
  void send_streamed_json(std::function<json()> work);
  // JSON lines written by `producer` on a thread of its own, with heartbeats while it is quiet.
  void send_stream(std::function<void(StreamSink&)> producer);
};

using RouteHandler = std::function<void(Ctx&)>;

enum class Match {
  Exact,         // the whole path
  Prefix,        // the start of the path
  PrefixSuffix,  // both ends
  PrefixDigits,  // the prefix followed by digits only
};

// The largest body a JSON route reads; a longer one gets 413 {"error": "too large"}.
inline constexpr size_t JSON_BODY_LIMIT = 8 * 1024 * 1024;

struct Route {
  Match match;
  std::string prefix;
  std::string suffix;  // PrefixSuffix only
  bool local_only = false;
  RouteHandler handler;
  bool before_access = false;  // answered whoever calls (the login itself)
  size_t max_body = JSON_BODY_LIMIT;  // POST only; routes that take files set their own
};

bool route_matches(const Route& r, const std::string& path);
// The first row of `table` that matches `path`, or nullptr.
const Route* find_route(const std::vector<Route>& table, const std::string& path);

// The route index: one ordered table per method, tested in order, first match wins.
const std::vector<Route>& get_routes();
const std::vector<Route>& post_routes();
// Routes under /api/ma/ are only live while several accounts are switched on.
const std::vector<Route>& ma_get_routes();
const std::vector<Route>& ma_post_routes();

// `_path_id`: the fourth "/"-separated segment as an integer; 0 when missing or not a number.
long long _path_id(const std::string& path);

// The program's HTTP server on 127.0.0.1, one thread per connection.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Binds the loopback socket; port 0 picks a free one. False when the port is taken.
  bool bind(int port);
  int port() const { return port_; }
  // Serves until stop(); returns when the socket closes.
  void serve();
  // Serves on a thread of its own and returns once connections are accepted.
  void start();
  void stop();
  httplib::Server& raw() { return *svr_; }
  // Rows tested before the route index (tests add routes that the program does not have).
  void add_routes(std::vector<Route> get, std::vector<Route> post);

  // Everything the server writes back for `request`, the raw bytes one client sends on one
  // connection from 127.0.0.1 to `local_port` (so a Host of "127.0.0.1:<local_port>" names
  // this server): every answer on that connection in order, until the bytes run out or the
  // server ends the connection. The same header parsing, screening, body reading and
  // dispatch as a real connection, without a socket. Binds a loopback port first when bind()
  // was not called (the HTTP layer writes no answer while it has none); serve() is not
  // needed. Safe to call from several threads at once.
  std::string answer_raw(std::string_view request, int local_port = 8787);

 private:
  std::shared_ptr<httplib::Server> svr_;  // shared with connection threads that outlive us
  std::shared_ptr<std::vector<Route>> extra_get_, extra_post_;
  std::thread thread_;
  std::mutex bind_mu_;
  std::atomic<int> port_{0};
};


}  // namespace quillory
