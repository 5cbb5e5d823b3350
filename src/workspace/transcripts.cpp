#include "workspace/transcripts.h"


#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <simdjson.h>
#include <unordered_map>

#include "accounts/multi.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

namespace sj = simdjson::dom;

std::vector<std::string> _ma_projects_dirs() {
  std::vector<std::string> dirs{paths().PROJECTS_DIR};
  if (!_ma_enabled()) return dirs;
  // With several accounts each configuration folder has its own projects folder; the same
  // real folder is never searched twice.
  std::set<std::string> seen;
  if (auto r = real_path(dirs[0])) seen.insert(r->string());
  for (auto& d : _ma_extra_projects_dirs()) {
    auto r = real_path(d);
    if (!r || !is_dir(*r) || !seen.insert(r->string()).second) continue;
    dirs.push_back(d);
  }
  return dirs;
}

namespace {

// `<dir>/<session id>.jsonl` anywhere below `dir`.
std::vector<std::string> find_below(const std::string& dir, const std::string& file) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == file && it->is_regular_file(ec)) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace

std::vector<std::string> _find_session_jsonl(const std::string& session_id) {
  std::vector<std::string> found;
  if (!is_bare_name(session_id)) return found;
  const std::string file = session_id + ".jsonl";
  auto dirs = _ma_projects_dirs();
  std::error_code ec;
  for (auto& d : dirs) {
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / file;
      if (is_file(p)) found.push_back(p.string());
    }
    ec.clear();
  }
  if (!found.empty()) return found;
  for (auto& d : dirs)
    for (auto& p : find_below(d, file)) found.push_back(p);
  return found;
}

bool for_each_line(const std::string& path, const std::function<bool(std::string_view line)>& fn) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string line;
  char buf[65536];
  bool go = true;
  auto emit = [&]() {
    std::string clean = utf8_sanitize(line);
    line.clear();
    return fn(clean);
  };
  while (go) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n && go; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf + start, i - start);
      start = i + 1;
      go = emit();
    }
    if (go) line.append(buf + start, n - start);
  }
  if (go && !line.empty()) emit();
  std::fclose(f);
  return true;
}

std::string _newest_session_jsonl(const std::string& session_id) {
  std::string best;
  double best_t = -1;
  for (auto& p : _find_session_jsonl(session_id)) {
    double t = file_mtime(p).value_or(0);
    if (t > best_t) best = p, best_t = t;
  }
  return best;
}

bool for_each_transcript_line(const std::string& path,
                              const std::function<bool(std::string_view line)>& fn) {
  return for_each_line(path, [&](std::string_view line) { return trim(line).empty() ? true : fn(line); });
}

namespace {

// Every transcript reader parses lines with its own thread's parser, which keeps its buffers.
sj::parser& line_parser() {
  thread_local sj::parser p;
  return p;
}

// A line as a JSON object; false for anything else (not JSON, not an object, too deep).
bool parse_object(std::string_view line, sj::object& out) {
  sj::element doc;
  if (line_parser().parse(line.data(), line.size(), true).get(doc)) return false;
  return !doc.get_object().get(out);
}

std::string_view str_field(const sj::object& o, std::string_view key) {
  std::string_view s;
  if (o.at_key(key).get_string().get(s)) return {};
  return s;
}

bool true_field(const sj::object& o, std::string_view key) {
  bool b = false;
  return !o.at_key(key).get_bool().get(b) && b;
}

// `message` of a record: an object, or nothing (a value of any other kind counts as empty).
bool message_of(const sj::object& rec, sj::object& msg) { return !rec.at_key("message").get_object().get(msg); }

std::string text_of(const sj::element& content) {
  std::string_view s;
  if (!content.get_string().get(s)) return std::string(s);
  sj::array arr;
  if (content.get_array().get(arr)) return "";
  std::string out;
  bool first = true;
  for (sj::element item : arr) {
    std::string_view piece;
    bool take = false;
    sj::object block;
    if (!item.get_string().get(piece)) {
      take = true;
    } else if (!item.get_object().get(block) && str_field(block, "type") == "text") {
      take = true;
      piece = str_field(block, "text");
    }
    if (!take) continue;
    if (!first) out.push_back(' ');
    out.append(piece);
    first = false;
  }
  return out;
}

std::string message_text(const sj::object& rec) {
  sj::object msg;
  if (!message_of(rec, msg)) return "";
  sj::element content;
  if (msg.at_key("content").get(content)) return "";
  return text_of(content);
}

// Whether the line may carry `"isSidechain": true` at all; lines that cannot need no parse
// once everything else of a peek is known.
bool may_be_side(std::string_view line) {
  static constexpr std::string_view KEY = "\"isSidechain\"";
  for (size_t at = line.find(KEY); at != std::string_view::npos; at = line.find(KEY, at + 1)) {
    size_t i = at + KEY.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (line.substr(i, 4) == "true") return true;
  }
  return false;
}


// Bytes at the end of `s` that start a UTF-8 sequence the next read completes.
size_t incomplete_tail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string _extract_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string doc = dump_json(content);
  sj::element e;
  if (line_parser().parse(doc).get(e)) return "";
  return text_of(e);
}

std::string _clean_title_text(std::string_view text) {
  std::string_view t = text;
  size_t sep = t.find(TASK_SEPARATOR);
  if (sep != std::string_view::npos) t = t.substr(sep + TASK_SEPARATOR.size());
  size_t att = t.find(ATTACH_START);
  if (att != std::string_view::npos) t = t.substr(0, att);
  return collapse_ws(t);
}

bool _file_contains(const std::string& path, const std::string& lowered_query, size_t cap) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string text, chunk;
  size_t chars = 0;
  char buf[1 << 16];
  while (chars < cap) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    chunk.append(buf, n);
    size_t keep = incomplete_tail(chunk);
    std::string clean = utf8_sanitize(std::string_view(chunk).substr(0, chunk.size() - keep));
    chunk.erase(0, chunk.size() - keep);
    // Characters, not bytes: a cut inside the valid text at the first byte past the cap.
    size_t i = 0;
    for (; i < clean.size(); ++i) {
      if ((static_cast<unsigned char>(clean[i]) & 0xC0) == 0x80) continue;
      if (chars == cap) break;
      ++chars;
    }
    text.append(clean, 0, i);
  }
  std::fclose(f);
  return fold_lower(text).find(lowered_query) != std::string::npos;
}

SessionPeek _peek_session(const std::string& path, int max_scan) {
  SessionPeek pk;
  bool have_preview = false;
  for_each_line(path, [&](std::string_view line) {
    if (++pk.lines > max_scan) return false;
    if (trim(line).empty()) return true;
    bool known = have_preview && !pk.model.empty() && !pk.cwd.empty();
    // Once everything else is known only a possible side-chain mark needs a parse.
    if (known && (pk.side || !may_be_side(line))) return true;
    sj::object rec;
    if (!parse_object(line, rec)) return true;
    if (true_field(rec, "isSidechain")) pk.side = true;
    if (pk.cwd.empty()) pk.cwd = std::string(str_field(rec, "cwd"));
    sj::object msg;
    bool has_msg = message_of(rec, msg);
    if (pk.model.empty() && has_msg) pk.model = std::string(str_field(msg, "model"));
    if (!have_preview && str_field(rec, "type") == "user") {
      std::string title = _clean_title_text(utf8_cut(message_text(rec), 4000));
      if (!title.empty()) {
        pk.preview = utf8_cut(title, 120);
        have_preview = true;
      }
    }
    return true;
  });
  return pk;
}

namespace {

struct PeekEntry {
  double mtime = 0;
  std::shared_ptr<const SessionPeek> peek;
};

std::mutex _peek_lock;
std::unordered_map<std::string, PeekEntry>& _peek_cache() {
  static std::unordered_map<std::string, PeekEntry> cache;
  return cache;
}

}  // namespace

std::shared_ptr<const SessionPeek> peek_entry(const std::string& path, double mtime) {
  {
    std::lock_guard lk(_peek_lock);
    auto it = _peek_cache().find(path);
    if (it != _peek_cache().end() && it->second.mtime == mtime) return it->second.peek;
  }
  // Read outside the lock: two threads may both read a file, the last store wins.
  auto peek = std::make_shared<const SessionPeek>(_peek_session(path));
  std::lock_guard lk(_peek_lock);
  _peek_cache()[path] = PeekEntry{mtime, peek};
  return peek;
}

SessionPeek _peek_cached(const std::string& path) {
  auto m = file_mtime(path);
  return m ? *peek_entry(path, *m) : SessionPeek{};
}

std::vector<SessionMessage> _read_session_file(const std::string& path) {
  std::vector<SessionMessage> out;
  std::string current;                        // the agent the main line last delegated to
  std::map<std::string, std::string> by_use;  // tool_use id -> agent name
  for_each_transcript_line(path, [&](std::string_view line) {
    sj::object rec;
    if (!parse_object(line, rec)) return true;
    std::string_view type = str_field(rec, "type");
    if (type != "user" && type != "assistant") return true;
    bool side = true_field(rec, "isSidechain");
    sj::object msg;
    sj::array blocks;
    if (type == "assistant" && !side && message_of(rec, msg) && !msg.at_key("content").get_array().get(blocks)) {
      for (sj::element b : blocks) {
        sj::object block, input;
        if (b.get_object().get(block) || str_field(block, "type") != "tool_use") continue;
        std::string_view name = str_field(block, "name");
        if (name != "Task" && name != "Agent") continue;
        if (block.at_key("input").get_object().get(input)) continue;
        std::string_view agent = str_field(input, "subagent_type");
        if (agent.empty()) continue;
        current = std::string(agent);
        std::string_view use = str_field(block, "id");
        if (!use.empty()) by_use[std::string(use)] = current;
      }
    }
    std::string text = message_text(rec);
    if (trim(text).empty()) return true;
    std::string sub;
    if (side) {
      sub = current;
    } else if (text.find(TASK_NOTIFICATION_TAG) != std::string::npos) {
      static constexpr std::string_view OPEN = "<tool-use-id>", CLOSE = "</tool-use-id>";
      size_t a = text.find(OPEN);
      size_t b = a == std::string::npos ? a : text.find(CLOSE, a + OPEN.size());
      if (b != std::string::npos) {
        auto it = by_use.find(trim(std::string_view(text).substr(a + OPEN.size(), b - a - OPEN.size())));
        if (it != by_use.end()) sub = it->second;
      }
    }
    out.push_back({std::string(type), std::move(text), side, std::move(sub)});
    return true;
  });
  return out;
}

int _session_ctx_pct(const std::string& path) {
  int64_t last = 0;
  for_each_transcript_line(path, [&](std::string_view line) {
    if (line.find("\"usage\"") == std::string_view::npos) return true;
    sj::object rec, msg, usage;
    if (!parse_object(line, rec) || str_field(rec, "type") != "assistant") return true;
    if (!message_of(rec, msg) || msg.at_key("usage").get_object().get(usage)) return true;
    int64_t sum = 0;
    for (const char* k : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      int64_t v = 0;
      if (!usage.at_key(k).get_int64().get(v) && v > 0) sum += v;
    }
    if (sum > 0) last = sum;
    return true;
  });
  return static_cast<int>(std::rint(static_cast<double>(last) / 2000.0));
}

std::string _ma_account_of_session(const std::string& session_id) {
  if (session_id.empty() || !_ma_enabled() || !is_bare_name(session_id)) return "";
  for (auto& a : _ma_accounts()) {
    std::string dir = json_str(a, "dir");
    if (!dir.empty() && !find_below((fs::path(dir) / "projects").string(), session_id + ".jsonl").empty())
      return json_str(a, "id");
  }
  return "main";
}

std::string _ma_migrate_session(const std::string& session_id, const std::string& account_id) {
  if (!_ma_enabled() || session_id.empty()) return "";
  std::string target;
  if (account_id == "main") {
    target = _ma_main_projects_dir();
  } else if (auto a = _ma_find(account_id)) {
    // An account whose folder is gone has nowhere to resume from: its folder is not made anew.
    std::string dir = json_str(*a, "dir");
    if (!dir.empty() && is_dir(dir)) target = (fs::path(dir) / "projects").string();
  }
  if (target.empty()) return "";
  auto found = _find_session_jsonl(session_id);
  if (found.empty()) return "";
  fs::path src = found.front();
  fs::path dest = fs::path(target) / src.parent_path().filename() / (session_id + ".jsonl");
  std::error_code ec;
  if (src == dest || fs::exists(dest, ec)) return dest.string();
  fs::create_directories(dest.parent_path(), ec);
  if (!fs::copy_file(src, dest, ec) || ec) return "";
  // The copy keeps the source's times, so listings order it as the original.
  auto t = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dest, t, ec);
  return dest.string();
}

}  // namespace quillory
