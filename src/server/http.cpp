#include "server/http.h"

#include <thread>

#include "server/access.h"
#include "server/settings.h"
#include "util/strings.h"

namespace quillory {

std::string Ctx::query(const std::string& key, const std::string& def) const {
  auto it = req.params.find(key);
  if (it == req.params.end()) return def;
  return it->second;
}

std::string Ctx::header(const std::string& name) const { return req.get_header_value(name); }

long long Ctx::path_id() const { return _path_id(path); }

void Ctx::send(int code, const std::string& body, const std::string& ctype) {
  res.status = code;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, ctype + "; charset=utf-8");
}

void Ctx::send_json(const json& value, int code) { send(code, dump_json(value)); }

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

namespace {

// Starts one thread for every connection, so a long stream never holds back other requests.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

std::string path_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

bool run_table(const std::vector<Route>& table, Ctx& ctx) {
  for (const auto& r : table) {
    if (!route_matches(r, ctx.path)) continue;
    if (r.local_only && !ctx.local) {
      ctx.send_error(403, "local only");
      return true;
    }
    r.handler(ctx);
    return true;
  }
  return false;
}

}  // namespace

void dispatch(const httplib::Request& req, httplib::Response& res, bool is_post) {
  Ctx ctx{req, res, path_of(req.target)};
  if (is_post) {
    json b = parse_json_or(req.body, json::object());
    ctx.body = b.is_object() ? b : json::object();
  }
  if (!access_check(ctx, is_post)) return;  // answered already
  try {
    const auto& table = is_post ? post_routes() : get_routes();
    if (starts_with(ctx.path, "/api/ma/")) {
      if (!multi_accounts_on()) {
        ctx.send_error(404, "disabled");
        return;
      }
      if (run_table(is_post ? ma_post_routes() : ma_get_routes(), ctx)) return;
      ctx.send_error(404, "not found");
      return;
    }
    if (!run_table(table, ctx)) ctx.send_error(404, "not found");
  } catch (const std::exception& e) {
    ctx.send_json({{"error", e.what()}}, 500);
  } catch (...) {
    ctx.send_json({{"error", "internal error"}}, 500);
  }
}

HttpServer::HttpServer() : svr_(std::make_unique<httplib::Server>()) {
  svr_->new_task_queue = [] { return new ThreadPerConnection(); };
  svr_->Get(".*", [](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, false); });
  svr_->Post(".*", [](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, true); });
  // Other methods get 501.
  auto unsupported = [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("Unsupported method", "text/plain; charset=utf-8");
  };
  svr_->Put(".*", unsupported);
  svr_->Delete(".*", unsupported);
  svr_->Patch(".*", unsupported);
  svr_->Options(".*", unsupported);
  svr_->set_keep_alive_max_count(1000);
  svr_->set_read_timeout(60, 0);
  svr_->set_payload_max_length(256 * 1024 * 1024);
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(int port) {
  if (port == 0) {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    return port_ > 0;
  }
  if (!svr_->bind_to_port("127.0.0.1", port)) return false;
  port_ = port;
  return true;
}

void HttpServer::serve() { svr_->listen_after_bind(); }

void HttpServer::stop() {
  if (svr_) svr_->stop();
}

}  // namespace quillory
