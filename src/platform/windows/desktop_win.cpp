// The browser, Explorer, the clipboard, notifications, the folder dialog and the searches for
// the CLI and cloudflared on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// GDI+ after windows.h: it is the image loader of the clipboard.
#include <gdiplus.h>
#include <objidl.h>
#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/windows/win_platform.h"

namespace quillory {

namespace {

std::string env_text(const char* name) {
  std::wstring w = widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  // The first call counts the terminating null, the second does not, so this resize drops it: for
  // "abc" n is 4 and the final length 3.
  v.resize(::GetEnvironmentVariableW(w.c_str(), v.data(), n));
  return narrow(v);
}

bool is_file(const std::string& p) {
  DWORD a = ::GetFileAttributesW(widen(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string home() {
  std::string h = env_text("USERPROFILE");
  // HOMEDRIVE holds only the drive and HOMEPATH the rest, such as "C:" and "\Users\me", so they
  // are joined without a separator.
  return h.empty() ? env_text("HOMEDRIVE") + env_text("HOMEPATH") : h;
}

bool shell_open(const std::string& target) {
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; smaller values are error codes.
  return rc > 32;
}

WinCommand argv_command(const std::vector<std::string>& argv) {
  WinCommand c;
  c.argv = argv;
  return c;
}

// Guards g_notifier, which one thread may replace while another posts a notification.
std::mutex g_notifier_mu;
std::function<bool(const std::string&, const std::string&)> g_notifier;

// GDI+ is started once, on first use, and stays for the life of the process.
bool gdiplus_ready() {
  // A static local is initialised once even when threads race here, and a failed start is
  // remembered too, not retried. The token is dropped because GDI+ is never shut down.
  static bool ok = [] {
    Gdiplus::GdiplusStartupInput in;
    ULONG_PTR token = 0;
    return Gdiplus::GdiplusStartup(&token, &in, nullptr) == Gdiplus::Ok;
  }();
  return ok;
}

bool png_encoder(CLSID* clsid) {
  UINT count = 0, size = 0;
  if (Gdiplus::GetImageEncodersSize(&count, &size) != Gdiplus::Ok || size == 0) return false;
  // Sized in bytes, not entries: the strings that the codec records point to lie in the same
  // buffer. The CLSID is therefore copied out before the buffer goes.
  std::vector<char> buf(size);
  auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buf.data());
  if (Gdiplus::GetImageEncoders(count, size, codecs) != Gdiplus::Ok) return false;
  for (UINT i = 0; i < count; ++i)
    if (std::wstring(codecs[i].MimeType) == L"image/png") {
      *clsid = codecs[i].Clsid;
      return true;
    }
  return false;
}

// The bitmap as PNG bytes; "" with `error` set when it cannot be encoded.
std::string encode_png(Gdiplus::Bitmap& bmp, std::string& error) {
  CLSID png{};
  if (!png_encoder(&png)) {
    error = "PNG encoder missing";
    return "";
  }
  IStream* stream = nullptr;
  // TRUE makes the stream own its memory block, so Release frees it and the bytes must be copied
  // out before that.
  if (::CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK) {
    error = "no memory stream";
    return "";
  }
  std::string out;
  if (bmp.Save(stream, &png, nullptr) == Gdiplus::Ok) {
    HGLOBAL mem = nullptr;
    if (::GetHGlobalFromStream(stream, &mem) == S_OK) {
      // The length comes from the stream, since the memory block behind it can be larger than the
      // data written.
      STATSTG st{};
      stream->Stat(&st, STATFLAG_NONAME);
      if (void* p = ::GlobalLock(mem)) {
        out.assign(static_cast<const char*>(p), static_cast<size_t>(st.cbSize.QuadPart));
        ::GlobalUnlock(mem);
      }
    }
  } else {
    error = "could not encode the image";
  }
  stream->Release();
  return out;
}

bool image_name(const std::wstring& name) {
  std::wstring l = name;
  for (auto& c : l) c = static_cast<wchar_t>(::towlower(c));
  for (const wchar_t* ext : {L".png", L".jpg", L".jpeg", L".bmp", L".gif"}) {
    std::wstring e = ext;
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the extension.
    if (l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

void open_in_browser(const std::string& url) { shell_open(url); }

bool start_detached(const std::vector<std::string>& argv) { return win_start(argv_command(argv), {}, nullptr); }

// The macOS form of the command is passed on as it is; win_start runs it through _rewrite_args
// before anything starts.
bool reveal_file(const std::string& path) { return win_start(argv_command({"open", "-R", path}), {}, nullptr); }

bool open_file(const std::string& path) { return shell_open(normalize_path(path, '\\')); }

// An empty function removes the tray notifier, and post_notification then goes straight to
// PowerShell.
void set_notifier(std::function<bool(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(g_notifier_mu);
  g_notifier = std::move(fn);
}

bool post_notification(const std::string& title, const std::string& body, std::string* error) {
  NoticeText t = clean_notice_win(title, body);
  std::function<bool(const std::string&, const std::string&)> tray;
  {
    std::lock_guard lk(g_notifier_mu);
    // Copied so that the notifier runs without the lock: it may take its time, or call
    // set_notifier itself, without a deadlock.
    tray = g_notifier;
  }
  if (tray) {
    try {
      // The notifier takes the body first and the title second. When it returns false or throws,
      // the PowerShell balloon is tried instead.
      if (tray(t.body, t.title)) return true;
    } catch (...) {
    }
  }
  // PowerShell's own balloon, started as it is (no translation); the texts are values of the
  // script's parameters, handed over through its environment.
  WinCommand c;
  c.raw_line = windows_command_line(powershell_notice_argv());
  c.argv = {"powershell"};
  std::string err;
  // True means only that PowerShell was started; whether the balloon appeared is not known here.
  if (win_start(c, {{NOTICE_TITLE_VAR, t.title}, {NOTICE_BODY_VAR, t.body}}, &err)) return true;
  if (error) *error = err;
  return false;
}

bool set_clipboard_text(const std::string& text) {
  std::wstring w = widen(text);
  if (!::OpenClipboard(nullptr)) return false;
  bool ok = false;
  ::EmptyClipboard();
  // SetClipboardData needs movable memory, and CF_UNICODETEXT needs the terminating null, hence
  // the one extra character.
  if (HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    if (void* p = ::GlobalLock(mem)) {
      std::copy(w.c_str(), w.c_str() + w.size() + 1, static_cast<wchar_t*>(p));
      ::GlobalUnlock(mem);
      ok = ::SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    }
    // After a successful SetClipboardData the system owns the block, so it is freed here only when
    // the handover did not happen.
    if (!ok) ::GlobalFree(mem);
  }
  ::CloseClipboard();
  return ok;
}

ClipboardImage clipboard_png(size_t max_bytes) {
  ClipboardImage img;
  if (!gdiplus_ready()) {
    img.tool = false;
    img.error = "GDI+ 미설치";
    return img;
  }
  if (!::OpenClipboard(nullptr)) {
    img.error = last_error_text();
    return img;
  }
  std::unique_ptr<Gdiplus::Bitmap> bmp;
  // A bitmap takes precedence over copied files. With neither on the clipboard, png and error both
  // stay empty, which callers read as no image. Handles from GetClipboardData belong to the
  // clipboard and are not freed here.
  if (HBITMAP h = static_cast<HBITMAP>(::GetClipboardData(CF_BITMAP))) {
    bmp.reset(Gdiplus::Bitmap::FromHBITMAP(h, nullptr));
  } else if (HDROP drop = static_cast<HDROP>(::GetClipboardData(CF_HDROP))) {
    // Files copied in Explorer: the first image among them.
    UINT n = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n && !bmp; ++i) {
      UINT len = ::DragQueryFileW(drop, i, nullptr, 0);
      std::wstring name(len + 1, L'\0');
      // len leaves out the terminating null, so the buffer has one character more and is then cut
      // to the length actually copied.
      name.resize(::DragQueryFileW(drop, i, name.data(), len + 1));
      // The loop ends at the first image name even if that file fails to load, because bmp is set
      // either way; the status check below then reports the error.
      if (image_name(name)) bmp.reset(Gdiplus::Bitmap::FromFile(name.c_str()));
    }
  }
  // Encoded while the clipboard is still open: the bitmap may read from the clipboard's own.
  if (bmp && bmp->GetLastStatus() != Gdiplus::Ok) img.error = "could not read the image";
  else if (bmp) img.png = encode_png(*bmp, img.error);
  // Released before the clipboard closes, for the same reason.
  bmp.reset();
  ::CloseClipboard();
  // The one byte over the limit is what shows that the image was too large: with a limit of 100, a
  // PNG of 250 bytes comes back as 101, and one of exactly 100 stays whole.
  if (img.png.size() > max_bytes + 1) img.png.resize(max_bytes + 1);
  return img;
}

// The CLI keeps its login in a file on Windows; there is no keychain item to read or write.
std::optional<std::string> keychain_password(const std::string&, double) { return std::nullopt; }
std::optional<std::string> keychain_account(const std::string&) { return std::nullopt; }
bool keychain_store(const std::string&, const std::string&, const std::string&) { return false; }

std::string _find_claude_win() {
  // Listed in order of preference: the user's own install, then PATH, then npm's global folder. An
  // unset variable just yields a path that the is_file test is there to reject.
  std::vector<std::string> candidates = {home() + "\\.local\\bin\\claude.exe", find_on_path("claude"),
                                         env_text("APPDATA") + "\\npm\\claude.cmd"};
  for (const std::string& c : candidates) {
    if (c.empty() || !is_file(c)) continue;
    std::string lower = c;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower.size() > 4 && (lower.ends_with(".cmd") || lower.ends_with(".bat"))) {
      // A batch wrapper counts only if it resolves to a program of its own; otherwise the search
      // goes on with the next candidate instead of returning the wrapper.
      if (auto exe = _resolve_cmd_shim(c)) return *exe;
      continue;
    }
    return c;
  }
  return "";
}

std::string cloudflared_bin_win() {
  std::string own = home() + "\\.local\\bin\\cloudflared.exe";
  // The copy in the user's own folder wins over one on PATH; "" comes back when neither exists.
  if (is_file(own)) return own;
  return find_on_path("cloudflared");
}

// The optional always holds a value here, so a failed search gives "" and not nullopt, which would
// ask for the common search.
std::optional<std::string> system_claude_bin() { return _find_claude_win(); }
std::optional<std::string> system_cloudflared_bin() { return cloudflared_bin_win(); }

}  // namespace quillory
