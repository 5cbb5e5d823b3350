// Raw bytes as what one client sends on one connection to 127.0.0.1: header parsing, Host,
// Origin and access screening, body reading and dispatch, as a real connection has them.
// Every answer must be a well-formed HTTP answer.
#include <filesystem>

#include "core/settings.h"
#include "fuzz_env.h"
#include "server/http.h"
#include "util/strings.h"

using namespace quillory;
namespace fs = std::filesystem;

namespace {

HttpServer* g_srv = nullptr;

void fixture() {
  auto& e = fuzz::env();
  e.add_card({{"title", "첫 카드"}, {"status", "done"}, {"result", "끝 @@ASK@@ 계속?"}});
  e.add_card({{"title", "review"}, {"status", "review"}, {"question", "질문"}, {"session_id", "s-1"}});
  test::put(e.work() / "page.html", "<p>hi</p>");
  test::put(fs::path(paths().UPLOADS_DIR) / "up.png", "PNG");
  g_srv = new HttpServer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = g_srv->answer_raw(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.empty() && !starts_with(out, "HTTP/1.1 ")) fuzz::violation("answer is not HTTP", out);
  size_t head_end = out.find("\r\n\r\n");
  if (!out.empty() && head_end == std::string::npos) fuzz::violation("answer has no end of header", out);
  if (!out.empty() && !contains(lower(out.substr(0, head_end)), "x-content-type-options: nosniff"))
    fuzz::violation("answer without nosniff", out.substr(0, head_end));
  return 0;
}
