// Starting programs on Windows: the command translated first, never a console window, the
// whole tree ended with taskkill.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/win_platform.h"
#include "util/process.h"

namespace quillory {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string last_error_text() {
  DWORD code = ::GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring(buf, n)) : "error " + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

namespace {

std::string env_text(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return narrow(v);
}

bool is_file_w(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lower_w(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The program's environment with `add` laid over it, as a block for CreateProcessW (names
// compared without case, sorted as the system expects).
std::wstring env_block(const std::map<std::string, std::string>& add, const std::vector<std::string>& remove = {}) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  wchar_t* all = ::GetEnvironmentStringsW();
  for (const wchar_t* e = all; e && *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with "="
    if (eq == std::wstring::npos) continue;
    vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  if (all) ::FreeEnvironmentStringsW(all);
  for (const std::string& k : remove) {
    std::wstring lk = lower_w(widen(k));
    vars.erase(std::remove_if(vars.begin(), vars.end(), [&](auto& p) { return lower_w(p.first) == lk; }), vars.end());
  }
  for (const auto& [k, v] : add) {
    std::wstring wk = widen(k), lk = lower_w(wk);
    vars.erase(std::remove_if(vars.begin(), vars.end(), [&](auto& p) { return lower_w(p.first) == lk; }), vars.end());
    vars.emplace_back(wk, widen(v));
  }
  std::sort(vars.begin(), vars.end(), [](auto& a, auto& b) { return lower_w(a.first) < lower_w(b.first); });
  std::wstring block;
  for (auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';
  return block;
}

namespace {

// Starts `line` without a console window with these standard handles, and only they are
// inherited: a pipe of another start running at the same time must not be held open by this
// child. "" on success, else why it failed.
std::string start_with_handles(const std::string& line, std::wstring env, const std::wstring& cwd, HANDLE in,
                               HANDLE out, HANDLE err, PROCESS_INFORMATION& pi) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err})
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  std::wstring wline = widen(line);
  BOOL ok = ::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                             NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  std::string why = ok ? "" : last_error_text();
  ::DeleteProcThreadAttributeList(attrs);
  return why;
}

}  // namespace

// The command of the core as the command line Windows starts; "" when nothing is to start
// (a file handed to its program).
std::string command_line(const WinCommand& in, std::string* error) {
  WinCommand c = in;
  // A bare name is found on PATH first, so a batch wrapper is seen as one.
  if (!c.shell_text && !c.argv.empty() && c.argv[0].find_first_of("/\\") == std::string::npos) {
    std::string found = find_on_path(c.argv[0]);
    if (!found.empty()) c.argv[0] = found;
  }
  WinEnv env;
  env.program_files = env_text(L"ProgramFiles");
  env.npm_on_path = find_on_path("npm");
  WinCommand r = _rewrite_args(c, env);
  if (!r.shell_open.empty()) {
    auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", widen(r.shell_open).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32 && error) *error = "could not open " + r.shell_open;
    return "";
  }
  if (!r.raw_line.empty()) return r.raw_line;
  if (r.shell_text) return "cmd.exe /d /s /c \"" + *r.shell_text + "\"";
  return windows_command_line(r.argv);
}

}  // namespace

// The command line of this run is the system's own (GetCommandLineW). A restart's new run
// (QUILLORY_RESTART_OF, see exec_self) first waits for the old one to end: until then the old
// run still holds the server's port, and the plain program would take itself for a second copy.
void remember_argv(int, char**) {
  std::string of = env_text(L"QUILLORY_RESTART_OF");
  if (of.empty()) return;
  ::SetEnvironmentVariableW(L"QUILLORY_RESTART_OF", nullptr);
  if (HANDLE old = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::strtoul(of.c_str(), nullptr, 10)))) {
    ::WaitForSingleObject(old, 15000);
    ::CloseHandle(old);
  }
}

std::string find_on_path(const std::string& name) {
  std::wstring wname = widen(name);
  std::vector<std::wstring> exts = {L""};
  if (wname.find(L'.') == std::wstring::npos) {
    exts.clear();
    std::string pathext = env_text(L"PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    size_t a = 0;
    while (a <= pathext.size()) {
      size_t b = pathext.find(';', a);
      if (b == std::string::npos) b = pathext.size();
      if (b > a) exts.push_back(widen(pathext.substr(a, b - a)));
      a = b + 1;
    }
  }
  std::wstring path = widen(env_text(L"PATH"));
  size_t a = 0;
  while (a <= path.size()) {
    size_t b = path.find(L';', a);
    if (b == std::wstring::npos) b = path.size();
    std::wstring dir = path.substr(a, b - a);
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      for (auto& e : exts)
        if (is_file_w(dir + wname + e)) return narrow(dir + wname + e);
    }
    a = b + 1;
  }
  return "";
}

void widen_search_path_win() {
  std::string path = env_text(L"PATH");
  std::string profile = env_text(L"USERPROFILE");
  std::string pf = env_text(L"ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  std::vector<std::string> dirs = {env_text(L"APPDATA") + "\\npm", profile + "\\.local\\bin", pf + "\\nodejs"};
  // Joined in front in reverse, so the first of the list ends up first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    DWORD a = ::GetFileAttributesW(widen(*it).c_str());
    if (it->size() < 4 || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (path.find(*it) != std::string::npos) continue;
    path = path.empty() ? *it : *it + ";" + path;
  }
  ::SetEnvironmentVariableW(L"PATH", widen(path).c_str());
}

bool win_start(const WinCommand& cmd, const std::map<std::string, std::string>& env_add, std::string* error) {
  std::string err;
  std::string line = command_line(cmd, &err);
  if (line.empty()) {
    if (error) *error = err;
    return err.empty();
  }
  std::wstring wline = widen(line);
  std::wstring env = env_block(env_add);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, FALSE, NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                        env.data(), nullptr, &si, &pi)) {
    if (error) *error = last_error_text();
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

WinRun win_run(const WinCommand& cmd, double timeout_s) {
  WinRun r;
  std::string line = command_line(cmd, &r.error);
  if (line.empty()) {
    r.started = r.error.empty();
    r.code = r.started ? 0 : -1;
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &sa, 0)) {
    r.error = last_error_text();
    return r;
  }
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  PROCESS_INFORMATION pi{};
  r.error = start_with_handles(line, env_block({}), L"", nul, out_w, out_w, pi);
  bool ok = r.error.empty();
  ::CloseHandle(out_w);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    ::CloseHandle(out_r);
    return r;
  }
  r.started = true;
  ::CloseHandle(pi.hThread);
  // Pipes cannot be waited on together with a process: the output is looked at in short
  // rounds until the child has ended and nothing more is pending.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 1e9);
  char buf[8192];
  while (true) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(out_r, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer is gone
    if (avail) {
      DWORD got = 0;
      if (!::ReadFile(out_r, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) break;
      r.out.append(buf, got);
      continue;
    }
    if (::WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
      if (::PeekNamedPipe(out_r, nullptr, 0, nullptr, &avail, nullptr) && avail) continue;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      r.timed_out = true;
      kill_tree(pi.dwProcessId);
      ::WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
  }
  DWORD code = 0;
  if (::WaitForSingleObject(pi.hProcess, r.timed_out ? 0 : INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(pi.hProcess, &code))
    r.code = static_cast<int>(code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(out_r);
  return r;
}

void kill_tree(unsigned long pid) {
  std::wstring line = L"taskkill /F /T /PID " + std::to_wstring(pid);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    // Without taskkill the process itself at least ends.
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      ::TerminateProcess(h, 1);
      ::CloseHandle(h);
    }
    return;
  }
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

// Windows has no exec: the new run is started and this one ends.
void exec_self() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return;
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  // The new run waits for this one to end before it claims the single-instance mutex and the
  // ports (QUILLORY_RESTART_OF).
  std::wstring line = ::GetCommandLineW();
  std::wstring env = env_block({{"QUILLORY_RESTART_OF", std::to_string(::GetCurrentProcessId())}});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        nullptr, &si, &pi))
    return;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::ExitProcess(0);
}


// ---------------------------------------------------------------- Process on Windows

namespace {

HANDLE os_handle(int fd) { return fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE; }

int crt_fd(HANDLE h, int flags) { return ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY); }

// The core's shell commands come as ["sh" or "bash", "-c", text].
WinCommand command_of(const std::vector<std::string>& argv) {
  WinCommand c;
  std::string first = argv.empty() ? "" : argv[0];
  for (auto& ch : first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (argv.size() == 3 && argv[1] == "-c" &&
      (first == "sh" || first == "bash" || first == "/bin/sh" || first == "/bin/bash"))
    c.shell_text = argv[2];
  else
    c.argv = argv;
  return c;
}

struct WinPipe {
  HANDLE r = nullptr, w = nullptr;
  bool open(SECURITY_ATTRIBUTES& sa, bool child_reads) {
    if (!::CreatePipe(&r, &w, &sa, 0)) return false;
    // Only the child's end is inherited.
    ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
  void close_both() {
    if (r) ::CloseHandle(r);
    if (w) ::CloseHandle(w);
    r = w = nullptr;
  }
};

}  // namespace

std::vector<std::string> child_environment(const std::map<std::string, std::string>& add) {
  std::vector<std::string> out;
  std::wstring block = env_block(add);
  for (const wchar_t* e = block.c_str(); *e; e += wcslen(e) + 1) out.push_back(narrow(e));
  return out;
}

std::unique_ptr<Process> Process::spawn(const ProcessOptions& o) {
  if (o.argv.empty()) throw SpawnError("empty command");
  if (!o.cwd.empty()) {
    DWORD a = ::GetFileAttributesW(widen(o.cwd).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
      throw SpawnError("[Errno 2] No such file or directory: '" + o.cwd + "'");
  }
  std::string err;
  std::string line = command_line(command_of(o.argv), &err);
  if (line.empty()) {
    if (!err.empty()) throw SpawnError(err);
    line = "cmd.exe /d /c exit 0";  // a file handed to its program: a process that ends at once
  }

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  WinPipe out, errp, in;
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
  bool want_in = o.pipe_stdin || o.stdin_text.has_value();
  if (!out.open(sa, false) || !errp.open(sa, false) || (want_in && !in.open(sa, true))) {
    std::string why = last_error_text();
    out.close_both(), errp.close_both(), in.close_both();
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    throw SpawnError("pipe: " + why);
  }
  HANDLE child_out = o.discard_output ? nul : out.w;
  HANDLE child_err = o.discard_output ? nul : (o.merge_stderr ? out.w : errp.w);
  HANDLE child_in = want_in ? in.r : nul;
  PROCESS_INFORMATION pi{};
  // A process group has no meaning here: the tree is ended with taskkill /T instead.
  std::string why =
      start_with_handles(line, env_block(o.env_add, o.env_remove), widen(o.cwd), child_in, child_out, child_err, pi);
  bool ok = why.empty();
  ::CloseHandle(out.w);
  ::CloseHandle(errp.w);
  if (in.r) ::CloseHandle(in.r);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!ok) {
    ::CloseHandle(out.r);
    ::CloseHandle(errp.r);
    if (in.w) ::CloseHandle(in.w);
    throw SpawnError(why + ": '" + o.argv[0] + "'");
  }
  ::CloseHandle(pi.hThread);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = static_cast<pid_t>(pi.dwProcessId);
  p->handle_ = pi.hProcess;
  p->group_ = o.new_group;
  p->out_fd_ = crt_fd(out.r, _O_RDONLY);
  p->err_fd_ = crt_fd(errp.r, _O_RDONLY);
  p->in_fd_ = in.w ? crt_fd(in.w, _O_WRONLY) : -1;
  p->err_limit_ = o.stderr_limit;
  Process* self = p.get();
  p->err_thread_ = std::thread([self] {
    HANDLE h = os_handle(self->err_fd_);
    char buf[8192];
    // Looked at in short rounds, so the destructor can stop us even while an escaped
    // grandchild keeps the pipe open.
    while (!self->stop_err_) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;
      if (!avail) {
        ::Sleep(20);
        continue;
      }
      DWORD n = 0;
      if (!::ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      std::lock_guard<std::mutex> lk(self->mu_);
      size_t room = self->err_buf_.size() < self->err_limit_ ? self->err_limit_ - self->err_buf_.size() : 0;
      self->err_buf_.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    std::lock_guard<std::mutex> lk(self->mu_);
    self->err_done_ = true;
    self->cv_.notify_all();
  });
  if (o.stdin_text) {
    p->in_thread_ = std::thread([self, text = *o.stdin_text] {
      HANDLE h = os_handle(self->in_fd_);
      size_t done = 0;
      while (done < text.size() && !self->stop_in_) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 64 * 1024));
        if (!::WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
      }
      self->close_stdin();
    });
  }
  return p;
}

Process::~Process() {
  if (!reaped_) {
    kill_group();
    wait();
  }
  stop_err_ = true;
  stop_in_ = true;
  if (err_thread_.joinable()) err_thread_.join();
  if (in_thread_.joinable()) in_thread_.join();
  if (out_fd_ >= 0) ::_close(out_fd_);
  if (err_fd_ >= 0) ::_close(err_fd_);
  if (in_fd_ >= 0) ::_close(in_fd_);
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool Process::fill(bool& newline) {
  newline = false;
  HANDLE h = os_handle(out_fd_);
  // Pipes cannot be waited on: up to 250 ms in short rounds. Output ends when every writer
  // has closed the pipe, or once the child has exited and nothing more is pending.
  for (int round = 0; round < 25; ++round) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      out_eof_ = true;
      return false;
    }
    if (avail) {
      char buf[16384];
      DWORD n = 0;
      if (!::ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) {
        out_eof_ = true;
        return false;
      }
      out_buf_.append(buf, n);
      newline = std::memchr(buf, '\n', n) != nullptr;
      return true;
    }
    ::Sleep(10);
  }
  DWORD avail = 0;
  if (!alive() && (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0)) out_eof_ = true;
  return !out_eof_;
}

int Process::wait() {
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  std::unique_lock<std::mutex> lk(mu_);
  if (!reaped_) {
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    code_ = static_cast<int>(code);
    reaped_ = true;
    exited_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return err_done_; });
  return code_;
}

bool Process::alive() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return false;
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  code_ = static_cast<int>(code);
  reaped_ = true;
  exited_.store(true, std::memory_order_release);
  cv_.notify_all();
  return false;
}

void Process::kill_group(int) {
  if (pid_ <= 0 || !handle_) return;
  // Once the child has ended its tree can no longer be found by its id (which may be reused).
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) return;
  if (group_) kill_tree(static_cast<unsigned long>(pid_));
  else ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
}

std::string Process::stderr_text() {
  std::lock_guard<std::mutex> lk(mu_);
  return err_buf_;
}

bool Process::write_stdin(const std::string& data) {
  if (in_fd_ < 0) return false;
  HANDLE h = os_handle(in_fd_);
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 64 * 1024));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

void Process::close_stdin() {
  if (in_fd_ >= 0) ::_close(in_fd_);
  in_fd_ = -1;
}

std::optional<unsigned long long> proc_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  FILETIME created, ended, kernel, user;
  DWORD code = 0;
  bool ok = ::GetProcessTimes(h, &created, &ended, &kernel, &user) && ::GetExitCodeProcess(h, &code) &&
            code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  // The creation time in 100 ns units: with the id it names one process.
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A process is the root of its own tree: its "group" is itself while it runs.
pid_t proc_group(pid_t pid) { return proc_start_ticks(pid) ? pid : -1; }

}  // namespace quillory
