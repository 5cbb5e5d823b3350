#include "workspace/files.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>

#include "core/board_db.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/regex.h"
#include "util/strings.h"
#include "workspace/artifacts.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

const std::set<std::string, std::less<>> UPLOAD_EXTS = {
    ".bash", ".c",    ".conf", ".cpp",  ".css",  ".csv",      ".env",  ".gif",  ".gitignore", ".go",
    ".gs",   ".h",    ".hpp",  ".htm",  ".html", ".ini",      ".java", ".jpeg", ".jpg",       ".js",
    ".json", ".jsx",  ".kt",   ".log",  ".markdown", ".md",   ".pdf",  ".php",  ".png",       ".py",
    ".rb",   ".rs",   ".scss", ".sh",   ".sql",  ".swift",    ".toml", ".ts",   ".tsv",       ".tsx",
    ".txt",  ".vue",  ".webp", ".xml",  ".yaml", ".yml",
};

const std::set<std::string, std::less<>> EXCLUDED_DIRS = {
    ".git", ".idea", ".venv", ".cache", ".vscode", "venv", "Library", "uploads", "__pycache__", "node_modules",
};

std::string type_ext(const std::string& media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/webp") return ".webp";
  if (media_type == "application/pdf") return ".pdf";
  if (starts_with(media_type, "text/")) return ".txt";
  return "";
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient base64: characters outside the alphabet are skipped, decoding ends at the padding
// that completes a group; a group left incomplete without it is an error.
std::optional<std::string> b64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned acc = 0;
  int quad = 0, pads = 0;
  for (unsigned char c : in) {
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) {
        // The padding closes a group of two or three characters: one or two more bytes.
        if (quad == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
        else {
          out.push_back(static_cast<char>((acc >> 10) & 0xFF));
          out.push_back(static_cast<char>((acc >> 2) & 0xFF));
        }
        return out;
      }
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    pads = 0;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++quad == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      quad = 0;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

std::string b64_encode(std::string_view in) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(tab[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(tab[(v >> 18) & 63]);
    out.push_back(tab[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? tab[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string stored_base(const std::string& stem) {
  static const Regex other("[^\\w.\\-]+");
  std::string base = utf8_cut(other.replace(utf8_sanitize(stem), "_"), 60);
  return base.empty() ? "upload" : base;
}

// Writes a new file of the uploads folder, never over an existing one: `name` gives the
// file name for a fresh random suffix, tried again when that name is taken. Its path, or nullopt.
std::optional<std::string> store_upload(const std::function<std::string(const std::string&)>& name,
                                        const std::string& bytes) {
  fs::path dir = paths().UPLOADS_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = dir / name(random_hex(3));
    if (write_file_atomic(p, bytes, 0600, false)) return p.string();
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

struct Walk {
  std::string q;
  size_t cap;
  size_t scanned = 0;
  std::vector<std::string> found;
  bool stopped = false;
};

bool wanted(const Walk& w, const std::string& rel) { return w.q.empty() || contains(fold_lower(rel), w.q); }

void walk_folder(const fs::path& dir, const std::string& rel_dir, Walk& w) {
  std::vector<std::pair<std::string, fs::path>> dirs, files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = nfc(it->path().filename().string());
    std::error_code e2;
    if (it->is_directory(e2)) dirs.emplace_back(name, it->path());
    else files.emplace_back(name, it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, fs::path>> enter;
  for (auto& [name, path] : dirs) {
    if (EXCLUDED_DIRS.count(name) || starts_with(name, ".")) continue;
    std::string rel = rel_dir + name + "/";
    if (wanted(w, rel)) w.found.push_back(rel);
    std::error_code e3;
    // A link to a folder is offered but not followed: it may lead anywhere, even back up.
    if (!fs::is_symlink(path, e3)) enter.emplace_back(rel, path);
  }
  for (auto& [name, path] : files) {
    if (starts_with(name, ".")) continue;
    ++w.scanned;
    std::string rel = rel_dir + name;
    if (wanted(w, rel)) w.found.push_back(rel);
  }
  if (w.scanned > w.cap || w.found.size() > 600) {
    w.stopped = true;
    return;
  }
  for (auto& [rel, path] : enter) {
    walk_folder(path, rel, w);
    if (w.stopped) return;
  }
}

json file_failure() { return json{{"ok", false}}; }

json copy_result(const std::string& text, bool with_text) {
  if (!set_clipboard_text(text)) return file_failure();
  size_t chars = utf8_length(text);
  json r{{"ok", true}, {"chars", chars}};
  if (with_text) r["text"] = chars > COPY_TEXT_MAX ? json(nullptr) : json(text);
  return r;
}

}  // namespace

namespace {

// The media type and the still encoded data of a data URL.
std::optional<std::pair<std::string_view, std::string_view>> split_data_url(std::string_view text) {
  if (!starts_with(text, "data:")) return std::nullopt;
  size_t i = 5;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '+' || c == '/' || c == '-')) break;
    ++i;
  }
  if (text.substr(i, 8) != ";base64,") return std::nullopt;
  return std::pair{text.substr(5, i - 5), text.substr(i + 8)};
}

}  // namespace

std::optional<DataUrl> parse_data_url(std::string_view text) {
  auto parts = split_data_url(text);
  if (!parts) return std::nullopt;
  auto bytes = b64_decode(parts->second);
  if (!bytes) return std::nullopt;
  return DataUrl{std::string(parts->first), std::move(*bytes)};
}

std::optional<json> save_upload(const std::string& data_url, const std::string& name) {
  auto parts = split_data_url(data_url);
  if (!parts) return std::nullopt;
  std::string media = lower(parts->first);
  fs::path given = fs::path(name).filename();
  std::string ext = lower(given.extension().string());
  if (ext.empty()) ext = type_ext(media);
  if (!UPLOAD_EXTS.count(ext)) {
    std::string shown = !ext.empty() ? ext : !media.empty() ? media : "?";
    return json{{"error", "지원하지 않는 형식입니다 (" + shown + "). 이미지·텍스트·PDF만 가능합니다."}};
  }
  auto bytes = b64_decode(parts->second);
  if (!bytes) return std::nullopt;
  if (bytes->empty() || bytes->size() > UPLOAD_MAX) return json{{"error", "파일이 너무 큽니다 (30MB 이하)."}};
  const std::string base = stored_base(given.stem().string());
  auto p = store_upload([&](const std::string& suffix) { return base + "_" + suffix + ext; }, *bytes);
  if (!p) return std::nullopt;
  return json{{"path", *p}};
}

json clipboard_image() {
  ClipboardImage img = clipboard_png(CLIPBOARD_IMAGE_MAX);
  if (!img.tool)
    return json{{"path", nullptr},
                {"error", "클립보드 도구가 없습니다. wl-clipboard(wl-paste) 또는 xclip을 설치하세요."}};
  if (!img.error.empty())
    return json{{"path", nullptr}, {"error", "클립보드의 이미지를 읽지 못했습니다: " + utf8_sanitize(img.error)}};
  if (img.png.empty() || img.png.size() > CLIPBOARD_IMAGE_MAX) return json{{"path", nullptr}};
  auto ms = static_cast<long long>(now_seconds() * 1000);
  auto p = store_upload([&](const std::string& suffix) { return "paste_" + std::to_string(ms) + "_" + suffix + ".png"; },
                        img.png);
  if (!p) return json{{"path", nullptr}};
  return json{{"path", *p}, {"dataUrl", "data:image/png;base64," + b64_encode(img.png)}};
}

std::vector<std::string> list_files(const std::string& q_in, size_t limit) {
  Walk w;
  w.q = fold_lower(nfc(q_in));
  w.cap = w.q.empty() ? 8000 : 100000;
  auto root = real_path(WORKDIR());
  if (root && is_dir(*root)) walk_folder(*root, "", w);
  struct Keyed {
    int group;
    size_t len;
    std::string path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(w.found.size());
  for (auto& p : w.found) {
    std::string_view last = p;
    if (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    keyed.push_back({contains(fold_lower(last), w.q) ? 0 : 1, utf8_length(p), p});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.len != b.len) return a.len < b.len;
    return a.path < b.path;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < keyed.size() && i < limit; ++i) out.push_back(std::move(keyed[i].path));
  return out;
}

json card_search(const std::string& q_in, size_t limit) {
  const std::string q = fold_lower(trim(q_in));
  std::vector<json> rows;
  {
    auto c = db();
    rows = c.query(
        "SELECT id, title, status FROM cards WHERE workdir=? AND COALESCE(archived,0)=0 ORDER BY id DESC LIMIT 200",
        {WORKDIR()});
  }
  json out = json::array();
  for (auto& r : rows) {
    if (out.size() >= limit) break;
    std::string id = std::to_string(r.value("id", 0LL));
    std::string title = r["title"].is_string() ? r["title"].get<std::string>() : "";
    if (!q.empty() && !starts_with(id, q) && !contains(fold_lower(title), q)) continue;
    out.push_back(json{{"id", r["id"]}, {"title", title}, {"status", r["status"]}});
  }
  return out;
}

json reveal_in_finder(const std::string& path) {
  auto f = _safe_artifact(path);
  return json{{"ok", f && reveal_file(*f)}};
}

json open_file_external(const std::string& path) {
  auto f = _safe_artifact(path);
  return json{{"ok", f && open_file(*f)}};
}

json copy_file_clipboard(const std::string& path) {
  auto f = _safe_artifact(path);
  if (!f) return file_failure();
  auto data = read_file(*f);
  if (!data) return file_failure();
  return copy_result(utf8_sanitize(*data), true);
}

json copy_text_clipboard(const std::string& text) { return copy_result(utf8_sanitize(text), false); }

}  // namespace quillory
