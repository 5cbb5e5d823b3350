// Windows command translation and notifier texts, free of Windows headers (tested everywhere).
#include "platform/windows/win_compat.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quillory {

namespace fs = std::filesystem;

const char* const CLI_INSTALL_SCRIPT_ADDRESS = "claude.ai/install.sh";
const char* const CLOUDFLARED_WINDOWS_RELEASE = "/cloudflare/cloudflared/releases/latest/download/cloudflared-windows-amd64.exe";
const char* const NOTICE_TITLE_VAR = "QUILLORY_NOTICE_TITLE";
const char* const NOTICE_BODY_VAR = "QUILLORY_NOTICE_BODY";

namespace {

#ifdef _WIN32
constexpr char NATIVE_SEP = '\\';
#else
constexpr char NATIVE_SEP = '/';
#endif

// This file builds without the program's util library (the Windows cross build has no
// utf8proc), so the few text helpers it needs are its own.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with_ci(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string cut_chars(const std::string& s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (chars == max_chars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string trim_ascii(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The valid UTF-8 sequences of `s`; every byte that starts none is dropped.
std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size() && !(n == 2 && c < 0xc2);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    if (ok && n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The batch variables for the wrapper's own folder, longest first.
const char* const DP0_FORMS[] = {"%~dp0%", "%~dp0", "%dp0%", "%dp0"};

size_t dp0_at(const std::string& lower_text, size_t at) {
  for (const char* f : DP0_FORMS) {
    std::string form = f;
    if (lower_text.compare(at, form.size(), form) == 0) return form.size();
  }
  return 0;
}

std::string ps_single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string normalize_path(const std::string& path, char sep) {
  std::string prefix;
  size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    prefix = path.substr(0, 2);
    i = 2;
  }
  bool rooted = i < path.size() && is_sep(path[i]);
  // A share's name (\\server\share) keeps its two leading separators.
  if (prefix.empty() && path.size() >= 2 && is_sep(path[0]) && is_sep(path[1]) && !(path.size() > 2 && is_sep(path[2])))
    prefix = std::string(2, sep), i = 2, rooted = false;
  std::vector<std::string> parts;
  std::string part;
  bool anchored = rooted || (!prefix.empty() && is_sep(prefix[0]));
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!anchored) {
      parts.push_back(part);  // above a relative start; nothing is above a root
    }
    part.clear();
  };
  for (; i < path.size(); ++i) {
    if (is_sep(path[i])) flush();
    else part += path[i];
  }
  flush();
  std::string out = prefix;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> _resolve_cmd_shim(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in) return std::nullopt;
  // A wrapper is a few lines; a large file is no wrapper of a program.
  std::string raw(64 * 1024, '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<size_t>(in.gcount()));
  std::string text = valid_utf8(raw);
  std::string lower = ascii_lower(text);
  size_t slash = path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = std::string(1, path[0]);  // the root itself

  for (size_t start = 0; start < text.size();) {
    // A run: an optional quote, an optional folder variable, then the fewest characters that
    // are neither a quote nor a line break up to and including ".exe".
    size_t i = start;
    if (text[i] == '"') ++i;
    size_t exe = std::string::npos;
    for (size_t j = i; j + 4 <= text.size(); ++j) {
      char c = text[j];
      if (c == '"' || c == '\n' || c == '\r') break;
      if (lower.compare(j, 4, ".exe") == 0) {
        exe = j + 4;
        break;
      }
    }
    if (exe == std::string::npos) {
      ++start;
      continue;
    }
    // Folder variables in the run, as cmd would expand them.
    std::string run = text.substr(i, exe - i);
    std::string run_lower = ascii_lower(run);
    std::string expanded;
    for (size_t k = 0; k < run.size();) {
      size_t n = dp0_at(run_lower, k);
      if (n) {
        expanded += folder + NATIVE_SEP;
        k += n;
      } else {
        expanded += run[k++];
      }
    }
    std::string candidate = normalize_path(expanded, NATIVE_SEP);
    std::error_code ec;
    if (fs::is_regular_file(utf8_path(candidate), ec)) return candidate;
    start = exe < text.size() && text[exe] == '"' ? exe + 1 : exe;
  }
  return std::nullopt;
}

std::string quote_windows_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    line += quote_windows_arg(argv[i]);
  }
  return line;
}

std::string cmd_batch_line(const std::string& script, const std::vector<std::string>& args) {
  // /e:ON for the substring trick below, /v:OFF so "!" is never expanded, /d skips AutoRun.
  // The whole command stands in one extra pair of quotes that cmd takes off.
  std::string line = "cmd.exe /e:ON /v:OFF /d /c \"\"" + script + "\"";
  for (const std::string& raw : args) {
    std::string arg;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      arg += raw[i] == '\r' || raw[i] == '\n' ? ' ' : raw[i];
    }
    // Every character that is not known to be plain puts the argument in quotes, where cmd's
    // operators are plain text; a trailing backslash too, so it cannot escape the closing quote.
    bool quote = arg.empty() || arg.back() == '\\';
    for (unsigned char c : arg) {
      bool plain = std::isalnum(c) || std::string_view("#$*+-./:?@\\_").find(static_cast<char>(c)) != std::string_view::npos;
      if ((c < 0x80 && !plain) || c < 0x20 || c == 0x7f) quote = true;
    }
    line += ' ';
    if (quote) line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        line += c;
        continue;
      }
      if (c == '"') {
        // Doubled backslashes in front of the quote, and the quote doubled: cmd's quoting stays
        // in step, and the program's runtime reads one quote.
        line.append(backslashes, '\\');
        line += '"';
      } else if (c == '%') {
        // "%cd:~,%" is an empty substring of a variable that always exists: it stands between
        // the percent signs, so no %NAME% is ever expanded.
        line += "%%cd:~,";
      }
      backslashes = 0;
      line += c;
    }
    if (quote) {
      line.append(backslashes, '\\');
      line += '"';
    }
  }
  return line + "\"";
}

WinCommand _rewrite_args(const WinCommand& cmd, const WinEnv& env) {
  WinCommand out = cmd;
  if (cmd.shell_text) {
    const std::string& text = *cmd.shell_text;
    if (text.find(CLI_INSTALL_SCRIPT_ADDRESS) != std::string::npos) {
      std::string npm = env.npm_on_path;
      if (npm.empty())
        npm = (env.program_files.empty() ? std::string("C:\\Program Files") : env.program_files) + "\\nodejs\\npm.cmd";
      out.shell_text = "\"" + npm + "\" install -g @anthropic-ai/claude-code";
      return out;
    }
    if (text.find("cloudflared-darwin-") != std::string::npos || text.find("/brew ") != std::string::npos ||
        text.find("brew install") != std::string::npos) {
      std::string url = env.download_host + CLOUDFLARED_WINDOWS_RELEASE;
      out.shell_text.reset();
      out.argv = {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                  "$d = Join-Path $env:USERPROFILE '.local\\bin'; "
                  "New-Item -ItemType Directory -Force -Path $d | Out-Null; "
                  "Invoke-WebRequest -UseBasicParsing -Uri " + ps_single_quoted(url) +
                      " -OutFile (Join-Path $d 'cloudflared.exe'); "
                      "Write-Output 'installed'"};
    }
    return out;
  }
  if (cmd.argv.empty()) return out;
  std::string first = ascii_lower(cmd.argv[0]);
  if (first == "open" || first == "/usr/bin/open") {
    if (cmd.argv.size() >= 3 && cmd.argv[1] == "-R") {
      out.argv = {"explorer", "/select,", normalize_path(cmd.argv[2], '\\')};
    } else if (cmd.argv.size() >= 2 && cmd.argv[1] != "-R") {
      out.shell_open = normalize_path(cmd.argv[1], '\\');
      out.argv = {"cmd.exe"};
      out.raw_line = "cmd.exe /d /c exit 0";
    }
    return out;
  }
  if (ends_with_ci(first, ".cmd") || ends_with_ci(first, ".bat")) {
    if (auto exe = _resolve_cmd_shim(cmd.argv[0])) {
      out.argv[0] = *exe;
      return out;
    }
    std::vector<std::string> rest(cmd.argv.begin() + 1, cmd.argv.end());
    out.argv = {"cmd", "/c"};
    out.argv.insert(out.argv.end(), cmd.argv.begin(), cmd.argv.end());
    out.raw_line = cmd_batch_line(cmd.argv[0], rest);
  }
  return out;
}

NoticeText clean_notice_win(const std::string& title, const std::string& body) {
  return {cut_chars(title.empty() ? std::string("Quillory") : title, 120), cut_chars(body, 200)};
}

NoticeText clean_notice_mac(const std::string& title, const std::string& body) {
  auto clean = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\') continue;
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += c == '"' ? '\'' : (c == '\n' || c == '\r') ? ' ' : c;
    }
    return trim_ascii(out);
  };
  std::string t = cut_chars(clean(title), 120);
  return {t.empty() ? "Quillory" : t, cut_chars(clean(body), 200)};
}

std::vector<std::string> powershell_notice_argv() {
  // The values come in through the environment, so nothing the user wrote is ever parsed as
  // script; a balloon needs some text, hence the space for an empty body.
  std::string script =
      "& { param([string]$t, [string]$b); if (-not $b) { $b = ' ' }; "
      "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
      "$n = New-Object System.Windows.Forms.NotifyIcon; "
      "$n.Icon = [System.Drawing.SystemIcons]::Information; $n.Visible = $true; "
      "$n.ShowBalloonTip(5000, $t, $b, [System.Windows.Forms.ToolTipIcon]::Info); "
      "Start-Sleep -Seconds 6; $n.Dispose() }";
  script.append(" $env:").append(NOTICE_TITLE_VAR).append(" $env:").append(NOTICE_BODY_VAR);
  return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::vector<std::string> powershell_folder_argv() {
  std::string script =
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
      "Add-Type -AssemblyName System.Windows.Forms; "
      "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
      "$d.Description = '작업 폴더를 선택하세요'; "
      "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($d.SelectedPath) }";
  return {"powershell", "-NoProfile", "-Sta", "-ExecutionPolicy", "Bypass", "-Command", script};
}

std::string folder_from_dialog_output(const std::string& out) {
  std::string p = trim_ascii(out);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

}  // namespace quillory
