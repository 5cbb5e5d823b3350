// A stand-in for an outside service: a plain HTTP server on a free loopback port whose answers
// the test sets per method and path, and which records every request it got.
#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test {

class StandIn {
 public:
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    std::multimap<std::string, std::string> params;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StandIn() {
    auto any = [this](const httplib::Request& q, httplib::Response& r) { dispatch(q, r); };
    srv_.Get(".*", any);
    srv_.Post(".*", any);
    srv_.Put(".*", any);
    srv_.Delete(".*", any);
    // HEAD is answered through the GET handler by the library.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in bind failed");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~StandIn() {
    srv_.stop();
    if (th_.joinable()) th_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  // The base address to put into a settings key.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `method path` (path without the query) with the handler; replaces an earlier one.
  void on(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[method + " " + path] = std::move(h);
  }
  // A fixed answer.
  void reply(const std::string& method, const std::string& path, int status, const std::string& body,
             const std::string& type = "application/json") {
    on(method, path, [=](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(body, type);
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // How many requests reached `method path`.
  int count(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.method == method && s.path == path;
    return n;
  }

 private:
  void dispatch(const httplib::Request& q, httplib::Response& r) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({q.method, q.path, q.body, q.headers, {q.params.begin(), q.params.end()}});
      auto it = routes_.find((q.method == "HEAD" ? std::string("GET") : q.method) + " " + q.path);
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(q, r);
    } else {
      r.status = 404;
      r.set_content("{\"error\":\"no stand-in route\"}", "application/json");
    }
  }

  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

}  // namespace quillory::test
