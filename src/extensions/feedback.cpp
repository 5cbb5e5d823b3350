#include "extensions/feedback.h"

#include <mutex>
#include <set>
#include <string>

#include "core/services.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/strings.h"

namespace quillory {

namespace {

// One read-change-write of the missing-translations file at a time, so two reports both stay.
std::mutex i18n_mu;
// Page texts are short and few; any caller may report, so the file has a ceiling.
constexpr size_t I18N_TEXT_MAX = 2000;   // bytes of one text
constexpr size_t I18N_TEXTS_MAX = 5000;  // texts in the file

std::string i18n_path() { return paths().DATA_DIR + "/i18n_missing.json"; }

// The receiver's whole address as set (a trailing slash can matter to it), else the built-in one.
std::string feedback_endpoint() {
  json v = setting("feedback_url");
  std::string set = v.is_string() ? trim(v.get<std::string>()) : "";
  return set.empty() ? service_base("feedback_url") : set;
}

}  // namespace

json _feedback_payload(const json& req) {
  std::string category = trim(json_text(req, "category"));
  json attachments = req.contains("attachments") && req["attachments"].is_array() ? req["attachments"] : json::array();
  return {{"category", category.empty() ? "기타" : category},
          {"content", trim(json_text(req, "content"))},
          {"zem_version", APP_VERSION},
          {"claude_version", json_text(req, "claude_version")},
          {"country", json_text(req, "country")},
          {"email", json_text(req, "email")},
          {"attachments", attachments},
          {"ts", now_seconds()}};
}

json submit_feedback(const json& req) {
  std::string endpoint = feedback_endpoint();
  if (endpoint.empty()) return {{"ok", false}, {"error", "제보 채널이 아직 설정되지 않았습니다. 관리자에게 문의하세요."}};
  json payload = _feedback_payload(req.is_object() ? req : json::object());
  if (payload["content"].get<std::string>().empty() && payload["attachments"].empty())
    return {{"ok", false}, {"error", "내용을 입력하거나 파일을 첨부하세요."}};
  FetchRequest f;
  f.method = "POST";
  f.url = endpoint;
  f.headers = {{"User-Agent", std::string("Quillory/") + APP_VERSION}};
  f.content_type = "application/json";
  // Non-ASCII escaped: the receiver gets plain ASCII JSON whatever it assumes of the charset.
  f.body = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  f.timeout_s = 45;
  FetchResult r = http_fetch(f);
  if (r.ok()) return {{"ok", true}};
  std::string why = !r.error.empty() ? r.error : "제보 서버가 HTTP " + std::to_string(r.status) + "(으)로 답했습니다";
  return {{"ok", false}, {"error", "제보를 보내지 못했습니다: " + why}};
}

json add_i18n_missing(const json& strings) {
  std::lock_guard lk(i18n_mu);
  std::set<std::string> all;
  std::string path = i18n_path();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    json stored = text ? parse_json_or(*text, json()) : json();
    if (!stored.is_array()) return {{"ok", false}, {"error", "번역 누락 목록을 읽지 못했습니다: " + path}};
    for (auto& v : stored)
      if (v.is_string()) all.insert(v.get<std::string>());
  }
  if (strings.is_array())
    for (auto& v : strings)
      if (v.is_string() && !trim(v.get<std::string>()).empty() && v.get<std::string>().size() <= I18N_TEXT_MAX &&
          all.size() < I18N_TEXTS_MAX)
        all.insert(v.get<std::string>());
  json out = json::array();
  for (auto& s : all) out.push_back(s);
  fs::create_directories(paths().DATA_DIR, ec);
  if (!write_file_atomic(path, dump_json(out, 1), 0600))
    return {{"ok", false}, {"error", "번역 누락 목록을 저장하지 못했습니다: " + path}};
  return {{"ok", true}, {"total", out.size()}};
}

}  // namespace quillory
