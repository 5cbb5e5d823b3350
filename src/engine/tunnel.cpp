#include "engine/tunnel.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/services.h"
#include "platform/platform.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/http_fetch.h"
#include "util/process.h"
#include "util/progress.h"
#include "util/strings.h"

namespace quillory {
namespace {

struct TunnelRecord {
  std::shared_ptr<Process> proc;
  std::string url;
  bool want = false;
  bool wd = false;
  unsigned long long gen = 0;  // the process a reader belongs to; a late reader of an old one sets nothing
};

std::mutex _tunnel_lock;
TunnelRecord _TUNNEL;

// Timing, the probe's target and what tests look at.
std::mutex g_cfg_mu;
TunnelTiming g_timing;
std::function<std::string(const std::string&)> g_probe_target;
std::atomic<long long> g_rounds{0};
std::atomic<int> g_launches{0};
std::mutex g_trace_mu;
std::vector<long long> g_restart_rounds;

// The watchdog's thread and its end.
std::mutex g_wd_mu;
std::condition_variable g_wd_cv;
bool g_wd_stop = false;
// Never destroyed: a thread still joinable at exit would end the program.
std::thread& wd_thread() {
  static auto* t = new std::thread();
  return *t;
}

// Log readers still reading, so the end of the program can wait for them.
std::mutex g_readers_mu;
std::condition_variable g_readers_cv;
int g_readers = 0;

bool tunnel_exe_ok(const std::string& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

// The first tunnel_exe_ok `name` in the folders of `dirs` (entries of a PATH value).
std::string find_program_in(const std::vector<std::string>& dirs, const std::string& name) {
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    std::string c = (fs::path(d) / name).string();
    if (tunnel_exe_ok(c)) return c;
  }
  return "";
}

std::string user_local_bin() { return paths().HOME + "/.local/bin"; }

// PATH with the install folders of the tool in front, each in turn, so the last one ends first.
std::vector<std::string> tunnel_search_path() {
  std::vector<std::string> entries = split(env_or("PATH"), ':');
  for (const std::string& d : {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), user_local_bin()})
    if (std::find(entries.begin(), entries.end(), d) == entries.end()) entries.insert(entries.begin(), d);
  return entries;
}

bool proc_lives(const std::shared_ptr<Process>& p) { return p && p->alive(); }

void tunnel_sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool tunnel_wd_stopping() {
  std::lock_guard lk(g_wd_mu);
  return g_wd_stop;
}

// Asks the process to end, gives it the grace time, then kills it; it is reaped either way.
void end_tunnel_process(const std::shared_ptr<Process>& p) {
  if (!p) return;
  if (p->alive()) {
    p->kill_group(SIGTERM);
    double grace = tunnel_timing().stop_grace;
    for (double t = 0; t < grace && p->alive(); t += 0.05) tunnel_sleep(0.05);
    if (p->alive()) p->kill_group(SIGKILL);
  }
  p->wait();
}

// Reads the tool's log to its end: the first address becomes the record's, every other line is
// dropped, so the pipe never fills.
void read_tunnel_log(std::shared_ptr<Process> p, unsigned long long gen) {
  std::string domain = lower(service_base("tunnel_domain"));
  std::string line;
  bool found = false;
  try {
    while (p->read_line(line)) {
      if (found) continue;
      std::string u = tunnel_address_in(line, domain);
      if (u.empty()) continue;
      found = true;
      std::lock_guard lk(_tunnel_lock);
      if (_TUNNEL.gen == gen) _TUNNEL.url = u;
    }
  } catch (...) {
    // A read error ends the reader quietly.
  }
  p.reset();
  std::lock_guard lk(g_readers_mu);
  --g_readers;
  g_readers_cv.notify_all();
}

json tunnel_not_started(const std::string& error) {
  return {{"ok", false}, {"error", error}, {"running", false}, {"url", ""}};
}

void _tunnel_watchdog();

// `from_watchdog`: a restart, which only happens while the user still wants the tunnel (a stop
// may have come between the watchdog's look and this call).
json start_tunnel(bool from_watchdog) {
  std::shared_ptr<Process> p;
  unsigned long long gen = 0;
  {
    std::lock_guard lk(_tunnel_lock);
    if (proc_lives(_TUNNEL.proc)) return {{"ok", true}, {"running", true}, {"url", _TUNNEL.url}};
    if (from_watchdog && !_TUNNEL.want) return tunnel_not_started("");
    std::string bin = _cloudflared_bin();
    if (bin.empty()) {
      json r = tunnel_not_started("cloudflared가 설치돼 있지 않습니다.");
      r["needs_install"] = true;
      return r;
    }
    ProcessOptions o;
    o.argv = {bin, "tunnel", "--url", "http://localhost:" + std::to_string(paths().PORT), "--protocol", "http2",
              "--no-autoupdate"};
    // The tool writes its log to standard error; its standard output says nothing and is read
    // and dropped along with it.
    o.merge_stderr = true;
    try {
      p = std::shared_ptr<Process>(Process::spawn(o));
    } catch (const std::exception& e) {
      return tunnel_not_started(e.what());
    }
    _TUNNEL.proc = p;
    _TUNNEL.url.clear();
    _TUNNEL.want = true;
    gen = ++_TUNNEL.gen;
    ++g_launches;
    if (!_TUNNEL.wd) {
      _TUNNEL.wd = true;
      {
        std::lock_guard wl(g_wd_mu);
        g_wd_stop = false;
      }
      wd_thread() = std::thread(_tunnel_watchdog);
    }
  }
  {
    std::lock_guard lk(g_readers_mu);
    ++g_readers;
  }
  std::thread(read_tunnel_log, p, gen).detach();

  double wait = tunnel_timing().address_wait;
  int looks = std::max(1, static_cast<int>(wait / 0.25));
  std::string url;
  bool ended = false;
  for (int i = 0; i < looks; ++i) {
    {
      std::lock_guard lk(_tunnel_lock);
      if (_TUNNEL.gen == gen) url = _TUNNEL.url;
    }
    // No address can come from a process that has ended, nor is one worth waiting for at the end.
    ended = !p->alive() || (from_watchdog && tunnel_wd_stopping());
    if (!url.empty() || ended) break;
    tunnel_sleep(0.25);
  }
  bool running = p->alive();
  return {{"ok", !url.empty()},
          {"running", running},
          {"url", url},
          {"error", url.empty() ? "주소를 받지 못했습니다(잠시 후 다시 시도)." : ""}};
}

std::string tunnel_probe_address(const std::string& url) {
  std::function<std::string(const std::string&)> fn;
  {
    std::lock_guard lk(g_cfg_mu);
    fn = g_probe_target;
  }
  return fn ? fn(url) : url;
}

// Waits one round; false when the watchdog is to end.
bool tunnel_wait_round() {
  std::unique_lock lk(g_wd_mu);
  g_wd_cv.wait_for(lk, std::chrono::duration<double>(tunnel_timing().round), [] { return g_wd_stop; });
  return !g_wd_stop;
}

void _tunnel_watchdog() {
  int fails = 0, skip = 0, last_wait = 0;
  long long tick = 0;
  while (tunnel_wait_round()) {
    long long round = ++g_rounds;
    std::shared_ptr<Process> p;
    std::string url;
    bool want;
    {
      std::lock_guard lk(_tunnel_lock);
      want = _TUNNEL.want;
      p = _TUNNEL.proc;
      url = _TUNNEL.url;
    }
    if (!want) {
      fails = skip = last_wait = 0;
      continue;
    }
    if (!proc_lives(p)) {
      if (skip > 0) {
        --skip;
        continue;
      }
      {
        std::lock_guard lk(g_trace_mu);
        g_restart_rounds.push_back(round);
      }
      json r = start_tunnel(true);
      if (r.value("ok", false)) {
        skip = last_wait = 0;
      } else {
        skip = std::min(8, std::max(1, 2 * last_wait));
        last_wait = skip;
      }
      fails = 0;
      continue;
    }
    ++tick;
    if (tick % 12 != 0 || url.empty()) continue;
    FetchRequest q;
    q.method = "HEAD";
    q.url = tunnel_probe_address(url + "/");
    q.timeout_s = tunnel_timing().probe_timeout;
    // Any HTTP answer, an error status too, shows the address reaches us.
    if (http_fetch(q).status > 0) {
      fails = 0;
    } else if (++fails >= 3) {
      fails = 0;
      // Killed after the grace time if it does not end, and reaped; the next round restarts it
      // under a new address.
      end_tunnel_process(p);
    }
  }
}

// ---- the installer ----

std::string find_brew() {
  std::vector<std::string> dirs = split(env_or("PATH"), ':');
  dirs.insert(dirs.end(), {"/opt/homebrew/bin", "/usr/local/bin"});
  return find_program_in(dirs, "brew");
}

std::string cf_arch() {
  struct utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "";
  return m == "arm64" || m == "aarch64" ? "arm64" : "amd64";
}

// What a download on its own thread tells the stream: bytes so far and lines of its own.
struct CfInstallState {
  std::mutex m;
  std::condition_variable cv;
  uint64_t got = 0, total = 0;
  std::deque<std::string> lines;
  bool done = false;
};

void install_say(CfInstallState& st, const std::string& line) {
  std::lock_guard lk(st.m);
  st.lines.push_back(line);
  st.cv.notify_all();
}

// Two installs at once (two windows) each write a file of their own; the rename decides.
std::string part_name() {
  static std::atomic<unsigned> n{0};
  return ".cloudflared.part-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Puts `from` in place as ~/.local/bin/cloudflared, tunnel_exe_ok, in one rename.
// `from` may already be such a file of its own in `dir`; anything else is copied there first.
std::string install_in_place(const fs::path& from, const fs::path& dir, bool from_is_part = false) {
  std::error_code ec;
  fs::path part = from_is_part ? from : dir / part_name();
  if (!from_is_part) {
    fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return "복사 실패: " + ec.message();
  }
  if (::chmod(part.c_str(), 0755) != 0) {
    fs::remove(part, ec);
    return "실행 권한을 줄 수 없습니다.";
  }
  fs::rename(part, dir / "cloudflared", ec);
  if (ec) {
    fs::remove(part, ec);
    return "설치 실패: " + ec.message();
  }
  return "";
}

std::string fetch_failure(const FetchResult& r) { return r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error; }

// The release download with its steps; "" when it is in place, else why not.
std::string download_cf_release(CfInstallState& st) {
  fs::path dir = user_local_bin();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "폴더를 만들 수 없습니다: " + dir.string();
  std::string file = cloudflared_release_file();
  FetchRequest q;
  q.url = service_url("cloudflared_download_base", "/cloudflare/cloudflared/releases/latest/download/" + file);
  q.timeout_s = 30;
  auto progress = [&st](uint64_t got, uint64_t total) {
    std::lock_guard lk(st.m);
    st.got = got;
    st.total = total;
    st.cv.notify_all();
    return true;
  };
  if (!ends_with(file, ".tgz")) {
    fs::path part = dir / part_name();
    FetchResult r = http_download(q, part.string(), progress);
    if (!r.ok()) return fetch_failure(r);
    return install_in_place(part, dir, true);
  }
  // The macOS release is an archive holding the program somewhere inside.
  std::string tmpl = (fs::temp_directory_path() / "cloudflared-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return "임시 폴더를 만들 수 없습니다.";
  fs::path tmp = tmpl;
  std::string err;
  FetchResult r = http_download(q, (tmp / "cf.tgz").string(), progress);
  if (!r.ok()) {
    err = fetch_failure(r);
  } else {
    ProcessOptions o;
    o.argv = {"tar", "-xzf", (tmp / "cf.tgz").string(), "-C", tmp.string()};
    o.merge_stderr = true;
    try {
      auto p = Process::spawn(o);
      std::string line;
      while (p->read_line(line))
        if (std::string t = progress_text(line); !t.empty()) install_say(st, t);
      if (p->wait() != 0) err = "압축을 풀 수 없습니다.";
    } catch (const std::exception& e) {
      err = e.what();
    }
    fs::path found;
    for (auto it = fs::recursive_directory_iterator(tmp, ec); err.empty() && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == "cloudflared" && it->is_regular_file(ec) && !it->is_symlink(ec)) {
        found = it->path();
        break;
      }
    }
    if (err.empty()) err = found.empty() ? "압축 안에 cloudflared가 없습니다." : install_in_place(found, dir);
  }
  fs::remove_all(tmp, ec);
  return err;
}

// Relays the download's progress and lines with ticks after silence; false when the page left.
bool relay_cf_download(const std::shared_ptr<CfInstallState>& st, const std::function<bool(const json&)>& emit) {
  int shown_step = -1;
  uint64_t shown_mb = 0;
  // A tick follows silence on the stream: bytes that trickle in without reaching the next step
  // say nothing to the page.
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(progress_tick_interval()));
  auto last_sent = std::chrono::steady_clock::now();
  std::unique_lock lk(st->m);
  while (true) {
    uint64_t seen = st->got;
    st->cv.wait_until(lk, last_sent + interval, [&] { return st->done || !st->lines.empty() || st->got != seen; });
    std::vector<json> out;
    while (!st->lines.empty()) {
      out.push_back(progress_log(st->lines.front()));
      st->lines.pop_front();
    }
    if (st->total > 0) {
      int step = static_cast<int>(st->got * 10 / st->total);
      if (step != shown_step) {
        shown_step = step;
        out.push_back(progress_log("다운로드 " + std::to_string(step * 10) + "%"));
      }
    } else if (st->got / (1 << 20) >= shown_mb + 5) {
      shown_mb = st->got / (1 << 20);
      out.push_back(progress_log("다운로드 " + std::to_string(shown_mb) + " MB"));
    }
    auto now = std::chrono::steady_clock::now();
    if (!out.empty()) last_sent = now;
    else if (now >= last_sent + interval) {
      out.push_back({{"type", "tick"}});
      last_sent = now;
    }
    bool done = st->done;
    lk.unlock();
    for (const auto& e : out)
      if (!emit(e)) return false;
    if (done) return true;
    lk.lock();
  }
}

}  // namespace

std::string tunnel_address_in(std::string_view line, std::string_view domain) {
  static constexpr std::string_view scheme = "https://";
  auto host_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (domain.empty()) return "";
  for (size_t at = line.find(scheme); at != std::string_view::npos; at = line.find(scheme, at + 1)) {
    size_t b = at + scheme.size(), e = b;
    while (e < line.size() && host_char(line[e])) ++e;
    if (e == b || e >= line.size() || line[e] != '.') continue;
    if (line.substr(e + 1, domain.size()) != domain) continue;
    size_t end = e + 1 + domain.size();
    if (end < line.size() && (host_char(line[end]) || line[end] == '.' || (line[end] >= 'A' && line[end] <= 'Z')))
      continue;
    if (line.substr(b, e - b) == "api") continue;
    return std::string(line.substr(at, end - at));
  }
  return "";
}

std::string tunnel_host() {
  std::lock_guard lk(_tunnel_lock);
  if (_TUNNEL.url.empty() || !proc_lives(_TUNNEL.proc)) return "";
  return _TUNNEL.url.substr(std::string_view("https://").size());
}

std::string _cloudflared_bin() {
  if (auto own = system_cloudflared_bin()) return *own;
  // The install folders are on the search path already; the program's own folder comes last.
  std::vector<std::string> dirs = tunnel_search_path();
  dirs.push_back(paths().BASE);
  return find_program_in(dirs, "cloudflared");
}

json tunnel_status() {
  std::lock_guard lk(_tunnel_lock);
  bool r = proc_lives(_TUNNEL.proc);
  std::string u = r ? _TUNNEL.url : "";
  return {{"running", r}, {"url", u}, {"reconnecting", _TUNNEL.want && !(r && !u.empty())}};
}

json tunnel_start() { return start_tunnel(false); }

json tunnel_stop() {
  std::shared_ptr<Process> p;
  {
    std::lock_guard lk(_tunnel_lock);
    _TUNNEL.want = false;
    p = std::move(_TUNNEL.proc);
    _TUNNEL.url.clear();
    ++_TUNNEL.gen;
  }
  // Outside the lock: the status already says off while the process is given time to end.
  end_tunnel_process(p);
  return {{"ok", true}, {"running", false}, {"url", ""}};
}

void restore_tunnel() {
  if (!json_truthy(setting("tunnel_on", false))) return;
  std::thread([] { tunnel_start(); }).detach();
}

void tunnel_shutdown() {
  {
    std::lock_guard lk(g_wd_mu);
    g_wd_stop = true;
  }
  g_wd_cv.notify_all();
  tunnel_stop();
  std::thread wd;
  {
    std::lock_guard lk(_tunnel_lock);
    wd = std::move(wd_thread());
    _TUNNEL.wd = false;
  }
  if (wd.joinable()) wd.join();
  tunnel_stop();  // one the watchdog launched while this began
  std::unique_lock lk(g_readers_mu);
  g_readers_cv.wait_for(lk, std::chrono::seconds(3), [] { return g_readers == 0; });
}

void set_tunnel_timing(const TunnelTiming& t) {
  std::lock_guard lk(g_cfg_mu);
  g_timing = t;
}

TunnelTiming tunnel_timing() {
  std::lock_guard lk(g_cfg_mu);
  return g_timing;
}

void set_tunnel_probe_target(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lk(g_cfg_mu);
  g_probe_target = std::move(fn);
}

pid_t tunnel_pid() {
  std::lock_guard lk(_tunnel_lock);
  return proc_lives(_TUNNEL.proc) ? _TUNNEL.proc->pid() : 0;
}

long long tunnel_rounds() { return g_rounds; }

std::vector<long long> tunnel_restart_rounds() {
  std::lock_guard lk(g_trace_mu);
  return g_restart_rounds;
}

int tunnel_launches() { return g_launches; }

std::string cloudflared_release_file() {
#ifdef __APPLE__
  return "cloudflared-darwin-" + cf_arch() + ".tgz";
#else
  return "cloudflared-linux-" + cf_arch();
#endif
}

void cloudflared_install(const std::function<bool(const json&)>& emit) {
  try {
    std::string brew = find_brew();
    if (!brew.empty()) {
      if (!emit(progress_log("Homebrew로 cloudflared 설치 중… (1~2분 걸릴 수 있어요)"))) return;
      ProcessOptions o;
      o.argv = {brew, "install", "cloudflare/cloudflare/cloudflared"};
      o.merge_stderr = true;
      std::shared_ptr<Process> p(Process::spawn(o));
      if (!relay_progress(*p, emit)) {
        // The page left: the installer runs to its end, its output still read so it never stalls.
        std::thread([p] {
          p->read_all();
          p->wait();
        }).detach();
        return;
      }
      p->wait();  // the exit code says nothing the search afterwards does not
    } else {
      if (!emit(progress_log("Homebrew 없음 → 바이너리 직접 다운로드 (" + cf_arch() + ")…"))) return;
      auto st = std::make_shared<CfInstallState>();
      std::thread([st] {
        std::string err;
        try {
          err = download_cf_release(*st);
        } catch (const std::exception& e) {
          err = e.what();
        }
        if (!err.empty()) install_say(*st, "다운로드 실패: " + utf8_cut(err, 180));
        std::lock_guard lk(st->m);
        st->done = true;
        st->cv.notify_all();
      }).detach();
      if (!relay_cf_download(st, emit)) return;
    }
    if (!_cloudflared_bin().empty())
      emit({{"type", "done"}, {"ok", true}, {"error", ""}});
    else
      emit({{"type", "done"}, {"ok", false}, {"error", "설치 후에도 cloudflared를 찾지 못했습니다."}});
  } catch (const std::exception& e) {
    emit({{"type", "done"}, {"ok", false}, {"error", e.what()}});
  }
}

}  // namespace quillory
