#include "extensions/custom.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "accounts/multi.h"
#include "core/settings.h"
#include "extensions/python_host.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/regex.h"
#include "util/strings.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

constexpr size_t MAX_SESSION_LINKS = 50;
constexpr size_t PREVIEW_CHARS = 80;

std::mutex g_dir_mu;
std::string g_dir_override;

// _CUSTOM_BACKEND: the loaded server parts by feature id, under _custom_lock.
std::map<std::string, std::shared_ptr<PyPlugin>>& loaded_backends() {
  static auto* m = new std::map<std::string, std::shared_ptr<PyPlugin>>();
  return *m;
}

// Per feature id, how often its server part was dropped (under _custom_lock): a load that a
// toggle or delete overtook must not keep what it loaded.
std::map<std::string, unsigned long>& drop_counts() {
  static auto* m = new std::map<std::string, unsigned long>();
  return *m;
}

// _CF_PATH_RE. Transcripts are JSON, where a Windows path's backslash is written doubled.
const Regex& feature_path_re() {
  static const Regex re(R"(custom_features(?:/|\\{1,2})([A-Za-z0-9_-]+))");
  return re;
}

bool meta_flag(const ojson& meta, const char* key, bool def) {
  if (!meta.is_object()) return def;
  auto it = meta.find(key);
  if (it == meta.end()) return def;
  return json_truthy(parse_json_or(it->dump(), json()));
}

std::string meta_text(const ojson& meta, const char* key, const std::string& def) {
  if (!meta.is_object()) return def;
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool write_meta(const std::string& id, const ojson& meta) {
  auto dir = custom_feature_dir(id);
  if (!dir) return false;
  return write_file_atomic(fs::path(*dir) / "meta.json", dump_ordered_json(meta, 2), 0644);
}

// Takes the loaded server part out of the map; it is released by the caller, outside the lock.
std::shared_ptr<PyPlugin> take_custom_backend(const std::string& id) {
  std::lock_guard lk(_custom_lock());
  ++drop_counts()[id];
  auto& m = loaded_backends();
  auto it = m.find(id);
  if (it == m.end()) return nullptr;
  auto p = std::move(it->second);
  m.erase(it);
  return p;
}

}  // namespace

std::string custom_dir() {
  std::lock_guard lk(g_dir_mu);
  return g_dir_override.empty() ? paths().CUSTOM_DIR : g_dir_override;
}

void set_custom_dir_for_tests(const std::string& dir) {
  {
    std::lock_guard lk(g_dir_mu);
    g_dir_override = dir;
  }
  std::map<std::string, std::shared_ptr<PyPlugin>> old;
  {
    std::lock_guard lk(_custom_lock());
    old.swap(loaded_backends());
  }
}

std::mutex& _custom_lock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::optional<std::string> custom_feature_dir(const std::string& id) {
  if (!is_bare_name(id)) return std::nullopt;
  std::string root = custom_dir();
  if (root.empty()) return std::nullopt;
  fs::path p = fs::path(root) / id;
  if (!is_dir(p)) return std::nullopt;
  return p.string();
}

std::optional<ojson> _custom_meta(const std::string& id) {
  auto dir = custom_feature_dir(id);
  if (!dir) return std::nullopt;
  auto text = read_file(fs::path(*dir) / "meta.json", 4 * 1024 * 1024);
  if (!text || !json_nesting_within(*text)) return std::nullopt;
  ojson v = ojson::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

json list_custom() {
  json out = json::array();
  std::string root = custom_dir();
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) ids.push_back(it->path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    ojson meta = _custom_meta(id).value_or(ojson::object());
    fs::path dir = fs::path(root) / id;
    json sessions = json::array();
    auto s = meta.find("sessions");
    if (s != meta.end() && s->is_array()) sessions = parse_json_or(dump_ordered_json(*s), json::array());
    out.push_back({{"id", id},
                   {"name", meta_text(meta, "name", id)},
                   {"desc", meta_text(meta, "desc", "")},
                   {"enabled", meta_flag(meta, "enabled", true)},
                   {"frontend", is_file(dir / "feature.js")},
                   {"backend", is_file(dir / "backend.py")},
                   {"sessions", sessions}});
  }
  return out;
}

json link_session_to_custom(const std::string& session_id) {
  json none = {{"linked", json::array()}};
  if (session_id.empty()) return none;
  auto files = _find_session_jsonl(session_id);
  if (files.empty()) return none;
  const std::string& path = files.front();
  auto text = read_file(path);
  if (!text) return none;
  std::set<std::string> ids;
  feature_path_re().for_each(*text, [&](const RegexMatch& m) {
    std::string id(m.str(1));
    if (custom_feature_dir(id)) ids.insert(id);
    return true;
  });
  if (ids.empty()) return none;

  std::string preview;
  try {
    preview = _peek_cached(path).preview;
  } catch (...) {
  }
  if (preview.empty()) preview = session_id;
  ojson link = {{"id", session_id},
                {"preview", utf8_cut(preview, PREVIEW_CHARS)},
                {"ts", file_mtime(path).value_or(now_seconds())},
                {"project", fs::path(path).parent_path().filename().string()}};

  json linked = json::array();
  std::lock_guard lk(_custom_lock());
  for (const auto& id : ids) {
    ojson meta = _custom_meta(id).value_or(ojson::object());
    ojson sessions = ojson::array();
    sessions.push_back(link);
    auto old = meta.find("sessions");
    if (old != meta.end() && old->is_array())
      for (auto& e : *old) {
        if (sessions.size() >= MAX_SESSION_LINKS) break;
        if (e.is_object() && e.contains("id") && e["id"] == session_id) continue;
        sessions.push_back(e);
      }
    meta["sessions"] = std::move(sessions);
    if (write_meta(id, meta)) linked.push_back(id);
  }
  return {{"linked", linked}};
}

json custom_toggle(const std::string& id) {
  bool on = false;
  {
    // Under the lock of a link's rewrite, so neither writes back what the other replaced.
    std::lock_guard lk(_custom_lock());
    auto meta = _custom_meta(id);
    if (!meta) return {{"error", "not found"}};
    on = !meta_flag(*meta, "enabled", true);
    (*meta)["enabled"] = on;
    // Not written: the feature keeps its state, and the page must not say it changed.
    if (!write_meta(id, *meta)) return {{"error", "meta.json을 저장하지 못해 켜고 끌 수 없습니다."}};
  }
  take_custom_backend(id);
  if (id == "multiaccount" && on) {
    try {
      _ma_autopin_main();
    } catch (...) {
    }
  }
  return {{"ok", true}, {"id", id}, {"enabled", on}};
}

json custom_delete(const std::string& id) {
  auto dir = custom_feature_dir(id);
  if (!dir) return {{"error", "not found"}};
  auto real = real_path(*dir);
  auto root = real_path(custom_dir());
  if (!real || !root || !path_strictly_inside(*real, *root)) return {{"error", "not found"}};
  std::error_code ec;
  fs::remove_all(*real, ec);
  std::error_code gone;
  bool left = fs::exists(fs::symlink_status(*real, gone));
  // A link inside the folder that led to the feature goes too.
  if (!left && fs::path(*dir) != *real) fs::remove(*dir, ec);
  take_custom_backend(id);  // what is left of it is no longer a whole feature to serve
  // A folder that stays is no deletion to report as done (the page lists it again).
  if (left) return {{"error", "기능 폴더를 다 지우지 못했습니다" + (ec ? " (" + ec.message() + ")" : std::string()) + ": " + fs::path(*real).string()}};
  return {{"ok", true}, {"id", id}};
}

namespace {

// The id inside the wrapper's quoted text: a quote or line break in a folder name must not
// end the text early, or the whole bundle (every feature) fails to parse.
std::string js_quoted_piece(const std::string& id) {
  std::string out;
  for (char c : id) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string custom_bundle_js() {
  std::string out = "// Quillory — 커스텀 기능 번들 (자동 생성)";
  std::string root = custom_dir();
  for (const auto& row : list_custom()) {
    if (!row["enabled"].get<bool>() || !row["frontend"].get<bool>()) continue;
    std::string id = row["id"].get<std::string>();
    auto script = read_file(fs::path(root) / id / "feature.js");
    if (!script) continue;
    out += "\n\n;(function(){ try {\n";
    out += *script;
    out += "\n} catch(e){ console.error('[커스텀 기능 오류] " + js_quoted_piece(id) + "', e); } })();";
  }
  return out;
}

std::string CUSTOM_RULES() {
  const std::string base = paths().BASE;
  const std::string dir = custom_dir();
  std::string t;
  t += "[Quillory 커스텀 모드] 너는 지금 이 콘솔(Quillory) 자체를 커스터마이즈하는 모드다.\n";
  t += "콘솔 코드 위치: " + base + " (프론트=static/index.html, 서버=app). 커스텀 기능 폴더: " + dir + "\n";
  t += "\n";
  t += "사용자가 '○○ 기능 추가/변경해줘' 하면, 가능한 한 **독립적인 '커스텀 기능' 모듈**로 만들어라(켜기/끄기/삭제가 "
       "깔끔하도록). 콘솔 본체(index.html·app)는 꼭 필요할 때만 직접 고쳐라.\n";
  t += "\n";
  t += "■ 커스텀 기능 모듈 = 폴더 " + dir + "/<영문-id>/ 안에:\n";
  t += "  1) meta.json (필수): {\"name\":\"한글 이름\",\"desc\":\"한 줄 설명\",\"enabled\":true}\n";
  t += "  2) feature.js (화면 기능, 선택): 콘솔 페이지에서 실행되는 JS. 이미 로드된 앱의 전역/함수(go, openModal, esc, "
       "CFG 등)와 DOM을 그대로 쓸 수 있다. 버튼·패널·동작을 DOM으로 직접 추가하라(페이지 로드 후 자동 주입됨).\n";
  t += "  3) backend.py (서버 기능, 선택): handle(method, subpath, payload, query) 정의, 반환은 (상태코드, dict). "
       "프론트에서 fetch('/api/x/<id>/<subpath>') 로 호출.\n";
  t += "\n";
  t += "■ 규칙:\n";
  t += "- 다 만들면 meta.json·feature.js(·backend.py)를 실제로 생성/수정하라 → 콘솔 설정의 커스텀 기능 목록에 자동으로 뜬다.\n";
  t += "- 화면 기능은 새로고침으로 반영. 서버 기능 신규/수정은 콘솔 재시작이 필요할 수 있다.\n";
  t += "- id는 영문 소문자·숫자·하이픈만. 기존 기능 수정은 그 폴더를 고쳐라.\n";
  t += "- 끝나면 무엇을 만들었는지(폴더명·요약)와 '새로고침'/'재시작' 필요 여부를 한국어로 알려줘라.\n";
  t += "──────────\n";
  return t;
}

std::shared_ptr<PyPlugin> _load_custom_backend(const std::string& id) {
  unsigned long drops = 0;
  {
    std::lock_guard lk(_custom_lock());
    auto it = loaded_backends().find(id);
    if (it != loaded_backends().end()) return it->second;
    auto d = drop_counts().find(id);
    drops = d == drop_counts().end() ? 0 : d->second;
  }
  auto meta = _custom_meta(id);
  if (!meta || !meta_flag(*meta, "enabled", true)) return nullptr;
  auto dir = custom_feature_dir(id);
  if (!dir) return nullptr;
  fs::path file = fs::path(*dir) / "backend.py";
  if (!is_file(file)) return nullptr;
  auto plugin = py_load_plugin("custom_" + id, file.string());
  if (!plugin) return nullptr;
  std::lock_guard lk(_custom_lock());
  // Switched or deleted while it loaded: it answers as absent and is not kept (the caller's
  // copy is let go outside the lock).
  auto d = drop_counts().find(id);
  if ((d == drop_counts().end() ? 0 : d->second) != drops) return nullptr;
  // One loaded meanwhile by another request stays.
  return loaded_backends().try_emplace(id, std::move(plugin)).first->second;
}

std::optional<std::pair<int, json>> custom_backend_dispatch(const std::string& id, const std::string& method,
                                                            const std::string& subpath, const json& payload,
                                                            const json& query) {
  auto plugin = _load_custom_backend(id);
  if (!plugin) return std::nullopt;
  try {
    return py_call_handler(*plugin, "handle", method, subpath, payload, query);
  } catch (const PluginError& e) {
    return std::make_pair(500, json{{"error", std::string("custom backend error: ") + e.what()}});
  }
}

}  // namespace quillory
