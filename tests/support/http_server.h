// A server of the program on a free loopback port, and a client that talks to it.
#pragma once
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/settings.h"
#include "server/http.h"
#include "util/json.h"

namespace quillory::test {

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json data() const { return parse_json_or(body, json("<not json>")); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  bool is_login_page() const { return body.find("<h1>Tamsorel</h1>") != std::string::npos; }
};

class Server {
 public:
  explicit Server(std::vector<Route> get = {}, std::vector<Route> post = {}) {
    srv_.add_routes(std::move(get), std::move(post));
    if (!srv_.bind(0)) throw std::runtime_error("bind failed");
    srv_.start();
  }
  ~Server() { srv_.stop(); }
  int port() const { return srv_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  Reply get(const std::string& path, const httplib::Headers& h = {}) { return wrap(client().Get(path.c_str(), h)); }
  Reply post(const std::string& path, const json& body, const httplib::Headers& h = {}) {
    return wrap(client().Post(path.c_str(), h, body.dump(), "application/json"));
  }
  Reply post_raw(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
    return wrap(client().Post(path.c_str(), h, body, "application/json"));
  }

  // Sends bytes as they are on a new connection and returns everything until it closes or
  // `timeout_ms` passes without data.
  std::string raw(const std::string& request, int timeout_ms = 3000) const {
    int fd = connect_fd();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  int connect_fd() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    return fd;
  }

 private:
  // One keep-alive client per calling thread: a client is not safe to share, and requests
  // sent from several threads at once must really arrive at once.
  httplib::Client& client() {
    std::lock_guard lk(mu_);
    auto& c = clients_[std::this_thread::get_id()];
    if (!c) {
      c = std::make_unique<httplib::Client>("127.0.0.1", port());
      c->set_read_timeout(10, 0);
      c->set_url_encode(false);  // paths go out exactly as the test writes them
    }
    return *c;
  }
  static Reply wrap(const httplib::Result& r) {
    if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
    return {r->status, r->body, r->headers};
  }
  HttpServer srv_;
  std::mutex mu_;
  std::map<std::thread::id, std::unique_ptr<httplib::Client>> clients_;
};

// A JSON answer: its status and its body read as JSON.
struct Answer {
  int status = 0;
  json body;
};

// The program's server on a free loopback port, for the JSON routes: answers parsed.
class Api {
 public:
  Answer get(const std::string& path) { return wrap(srv_.get(path)); }
  Answer post(const std::string& path) { return wrap(srv_.post_raw(path, "")); }
  Answer post(const std::string& path, const json& body) { return wrap(srv_.post(path, body)); }
  Answer post_raw(const std::string& path, const std::string& body) { return wrap(srv_.post_raw(path, body)); }
  Server& server() { return srv_; }

 private:
  static Answer wrap(const Reply& r) { return {r.status, r.data()}; }
  Server srv_;
};

// The public host name of test::remote() requests; serve_remote_host() lists it in the
// setting `remote_hosts`, without which proxied requests are refused.
inline constexpr const char* REMOTE_HOST = "remote.test";
inline void serve_remote_host() {
  settings_update([](json& r) { r["remote_hosts"] = {REMOTE_HOST}; });
}

// Proxy headers that make a request arrive as a reverse proxy's that keeps our address in
// Host and names the public host in X-Forwarded-Host; a client address of its own in `extra`
// stays the only one.
inline httplib::Headers remote(httplib::Headers extra = {}) {
  if (!extra.count("X-Forwarded-For") && !extra.count("Cf-Connecting-Ip")) extra.emplace("X-Forwarded-For", "203.0.113.7");
  if (!extra.count("X-Forwarded-Host") && !extra.count("Host")) extra.emplace("X-Forwarded-Host", REMOTE_HOST);
  return extra;
}

}  // namespace quillory::test
