#include "server/http.h"

#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "accounts/multi.h"
#include "server/access.h"
#include "server/compress.h"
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

std::string Ctx::path_piece(const std::string& prefix, const std::string& suffix) const {
  if (path.size() < prefix.size() + suffix.size()) return "";
  return httplib::detail::decode_url(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()), false);
}

void Ctx::send(int code, const std::string& body, const std::string& ctype) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  // The HTTP layer compresses only bare content types; ours name their charset.
  if (ctype == "application/json") {
    res.set_header("Vary", "Accept-Encoding");
    Coding c = body.size() >= COMPRESS_MIN ? accepted_coding(header("Accept-Encoding")) : Coding::Identity;
    if (c != Coding::Identity) {
      res.set_header("Content-Encoding", coding_name(c));
      res.set_content(compress_text(body, c), ctype + "; charset=utf-8");
      return;
    }
  }
  res.set_content(body, ctype + "; charset=utf-8");
}

void Ctx::send_shared(const SharedAnswer& answer, const std::string& ctype) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("ETag", answer.etag());
  res.set_header("Vary", "Accept-Encoding");
  if (etag_matches(header("If-None-Match"), answer.etag())) {
    res.status = 304;
    return;
  }
  res.status = 200;
  const auto& text = answer.text();
  if (text->size() < COMPRESS_MIN) {
    res.set_content(*text, ctype + "; charset=utf-8");
    return;
  }
  Coding c = accepted_coding(header("Accept-Encoding"));
  if (c != Coding::Identity) res.set_header("Content-Encoding", coding_name(c));
  std::shared_ptr<const std::string> body = answer.body(c);
  res.set_content_provider(body->size(), ctype + "; charset=utf-8",
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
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
  // What a connection's thread does with its socket, on any stream: requests one after the
  // other until the bytes end, the count of the keep-alive limit is reached, or an answer
  // ends the connection.
  void serve_stream(httplib::Stream& strm) {
    for (size_t left = keep_alive_max_count_; left > 0 && strm.is_readable(); --left) {
      bool closed = false;
      if (!process_request(strm, left == 1, closed, nullptr) || closed) break;
    }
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

// The answer already made, sent so that the connection ends after it. Streamed answers end
// their connection themselves.
void close_after(httplib::Response& res) {
  if (res.content_provider_) return;
  std::string ctype = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  std::string body = std::move(res.body);
  res.body.clear();
  send_and_close(res, res.status, std::move(body), ctype);
  if (ctype.empty()) res.headers.erase("Content-Type");  // a 304 has none
}

void send_unsupported(const httplib::Request& req, httplib::Response& res) {
  send_and_close(res, 501,
                 "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                 "<body>\n<h1>Error response</h1>\n<p>Error code: 501</p>\n<p>Message: Unsupported method ('" +
                     req.method + "').</p>\n</body>\n</html>\n",
                 "text/html;charset=utf-8");
}

// Headers of every answer, errors and empty ones included.
const httplib::Headers BASE_HEADERS = {{"X-Content-Type-Options", "nosniff"}};

// Drops whatever a failed route had put into its answer; a stream it had begun is released.
void reset_answer(httplib::Response& res) {
  if (res.content_provider_resource_releaser_) res.content_provider_resource_releaser_(false);
  res = httplib::Response();
  for (const auto& h : BASE_HEADERS) res.set_header(h.first, h.second);
}

bool has_body_headers(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Everything decided before a body is read: Host and Origin, access, the route and whether
// this caller may use it. nullptr when the answer is already made.
const Route* admit(Ctx& ctx, bool is_post, const std::vector<Route>* extra) {
  // Whole answers only: a Range header never turns an answer into a partial one.
  const_cast<httplib::Request&>(ctx.req).ranges.clear();
  if (!screen_request(ctx, is_post)) return nullptr;
  const auto& table = is_post ? post_routes() : get_routes();
  const Route* r = nullptr;
  if (!ctx.authed) {
    r = find_route(table, ctx.path);
    if (!r || !r->before_access) {
      refuse_unauthed(ctx, is_post);
      return nullptr;
    }
  }
  if (!r && extra) r = find_route(*extra, ctx.path);
  if (!r && starts_with(ctx.path, "/api/ma/")) {
    if (!_ma_enabled()) {
      ctx.send_error(404, "disabled");
      return nullptr;
    }
    r = find_route(is_post ? ma_post_routes() : ma_get_routes(), ctx.path);
    if (!r) {
      ctx.send_error(404, "not found");
      return nullptr;
    }
  }
  if (!r) r = find_route(table, ctx.path);
  if (!r) {
    ctx.send_error(404, "not found");
    return nullptr;
  }
  if (r->local_only && !ctx.local) {
    ctx.send_error(403, "local only");
    return nullptr;
  }
  return r;
}

// A failure the route did not catch ends this request only.
template <class F>
void guarded(Ctx& ctx, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    reset_answer(ctx.res);
    ctx.send_json({{"error", e.what()}}, 500);
  } catch (...) {
    reset_answer(ctx.res);
    ctx.send_json({{"error", "internal error"}}, 500);
  }
}

// A GET, or a POST that announces no body: answered before the HTTP layer reads anything more.
void serve_without_body(const httplib::Request& req, httplib::Response& res, bool is_post,
                        const std::vector<Route>* extra) {
  Ctx ctx{req, res, path_of(req.target)};
  guarded(ctx, [&] {
    const Route* r = admit(ctx, is_post, extra);
    if (r) r->handler(ctx);
  });
  // A body sent with a GET is never read.
  if (has_body_headers(req)) close_after(res);
}

enum class BodyRead { Ok, TooLarge, Broken };

// The Content-Length, read as the HTTP layer reads it: garbage counts as 0, a minus sign as
// a huge length; 0 without the header.
unsigned long long announced_length(const httplib::Request& req) {
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
}

// Reads the body into `out`, at most `limit` bytes: a longer one is refused as soon as its
// announced length or its bytes so far pass the limit. Parts of a form upload are counted
// and dropped; routes that take files read them themselves.
BodyRead read_body(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit, std::string& out) {
  unsigned long long announced = announced_length(req);
  if (announced > limit) return BodyRead::TooLarge;
  out.reserve(static_cast<size_t>(announced));
  size_t seen = 0;
  bool over = false;
  auto keep = [&](const char* data, size_t n) {
    seen += n;
    if (seen > limit) return !(over = true);
    out.append(data, n);
    return true;
  };
  bool ok;
  if (req.is_multipart_form_data()) {
    ok = reader([](const httplib::MultipartFormData&) { return true; },
                [&](const char*, size_t n) { return (seen += n) <= limit || !(over = true); });
  } else {
    ok = reader(keep);
  }
  if (over) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Broken;
}

// A POST with a body: screened first, so a refused request reads none of it, then the body
// up to the route's limit.
void serve_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                     const std::vector<Route>* extra) {
  Ctx ctx{req, res, path_of(req.target)};
  bool read_all = false;
  guarded(ctx, [&] {
    const Route* r = admit(ctx, true, extra);
    if (!r) return;
    std::string text;
    switch (read_body(req, reader, r->max_body, text)) {
      case BodyRead::TooLarge: ctx.send_error(413, "too large"); return;
      case BodyRead::Broken: ctx.send_error(400, "bad body"); return;
      case BodyRead::Ok: break;
    }
    read_all = true;
    ctx.body = parse_json_object(text);
    text = std::string();
    r->handler(ctx);
  });
  if (!read_all) close_after(res);
}

// A client that waits for "100 Continue" before it sends its body: only a request that would
// be admitted gets it; any other gets its refusal at once and the connection ends. (The
// request is screened again when it is routed.)
int continue_or_refuse(const httplib::Request& req, httplib::Response& res, const std::vector<Route>* extra) {
  if (req.method != "POST") return 100;
  Ctx ctx{req, res, path_of(req.target)};
  bool admitted = false;
  guarded(ctx, [&] {
    const Route* r = admit(ctx, true, extra);
    if (r && announced_length(req) > r->max_body)
      ctx.send_error(413, "too large");
    else
      admitted = r != nullptr;
  });
  if (admitted) return 100;
  close_after(res);
  return res.status;
}

// A request read from bytes in memory, answered into memory, as if from 127.0.0.1.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, int local_port) : in_(in), local_port_(local_port) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = local_port_;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string take() { return std::move(out_); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  int local_port_;
  std::string out_;
};

}  // namespace

HttpServer::HttpServer()
    : svr_(std::make_shared<LoopbackServer>()),
      extra_get_(std::make_shared<std::vector<Route>>()),
      extra_post_(std::make_shared<std::vector<Route>>()) {
  std::weak_ptr<httplib::Server> weak = svr_;
  svr_->new_task_queue = [weak] { return new ThreadPerConnection(weak); };
  svr_->set_default_headers(BASE_HEADERS);
  auto extra_get = extra_get_;
  auto extra_post = extra_post_;
  // Everything but a POST with a body is answered before the HTTP layer reads a body or
  // matches its own patterns: GET, a POST without Content-Length (an empty body), and every
  // other method (501).
  svr_->set_pre_routing_handler([extra_get, extra_post](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method == "GET") {
      serve_without_body(req, res, false, extra_get.get());
      return R::Handled;
    }
    if (req.method == "POST") {
      if (has_body_headers(req)) return R::Unhandled;
      serve_without_body(req, res, true, extra_post.get());
      return R::Handled;
    }
    send_unsupported(req, res);
    return R::Handled;
  });
  svr_->set_expect_100_continue_handler([extra_post](const httplib::Request& req, httplib::Response& res) {
    return continue_or_refuse(req, res, extra_post.get());
  });
  // A POST with a body comes here before the HTTP layer reads the body: serve_with_body
  // reads it only for a caller and route that take it.
  svr_->Post("[\\s\\S]*", [extra_post](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    serve_with_body(req, res, reader, extra_post.get());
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
  // The routes' own limits govern; the layer's limit would read a too-long body whole to
  // skip it.
  svr_->set_payload_max_length(std::numeric_limits<size_t>::max());
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::add_routes(std::vector<Route> get, std::vector<Route> post) {
  // Only before serving starts: the tables are read without a lock.
  for (auto& r : get) extra_get_->push_back(std::move(r));
  for (auto& r : post) extra_post_->push_back(std::move(r));
}

std::string HttpServer::answer_raw(std::string_view request, int local_port) {
  if (port_ <= 0) {
    std::lock_guard lk(bind_mu_);
    if (port_ <= 0 && !bind(0)) return "";
  }
  MemoryStream strm(request, local_port);
  static_cast<LoopbackServer&>(*svr_).serve_stream(strm);
  return strm.take();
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
