#include "util/http_fetch.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "util/strings.h"

namespace quillory {
namespace {

struct Url {
  std::string scheme, host, path;
  int port = 0;
};

std::optional<Url> parse_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.path.empty() && u.path[0] != '/') u.path = "/" + u.path;
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials in addresses
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto n = parse_int(port);
    if (!n || *n <= 0 || *n > 65535) return std::nullopt;
    u.port = static_cast<int>(*n);
  }
  return u;
}

bool loopback_host(const std::string& h) {
  std::string l = lower(h);
  if (l == "localhost" || l == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, l.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::unique_ptr<httplib::ClientImpl> make_client(const Url& u, double timeout_s) {
  std::unique_ptr<httplib::ClientImpl> c;
  if (u.scheme == "https") {
    auto s = std::make_unique<httplib::SSLClient>(u.host, u.port);
    s->enable_server_certificate_verification(true);
    // Debian's bundle; without it the library falls back to OpenSSL's default paths.
    if (std::FILE* f = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r")) {
      std::fclose(f);
      s->set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
    }
    c = std::move(s);
  } else {
    c = std::make_unique<httplib::ClientImpl>(u.host, u.port);
  }
  auto secs = static_cast<time_t>(timeout_s);
  auto usecs = static_cast<time_t>((timeout_s - static_cast<double>(secs)) * 1e6);
  c->set_connection_timeout(secs, usecs);
  c->set_read_timeout(secs, usecs);
  c->set_write_timeout(secs, usecs);
  c->set_follow_location(false);
  c->set_keep_alive(false);
  return c;
}

std::string join_location(const Url& from, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  std::string origin = from.scheme + "://" +
                       (from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host) + ":" +
                       std::to_string(from.port);
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  std::string base = from.path.substr(0, from.path.find('?'));
  return origin + base.substr(0, base.rfind('/') + 1) + loc;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

bool credential_header(const std::string& name) {
  std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

// What the user reads when no answer came; the client's own word only where we have no sentence.
std::string error_text(httplib::Error err) {
  using E = httplib::Error;
  std::string why;
  switch (err) {
    case E::Connection: why = "서버에 연결할 수 없습니다"; break;
    case E::ConnectionTimeout: why = "연결 시간이 초과되었습니다"; break;
    case E::Read: why = "응답을 받는 중 연결이 끊겼거나 시간이 초과되었습니다"; break;
    case E::Write: why = "요청을 보내는 중 연결이 끊겼습니다"; break;
    case E::Canceled: why = "중단했습니다"; break;
    case E::SSLConnection: why = "보안 연결(TLS)을 맺지 못했습니다"; break;
    case E::SSLServerVerification: why = "서버의 인증서를 확인하지 못했습니다"; break;
    case E::SSLLoadingCerts: why = "인증서 목록을 읽지 못했습니다"; break;
    default: why = "요청이 실패했습니다 (" + httplib::to_string(err) + ")"; break;
  }
  return why;
}

// Sends one request to each hop until an answer that is not a redirect; `sink` takes the body.
FetchResult fetch_with(const FetchRequest& req, const httplib::ContentReceiver* sink,
                       const std::function<void(const FetchResult&)>& on_head) {
  FetchResult r;
  std::string url = req.url, from;
  std::string method = req.method;
  auto headers = req.headers;
  for (int hop = 0; hop <= 5; ++hop) {
    std::string why = hop == 0 ? outside_url_problem(url) : outside_redirect_problem(from, url);
    if (!why.empty()) {
      r.error = why;
      return r;
    }
    Url u = *parse_url(url);
    auto c = make_client(u, req.timeout_s);
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    httplib::Request hr;
    hr.method = method;
    hr.path = u.path;
    hr.headers = h;
    if (method == "POST" || method == "PUT") {
      hr.body = req.body;
      if (!req.content_type.empty()) hr.set_header("Content-Type", req.content_type);
    }
    bool redirect = false;
    hr.response_handler = [&](const httplib::Response& res) {
      redirect = res.status >= 300 && res.status < 400 && res.has_header("Location");
      if (!redirect) {
        r.status = res.status;
        for (const auto& [k, v] : res.headers) r.headers[lower(k)] = v;
        if (on_head) on_head(r);
      }
      return true;
    };
    std::string body;
    hr.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (redirect) return true;
      if (sink) return (*sink)(data, n);
      body.append(data, n);
      return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    if (!c->send(hr, res, err)) {
      // A download keeps the status of a head that came: its error then says the body broke off.
      if (!sink) r = FetchResult{};
      r.error = error_text(err);
      return r;
    }
    if (res.status >= 300 && res.status < 400 && res.has_header("Location")) {
      from = url;
      url = join_location(u, res.get_header_value("Location"));
      // The caller's credentials are for the address it named: another origin never gets them.
      auto next = parse_url(url);
      if (!next || !same_origin(u, *next))
        std::erase_if(headers, [](const auto& kv) { return credential_header(kv.first); });
      if (res.status == 303 || ((res.status == 301 || res.status == 302) && method == "POST")) method = "GET";
      continue;
    }
    r.status = res.status;
    for (const auto& [k, v] : res.headers) r.headers[lower(k)] = v;
    r.body = std::move(body);
    return r;
  }
  r = FetchResult{};
  r.error = "주소 이동(리다이렉트)이 너무 많습니다";
  return r;
}

}  // namespace

std::string outside_url_problem(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return "올바른 http(s) 주소가 아닙니다: " + url;
  if (u->scheme == "http" && !loopback_host(u->host)) return "이 컴퓨터 밖의 주소는 암호화된 https로만 엽니다 (plain http 거부): " + url;
  return "";
}

std::string outside_redirect_problem(const std::string& from, const std::string& to) {
  if (std::string why = outside_url_problem(to); !why.empty()) return why;
  auto f = parse_url(from);
  // Loopback included: an outside answer must not steer us to plain http on this computer.
  if (f && f->scheme == "https" && parse_url(to)->scheme == "http")
    return "암호화된 https에서 plain http 주소로 옮기는 리다이렉트는 따르지 않습니다 (plain http 거부): " + to;
  return "";
}

FetchResult http_fetch(const FetchRequest& req) { return fetch_with(req, nullptr, {}); }

FetchResult http_download(const FetchRequest& req, const std::string& dest,
                          const std::function<bool(uint64_t, uint64_t)>& progress) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) {
    FetchResult r;
    r.error = "파일에 쓸 수 없습니다: " + dest;
    return r;
  }
  uint64_t total = 0, got = 0;
  bool good = false;
  httplib::ContentReceiver sink = [&](const char* data, size_t n) {
    if (!good) return true;  // an error page is not written into the file
    out.write(data, static_cast<std::streamsize>(n));
    got += n;
    if (!out) return false;
    return !progress || progress(got, total);
  };
  FetchResult r = fetch_with(req, &sink, [&](const FetchResult& head) {
    good = head.status >= 200 && head.status < 300;
    if (auto it = head.headers.find("content-length"); it != head.headers.end())
      total = static_cast<uint64_t>(parse_int(it->second).value_or(0));
  });
  out.close();
  if (r.ok() && !out) r.error = "파일에 쓸 수 없습니다: " + dest;
  if (!r.ok()) std::remove(dest.c_str());
  return r;
}

}  // namespace quillory
