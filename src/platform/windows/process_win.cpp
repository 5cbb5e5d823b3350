// Starting programs on Windows: the command translated first, never a console window, the
// whole tree ended with taskkill.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cwctype>

#include "platform/platform.h"
#include "platform/windows/win_platform.h"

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
std::wstring env_block(const std::map<std::string, std::string>& add) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  wchar_t* all = ::GetEnvironmentStringsW();
  for (const wchar_t* e = all; e && *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with "="
    if (eq == std::wstring::npos) continue;
    vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  if (all) ::FreeEnvironmentStringsW(all);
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

// The command line of this run is the system's own (GetCommandLineW).
void remember_argv(int, char**) {}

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

  // Only these handles reach the child: a pipe of another start running at the same time
  // must not be held open by this one.
  HANDLE inherit[2] = {out_w, nul};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                              nul == INVALID_HANDLE_VALUE ? sizeof(HANDLE) : sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = out_w;
  si.lpAttributeList = attrs;
  std::wstring wline = widen(line);
  std::wstring env = env_block({});
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                             NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(), nullptr,
                             &si.StartupInfo, &pi);
  if (!ok) r.error = last_error_text();
  ::DeleteProcThreadAttributeList(attrs);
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

}  // namespace quillory
