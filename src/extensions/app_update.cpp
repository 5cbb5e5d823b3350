#include "extensions/app_update.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "core/services.h"
#include "core/settings.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/strings.h"

namespace quillory {

namespace {

const char* const VERIFY_FAILED_INSTALL = "파일 검증 실패 — 설치를 중단했습니다.";
const char* const VERIFY_FAILED_DOWNLOAD = "파일 검증 실패 — 받은 파일을 지웠습니다.";
const char* const NO_AUTO_INSTALL =
    "이 컴퓨터에서는 자동 설치를 하지 않습니다. '다운로드만'으로 받아 패키지 관리자로 설치하세요.";

std::string upd_user_agent() { return std::string("Quillory/") + APP_VERSION; }

// The update information (null before the first check) and the download state, each
// replaced whole under one mutex; only a running download changes its progress in place.
std::mutex _app_update_lock;
json _app_update_info;
json _app_download_state = {{"status", "idle"}, {"progress", 0}};
std::atomic<bool> _simple_download_running{false};

std::mutex upd_platform_mu;
AppUpdatePlatform upd_platform_override;

AppUpdatePlatform upd_current_platform() {
  AppUpdatePlatform p;
  {
    std::lock_guard lk(upd_platform_mu);
    p = upd_platform_override;
  }
  if (p.entry.empty()) p.entry = app_update_entry();
  if (!p.install)
    p.install = [](const std::string& file) {
      return app_update_install(file, paths().DATA_DIR, paths().packaged);
    };
  if (!p.show) {
    std::string entry = p.entry;
    p.show = [entry](const std::string& path) {
      // The disk image opens on macOS; elsewhere the folder is shown and the user installs.
      if (entry == "mac") open_file(path);
      else if (entry == "linux") open_file(fs::path(path).parent_path().string());
      else reveal_file(path);
    };
  }
  if (!p.quit)
    p.quit = [](double seconds) {
      std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::_Exit(0);  // the installer or the swap script takes over; nothing is left to save
      }).detach();
    };
  return p;
}

void upd_set_state(json s) {
  std::lock_guard lk(_app_update_lock);
  _app_download_state = std::move(s);
}

void upd_set_progress(int p) {
  std::lock_guard lk(_app_update_lock);
  if (_app_download_state.value("progress", 0) != p) _app_download_state["progress"] = p;
}

void upd_fail(const std::string& why) { upd_set_state({{"status", "error"}, {"progress", 0}, {"error", why}}); }

json upd_info_copy() {
  std::lock_guard lk(_app_update_lock);
  return _app_update_info.is_object() ? _app_update_info : json::object();
}

std::string upd_last_check_path() { return paths().DATA_DIR + "/zem_last_update_check"; }

// Only a version of digits and dots goes into a file name, whatever the document says.
std::string upd_version_for_name(const std::string& v) {
  bool plain = std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return plain && !_ver_tuple(v).empty() ? v : "new";
}

}  // namespace

std::string _download_name(const std::string& entry, const std::string& url, const std::string& latest) {
  if (entry == "mac") return "Quillory.dmg";
  if (entry == "win") return "Quillory-Setup.exe";
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.rfind('/') + 1);
  bool plain = !name.empty() && name[0] != '.' && name.size() <= 120 &&
               std::all_of(name.begin(), name.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
               });
  return plain && is_bare_name(name) ? name : "Quillory-" + upd_version_for_name(latest);
}

std::string _update_file_name(const std::string& latest, const std::string& entry) {
  return "update_" + upd_version_for_name(latest) + (entry == "win" ? ".exe" : ".dmg");
}

namespace {

// The entry's address; the disk image of the document only stands in for the macOS entry.
std::string upd_address_of(const json& info) { return json_text(info, "url"); }

std::string upd_fetch_failure(const FetchResult& r) {
  if (!r.error.empty()) return "다운로드 실패: " + r.error;
  return "다운로드 실패: 서버가 HTTP " + std::to_string(r.status) + "(으)로 답했습니다";
}

// Downloads `url` into `tmp` with progress up to `cap` (of `scale` for the whole file).
// "" on success, else the failure's text (the file is then gone).
std::string upd_download(const std::string& url, const std::string& tmp, int cap, int scale) {
  FetchRequest req;
  req.url = url;
  req.headers = {{"User-Agent", upd_user_agent()}};
  req.timeout_s = 60;
  FetchResult r = http_download(req, tmp, [&](uint64_t got, uint64_t total) {
    if (total > 0)
      upd_set_progress(std::min<int>(cap, static_cast<int>(static_cast<double>(got) / static_cast<double>(total) * scale)));
    return true;
  });
  return r.ok() ? "" : upd_fetch_failure(r);
}

// The digest check of a downloaded file (a document without a digest never passes), then the
// move to `dest`: "" on success, else the failure's text (`tmp` is then gone).
std::string upd_keep_verified(const std::string& tmp, const std::string& dest, const std::string& expected,
                              const std::string& verify_failed) {
  std::error_code ec;
  if (expected.empty() || _sha256_file(tmp) != expected) {
    fs::remove(tmp, ec);
    return verify_failed;
  }
  fs::rename(tmp, dest, ec);
  if (!ec) return "";
  fs::remove(tmp, ec);
  return "받은 파일을 옮기지 못했습니다: " + dest;
}

// The checker thread.
struct UpdChecker {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread th;
  // True when asked to stop during the wait.
  bool wait(double seconds) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stop; });
  }
};
UpdChecker upd_checker;

}  // namespace

json _update_info_from(const json& doc_in, const json& previous, const std::string& entry) {
  const json doc = doc_in.is_object() ? doc_in : json::object();
  json info = previous.is_object() ? previous : json::object();
  std::string version = json_text(doc, "version");
  bool newer = !version.empty() && _ver_tuple(version) > _ver_tuple(APP_VERSION);
  info["latest"] = version;
  if (!newer) {
    info["available"] = false;
    info["notes"] = json::array();
    info["date"] = "";
    return info;
  }
  json e = doc.contains(entry) && doc[entry].is_object() ? doc[entry] : json::object();
  std::string url = json_text(e, "url");
  std::string dmg = json_text(doc, "dmg_url");
  if (url.empty() && entry == "mac") url = dmg;
  info["available"] = true;
  info["url"] = url;
  info["sha256"] = lower(json_text(e, "sha256"));
  info["dmg_url"] = dmg;
  info["notes"] = doc.contains("notes") && doc["notes"].is_array() ? doc["notes"] : json::array();
  info["date"] = json_text(doc, "date");
  return info;
}

std::optional<json> _read_version_document(std::string_view body, const json& previous, const std::string& entry) {
  json doc = parse_json_or(body, json());
  if (!doc.is_object()) return std::nullopt;
  return _update_info_from(doc, previous, entry);
}

bool _check_app_update() {
  try {
    FetchRequest req;
    req.url = service_url("app_update_base", "/version.json");
    req.headers = {{"User-Agent", upd_user_agent()}};
    req.timeout_s = 8;
    FetchResult r = http_fetch(req);
    if (!r.ok()) return false;
    auto read = _read_version_document(r.body, upd_info_copy(), upd_current_platform().entry);
    if (!read) return false;
    json next = std::move(*read);
    std::error_code ec;
    fs::create_directories(paths().DATA_DIR, ec);
    if (!write_file_atomic(upd_last_check_path(), std::to_string(now_seconds()), 0600)) return false;
    std::lock_guard lk(_app_update_lock);
    _app_update_info = std::move(next);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool _app_update_due() {
  auto text = read_file(upd_last_check_path(), 100);
  if (!text) return true;
  std::string t = trim(*text);
  char* end = nullptr;
  double last = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(last)) return true;
  return now_seconds() - last >= 86400;
}

void start_app_update_checker(double first_delay_s, double look_s) {
  if (upd_checker.th.joinable()) return;
  {
    std::lock_guard lk(upd_checker.m);
    upd_checker.stop = false;
  }
  upd_checker.th = std::thread([first_delay_s, look_s] {
    if (upd_checker.wait(first_delay_s)) return;
    _check_app_update();
    while (!upd_checker.wait(look_s))
      if (_app_update_due()) _check_app_update();
  });
}

void stop_app_update_checker() {
  {
    std::lock_guard lk(upd_checker.m);
    upd_checker.stop = true;
  }
  upd_checker.cv.notify_all();
  if (upd_checker.th.joinable()) upd_checker.th.join();
}

json app_update_info() {
  std::lock_guard lk(_app_update_lock);
  if (!_app_update_info.is_object()) return {{"available", false}};
  return _app_update_info;
}

json app_download_state() {
  std::lock_guard lk(_app_update_lock);
  return _app_download_state;
}

json app_update_status() {
  json s = app_update_info();
  s["current"] = APP_VERSION;
  s["auto_install"] = upd_current_platform().entry != "linux";
  return s;
}

std::string _sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return "";
  }
  std::string buf(1 << 20, '\0');
  bool good = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) != 1) good = false;
  }
  if (in.bad()) good = false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) good = false;
  EVP_MD_CTX_free(ctx);
  return good ? to_hex(std::string_view(reinterpret_cast<const char*>(md), len)) : "";
}

void _do_app_update_install() {
  try {
    AppUpdatePlatform plat = upd_current_platform();
    json info = upd_info_copy();
    std::string url = upd_address_of(info);
    if (url.empty()) return upd_fail("업데이트 URL 없음");
    if (plat.entry == "linux") return upd_fail(NO_AUTO_INSTALL);
    upd_set_state({{"status", "downloading"}, {"progress", 0}});
    const std::string& dir = paths().DATA_DIR;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string target = dir + "/" + _update_file_name(json_text(info, "latest"), plat.entry);
    std::string tmp = target + ".part";
    if (auto why = upd_download(url, tmp, 94, 95); !why.empty()) return upd_fail(why);
    upd_set_state({{"status", "verifying"}, {"progress", 95}});
    if (auto why = upd_keep_verified(tmp, target, json_text(info, "sha256"), VERIFY_FAILED_INSTALL); !why.empty())
      return upd_fail(why);
    upd_set_state({{"status", "installing"}, {"progress", 97}});
    AppUpdateStep step = plat.install(target);
    if (step.status == "restarting") upd_set_state({{"status", "restarting"}, {"progress", 100}});
    else if (step.status == "fallback") upd_set_state({{"status", "fallback"}, {"progress", 100}, {"path", step.path}});
    else return upd_fail(step.error.empty() ? "설치하지 못했습니다." : step.error);
    if (step.quit_after_s >= 0) plat.quit(step.quit_after_s);
  } catch (const std::exception& e) {
    upd_fail(e.what());
  }
}

void _do_app_update_download() {
  try {
    AppUpdatePlatform plat = upd_current_platform();
    json info = upd_info_copy();
    std::string url = upd_address_of(info);
    if (url.empty()) return upd_fail("dmg_url 없음");
    upd_set_state({{"status", "downloading"}, {"progress", 0}});
    fs::path dir = fs::path(paths().HOME) / "Downloads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string name = _download_name(plat.entry, url, json_text(info, "latest"));
    std::string dest = (dir / name).string();
    // Under a hidden temporary name until the digest matched: a half or a forged file never
    // lies in Downloads under the name of the installer.
    std::string tmp = (dir / ("." + name + ".part")).string();
    if (auto why = upd_download(url, tmp, 99, 100); !why.empty()) return upd_fail(why);
    upd_set_state({{"status", "verifying"}, {"progress", 99}});
    if (auto why = upd_keep_verified(tmp, dest, json_text(info, "sha256"), VERIFY_FAILED_DOWNLOAD); !why.empty())
      return upd_fail(why);
    upd_set_state({{"status", "done"}, {"progress", 100}, {"path", dest}});
    plat.show(dest);
  } catch (const std::exception& e) {
    upd_fail(e.what());
  }
}

json start_app_update_install() {
  if (!json_truthy(app_update_info().value("available", json(false)))) return {{"error", "no_update"}};
  // Set before the answer: a page that asks right after must not read an earlier run's end.
  upd_set_state({{"status", "downloading"}, {"progress", 0}});
  std::thread(_do_app_update_install).detach();
  return {{"ok", true}};
}

json start_app_update_download() {
  if (!json_truthy(app_update_info().value("available", json(false)))) return {{"error", "no_update"}};
  if (_simple_download_running.exchange(true)) return {{"status", "already_downloading"}};
  upd_set_state({{"status", "downloading"}, {"progress", 0}});
  std::thread([] {
    _do_app_update_download();
    _simple_download_running = false;
  }).detach();
  return {{"status", "started"}};
}

bool app_simple_download_running() { return _simple_download_running; }

json release_notes_payload() {
  json versions = json::array();
  if (auto text = read_file(paths().STATIC + "/release_notes.json")) {
    json v = parse_json_or(*text, json());
    if (v.is_array()) versions = std::move(v);
  }
  json info = upd_info_copy();
  return {{"current", APP_VERSION},
          {"versions", versions},
          {"update",
           {{"available", json_truthy(info.value("available", json(false)))},
            {"latest", json_text(info, "latest")},
            {"notes", info.contains("notes") && info["notes"].is_array() ? info["notes"] : json::array()},
            {"date", json_text(info, "date")}}}};
}

void set_app_update_platform(AppUpdatePlatform p) {
  std::lock_guard lk(upd_platform_mu);
  upd_platform_override = std::move(p);
}

void reset_app_update_state() {
  std::lock_guard lk(_app_update_lock);
  _app_update_info = json();
  _app_download_state = {{"status", "idle"}, {"progress", 0}};
}

}  // namespace quillory
