#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillory {

// One call to a service outside the program: HTTPS with the server's certificate checked, or
// plain HTTP to a loopback address only (the stand-ins of tests). Redirects are followed (at
// most 5), each hop checked by the same rule; Authorization and Cookie headers go only to the
// origin the caller named.
struct FetchRequest {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  double timeout_s = 15;
};

struct FetchResult {
  int status = 0;     // 0: no HTTP answer at all
  std::string body;
  std::string error;  // why there was no (whole) answer; "" when the answer came complete
  std::map<std::string, std::string> headers;  // names in lower case
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

// "" when `url` may be called, else the reason in English (refused before any connection).
std::string outside_url_problem(const std::string& url);

// "" when a redirect from `from` to `to` may be followed: `to` passes outside_url_problem and
// an https address never leads to plain http, not even on loopback.
std::string outside_redirect_problem(const std::string& from, const std::string& to);

FetchResult http_fetch(const FetchRequest& req);

// The body goes into `dest` (replaced) instead of the result; `progress(received, total)`
// reports along the way (total 0 when the server sent no length) and stops the download by
// answering false. A failed or stopped download removes `dest`.
FetchResult http_download(const FetchRequest& req, const std::string& dest,
                          const std::function<bool(uint64_t, uint64_t)>& progress = {});

}  // namespace quillory
