#include "accounts/cli_setup.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/limits.h"
#include "accounts/multi.h"
#include "core/services.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/process.h"
#include "util/progress.h"
#include "util/strings.h"

namespace quillory {

bool _claude_installed() {
  for (auto& dir : split(env_or("PATH"), ':')) {
    if (dir.empty()) continue;
    fs::path c = fs::path(dir) / "claude";
    if (is_file(c) && ::access(c.c_str(), X_OK) == 0) return true;
  }
  std::string bin = CLAUDE_BIN();
  return bin != "claude" && is_file(bin);
}

json _read_auth_status(int code, const std::string& out) {
  json r = {{"authed", false}, {"email", ""}, {"plan", ""}, {"org", ""}, {"method", ""}};
  if (code != 0) return r;
  json doc = parse_json_or(out, nullptr);
  if (!doc.is_object()) {
    // An older tool printed text: it exited 0, so it is logged in.
    r["authed"] = true;
    return r;
  }
  auto li = doc.find("loggedIn");
  r["authed"] = li == doc.end() || json_truthy(*li);
  r["email"] = json_text(doc, "email");
  r["plan"] = json_text(doc, "subscriptionType");
  r["org"] = json_text(doc, "orgName");
  r["method"] = json_text(doc, "apiKeySource") == "ANTHROPIC_API_KEY" ? "api_key" : "subscription";
  return r;
}

json preflight() {
  bool installed = _claude_installed();
  json r = _read_auth_status(1, "");
  if (installed) {
    try {
      ProcessOptions o;
      o.argv = {CLAUDE_BIN(), "auth", "status"};
      RunResult rr = run_capture(o, 20);
      if (!rr.timed_out) r = _read_auth_status(rr.code, rr.out);
    } catch (const std::exception&) {
    }
    if (!r["authed"].get<bool>() && is_file(_credentials_path())) {
      r["authed"] = true;
      r["method"] = "subscription";
    }
  }
  r["installed"] = installed;
  r["claude_bin"] = CLAUDE_BIN();
  return r;
}

// ---------------------------------------------------------------- login

namespace {

struct LoginSlot {
  std::mutex mu;  // guards the fields as a whole; never held while reading output
  std::shared_ptr<Process> proc;
  unsigned long gen = 0;
  std::string url;
  bool needs_code = false;
  bool running = false;  // the login's output is still open
};

LoginSlot& slot() {
  static LoginSlot s;
  return s;
}

// Records what one piece of the login's output tells; only while `gen` is still the slot's.
void note_output(unsigned long gen, const std::string& text) {
  std::string url = _login_url_in(text);
  bool asks = _asks_for_code(text);
  if (url.empty() && !asks) return;
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (s.gen != gen) return;
  if (s.url.empty() && !url.empty()) s.url = url;
  if (asks) s.needs_code = true;
}

void watch_login(std::shared_ptr<Process> p, unsigned long gen, std::string config_dir) {
  std::string line;
  try {
    while (true) {
      auto w = p->read_line_for(line, 0.5);
      if (w == Process::Wait::ended) break;
      if (w == Process::Wait::line) {
        note_output(gen, utf8_sanitize(line));
      } else if (!p->partial_line().empty()) {
        // The code prompt waits on its own line without a line end.
        note_output(gen, utf8_sanitize(p->partial_line()));
      }
    }
    p->wait();
  } catch (const std::exception&) {
  }
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    if (s.gen == gen) s.running = false;
  }
  _ma_forget_auth_status(config_dir);
  _ma_clear_limits_cache();
}

}  // namespace

std::string _login_url_in(const std::string& line) {
  auto at = line.find("https://");
  if (at == std::string::npos) return "";
  size_t end = at;
  // A blank or any control character (the escape of a colour or link sequence) ends it.
  while (end < line.size() && static_cast<unsigned char>(line[end]) > 0x20 && line[end] != 0x7f) ++end;
  if (end == at + 8) return "";
  return line.substr(at, end - at);
}

bool _asks_for_code(const std::string& line) {
  std::string l = lower(line);
  for (const char* w : {"paste", "code:", "enter your", "authorization code"})
    if (contains(l, w)) return true;
  return false;
}

json claude_login(const std::string& config_dir) {
  // Two starts at once would each end only the login before both, and one of theirs would
  // be left running outside the slot.
  static std::mutex starting;
  std::lock_guard start_lk(starting);
  auto& s = slot();
  std::shared_ptr<Process> old;
  {
    std::lock_guard lk(s.mu);
    old = s.proc;
  }
  if (old) old->kill_group(9);  // one login at a time
  ProcessOptions o;
  o.argv = {CLAUDE_BIN(), "auth", "login", "--claudeai"};
  o.pipe_stdin = true;
  o.merge_stderr = true;
  if (!config_dir.empty()) o.env_add["CLAUDE_CONFIG_DIR"] = config_dir;
  std::shared_ptr<Process> p;
  try {
    p = Process::spawn(o);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
  unsigned long gen;
  {
    std::lock_guard lk(s.mu);
    s.proc = p;
    gen = ++s.gen;
    s.url.clear();
    s.needs_code = false;
    s.running = true;
  }
  std::thread(watch_login, p, gen, config_dir).detach();
  return {{"ok", true}};
}

json login_state() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return {{"url", s.url}, {"needs_code", s.needs_code}, {"running", s.running}};
}

int login_pid() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  return s.proc ? s.proc->pid() : 0;
}

void end_login() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (s.proc) s.proc->kill_group(9);
}

json claude_login_code(const std::string& code) {
  std::string c = trim(code);
  std::shared_ptr<Process> p;
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    p = s.proc;
  }
  if (!p || c.empty() || !p->alive()) return {{"ok", false}, {"error", "no active login"}};
  if (!p->write_stdin(c + "\n")) return {{"ok", false}, {"error", "the login process no longer reads its input"}};
  return {{"ok", true}};
}

json claude_logout() {
  try {
    ProcessOptions o;
    o.argv = {CLAUDE_BIN(), "auth", "logout"};
    o.discard_output = true;
    run_capture(o, 15);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::remove(_credentials_path(), ec);
  fs::remove(fs::path(_credentials_path()).parent_path() / "credentials.json", ec);
  return {{"ok", true}};
}

json set_account_confirmed() {
  settings_update([](json& r) { r["acct_confirmed"] = true; });
  return {{"ok", true}};
}

// ---------------------------------------------------------------- installation

namespace {

json done_line(bool ok, const std::string& error = "") {
  json d = {{"type", "done"}, {"ok", ok}};
  if (!error.empty()) d["error"] = error;
  return d;
}

// A file of our own for the installer script, removed when the installation ends.
struct TempScript {
  std::string path;
  TempScript() {
    std::string tmpl = (fs::temp_directory_path() / "quillory-install-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) {
      ::close(fd);
      path = tmpl;
    }
  }
  ~TempScript() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

void claude_install_stream(const std::function<bool(const json&)>& emit) {
  if (!emit(progress_log("설치 스크립트를 내려받습니다…"))) return;
  bool reader = true;
  auto send = [&](const json& line) { return reader && (reader = emit(line)); };
  try {
    TempScript script;
    if (script.path.empty()) {
      send(done_line(false, "설치 스크립트를 둘 임시 파일을 만들지 못했습니다"));
      return;
    }
    FetchRequest req;
    req.url = service_url("cli_install_base", "/install.sh");
    req.timeout_s = 60;
    FetchResult got = http_download(req, script.path);
    if (!got.ok()) {
      send(done_line(false, "설치 스크립트를 내려받지 못했습니다: " +
                                 (got.error.empty() ? "서버가 HTTP " + std::to_string(got.status) + "로 답했습니다" : got.error)));
      return;
    }
    ProcessOptions o;
    o.argv = {"bash", script.path};
    o.merge_stderr = true;
    auto p = Process::spawn(o);
    if (!relay_progress(*p, send)) {
      reader = false;
      p->read_bytes();  // the installation goes on to its end without a reader
    }
    p->wait();
    // The installer's folder is among the places _find_claude looks at, PATH or not.
    set_claude_bin(_find_claude());
    send(done_line(_claude_installed()));
  } catch (const std::exception& e) {
    send(done_line(false, std::string("설치 프로그램을 실행하지 못했습니다: ") + e.what()));
  }
}

}  // namespace quillory
