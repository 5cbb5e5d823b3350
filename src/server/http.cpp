#include "server/http.h"

#include <sys/socket.h>

#include <mutex>

#include "accounts/multi.h"
#include "server/access.h"
#include "core/settings.h"
#include "util/strings.h"

namespace quillory {

std::string Ctx::query(const std::string& key, const std::string& def) const {
  // Standard form decoding ("+" is a space); blank values count as absent.
  auto q = req.target.find('?');
  if (q == std::string::npos) return def;
  for (const auto& pair : split(std::string_view(req.target).substr(q + 1), '&')) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (httplib::detail::decode_url(pair.substr(0, eq), true) != key) continue;
    std::string value = httplib::detail::decode_url(pair.substr(eq + 1), true);
    if (!value.empty()) return value;
  }
  return def;
}

std::string Ctx::header(const std::string& name) const { return req.get_header_value(name); }

long long Ctx::path_id() const { return _path_id(path); }

void Ctx::send(int code, const std::string& body, const std::string& ctype) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, ctype + "; charset=utf-8");
}

void Ctx::send_json(const json& value, int code) { send(code, dump_json(value)); }

void Ctx::send_page(const std::string& html, int code) {
  res.set_header("X-Frame-Options", "DENY");
  send(code, html, "text/html");
}

void Ctx::send_raw(int code, const std::string& body, const std::string& ctype) {
  res.status = code;
  res.set_content(body, ctype);
}

long long _path_id(const std::string& path) {
  auto parts = split(path, '/');
  if (parts.size() < 4) return 0;
  auto v = parse_int(parts[3]);
  return v ? *v : 0;
}

bool route_matches(const Route& r, const std::string& path) {
  switch (r.match) {
    case Match::Exact: return path == r.prefix;
    case Match::Prefix: return starts_with(path, r.prefix);
    case Match::PrefixSuffix:
      return path.size() >= r.prefix.size() + r.suffix.size() && starts_with(path, r.prefix) &&
             ends_with(path, r.suffix);
    case Match::PrefixDigits: {
      if (!starts_with(path, r.prefix) || path.size() == r.prefix.size()) return false;
      for (size_t i = r.prefix.size(); i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9') return false;
      return true;
    }
  }
  return false;
}

const Route* find_route(const std::vector<Route>& table, const std::string& path) {
  for (const auto& r : table)
    if (route_matches(r, path)) return &r;
  return nullptr;
}

namespace {

// The HTTP layer listens with a backlog of 5, which drops connections when a page, the pet
// window and the shell open several at once; this gives its socket a full-size backlog.
class LoopbackServer : public httplib::Server {
 public:
  void widen_backlog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  }
};

// One thread for every connection, so a long stream never holds back other requests. Each
// thread keeps the server object alive while it runs, so a server may be destroyed while a
// client still holds a connection open.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::weak_ptr<httplib::Server> svr) : svr_(std::move(svr)) {}
  void enqueue(std::function<void()> fn) override {
    std::thread([keep = svr_.lock(), fn = std::move(fn)] { fn(); }).detach();
  }
  void shutdown() override {}

 private:
  std::weak_ptr<httplib::Server> svr_;
};

std::string path_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

void run_route(const Route& r, Ctx& ctx) {
  if (r.local_only && !ctx.local) {
    ctx.send_error(403, "local only");
    return;
  }
  r.handler(ctx);
}

bool run_table(const std::vector<Route>& table, Ctx& ctx) {
  const Route* r = find_route(table, ctx.path);
  if (!r) return false;
  run_route(*r, ctx);
  return true;
}

// An answer that also ends the connection: the body of a refused request may still be
// unread on the socket, and must not be taken for the next request.
void send_and_close(httplib::Response& res, int code, std::string body, const std::string& ctype) {
  res.status = code;
  res.set_header("Connection", "close");
  auto b = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(b->size(), ctype, [b](size_t offset, size_t length, httplib::DataSink& sink) {
    sink.write(b->data() + offset, length);
    return false;  // ends the connection once the body is out
  });
}

void send_unsupported(const httplib::Request& req, httplib::Response& res) {
  send_and_close(res, 501,
                 "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                 "<body>\n<h1>Error response</h1>\n<p>Error code: 501</p>\n<p>Message: Unsupported method ('" +
                     req.method + "').</p>\n</body>\n</html>\n",
                 "text/html;charset=utf-8");
}

// Drops whatever a failed route had put into its answer; a stream it had begun is released.
void reset_answer(httplib::Response& res) {
  if (res.content_provider_resource_releaser_) res.content_provider_resource_releaser_(false);
  res = httplib::Response();
}

}  // namespace

void dispatch(const httplib::Request& req, httplib::Response& res, bool is_post) {
  dispatch(req, res, is_post, nullptr);
}

void dispatch(const httplib::Request& req, httplib::Response& res, bool is_post,
              const std::vector<Route>* extra) {
  // Whole answers only: a Range header never turns an answer into a partial one.
  const_cast<httplib::Request&>(req).ranges.clear();
  Ctx ctx{req, res, path_of(req.target)};
  try {
    if (is_post) {
      json b = parse_json_or(req.body, json::object());
      ctx.body = b.is_object() ? b : json::object();
    }
    if (!screen_request(ctx, is_post)) return;
    const auto& table = is_post ? post_routes() : get_routes();
    if (!ctx.authed) {
      const Route* open = find_route(table, ctx.path);
      if (open && open->before_access) {
        run_route(*open, ctx);
        return;
      }
      refuse_unauthed(ctx, is_post);
      return;
    }
    if (extra && run_table(*extra, ctx)) return;
    if (starts_with(ctx.path, "/api/ma/")) {
      if (!_ma_enabled()) {
        ctx.send_error(404, "disabled");
        return;
      }
      if (run_table(is_post ? ma_post_routes() : ma_get_routes(), ctx)) return;
      ctx.send_error(404, "not found");
      return;
    }
    if (!run_table(table, ctx)) ctx.send_error(404, "not found");
  } catch (const std::exception& e) {
    // A failure the route did not catch ends this request only.
    reset_answer(res);
    ctx.send_json({{"error", e.what()}}, 500);
  } catch (...) {
    reset_answer(res);
    ctx.send_json({{"error", "internal error"}}, 500);
  }
}

HttpServer::HttpServer()
    : svr_(std::make_shared<LoopbackServer>()),
      extra_get_(std::make_shared<std::vector<Route>>()),
      extra_post_(std::make_shared<std::vector<Route>>()) {
  std::weak_ptr<httplib::Server> weak = svr_;
  svr_->new_task_queue = [weak] { return new ThreadPerConnection(weak); };
  auto extra_get = extra_get_;
  auto extra_post = extra_post_;
  // Everything but a POST with a body is answered before the HTTP layer reads a body or
  // matches its own patterns: GET, a POST without Content-Length (an empty body), and every
  // other method (501).
  svr_->set_pre_routing_handler([extra_get, extra_post](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method == "GET") {
      dispatch(req, res, false, extra_get.get());
      return R::Handled;
    }
    if (req.method == "POST") {
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return R::Unhandled;
      dispatch(req, res, true, extra_post.get());
      return R::Handled;
    }
    send_unsupported(req, res);
    return R::Handled;
  });
  svr_->Post("[\\s\\S]*", [extra_post](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res, true, extra_post.get());
  });
  // Address reuse only: with port sharing (the HTTP layer's default) a second copy would
  // bind the same port and split the connections with the first instead of noticing it.
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr_->set_tcp_nodelay(true);
  svr_->set_keep_alive_max_count(1000);
  svr_->set_read_timeout(60, 0);
  svr_->set_payload_max_length(256 * 1024 * 1024);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::add_routes(std::vector<Route> get, std::vector<Route> post) {
  // Only before serving starts: the tables are read without a lock.
  for (auto& r : get) extra_get_->push_back(std::move(r));
  for (auto& r : post) extra_post_->push_back(std::move(r));
}

bool HttpServer::bind(int port) {
  if (port == 0) {
    port_ = svr_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = svr_->bind_to_port("127.0.0.1", port) ? port : 0;
  }
  if (port_ <= 0) return false;
  static_cast<LoopbackServer&>(*svr_).widen_backlog();
  return true;
}

void HttpServer::serve() { svr_->listen_after_bind(); }

namespace {
// The listen loop sets its running flag a moment after its thread starts.
void wait_running(httplib::Server& svr) {
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

void HttpServer::start() {
  thread_ = std::thread([svr = svr_] { svr->listen_after_bind(); });
  wait_running(*svr_);
}

void HttpServer::stop() {
  if (!svr_) return;
  // A stop that comes before the listen loop runs would be lost.
  if (thread_.joinable()) wait_running(*svr_);
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillory
