/*
 * Manages sub-agent definitions kept as Markdown files in several folders, from listing to
 * editing, and hands them to the CLI. The folder order from _agent_dirs drives the lookups, and
 * parse_agent turns each file into a JSON record. Two slug lists on disk, shared and hidden,
 * decide which records list_agents returns; both are changed through change_list under a lock for
 * each file. The resulting list becomes the roster, passed to the CLI inline or as a file when it
 * is long. Saving patches the front matter line by line, so unrelated lines keep their text.
 */
#include "workspace/agents.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "core/settings.h"
#include "engine/claude_cli.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

const std::vector<std::string> AGENT_SHAPES = {"default", "cat", "dog", "robot", "slime", "penguin"};

namespace {

// A body that contains one of these is taken to have its own recall steps and is left as it is.
// The text memory_wrap adds contains them too, so wrapping a wrapped body changes nothing.
const char* const RECALL_MARKERS[] = {"회상", "STEP 0", "[기록]", "golden.md", "journal.md", "agent_memory"};

std::string strip_chars(const std::string& s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

std::string lstrip_lf(const std::string& s) {
  size_t b = s.find_first_not_of('\n');
  return b == std::string::npos ? "" : s.substr(b);
}

// Where the front-matter block closes: the line feed of "\n---", or npos.
size_t front_matter_close(const std::string& text) {
  // The search starts at index 3, so an empty block, "---" directly followed by a line feed and
  // "---", closes at 3. The result is the position of that line feed; callers add 4 to get past
  // the closing mark.
  if (!starts_with(text, "---")) return std::string::npos;
  return text.find("\n---", 3);
}

// Falls back to a normalized absolute path when there is no real path, so a folder that does not
// exist yet can still be compared.
fs::path resolved(const fs::path& p) {
  if (auto r = real_path(p)) return *r;
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

bool is_outside(const std::string& dir) { return resolved(dir) != resolved(AGENTS_DIR()); }

// `.md` names of a folder in code-point order; empty when it cannot be read.
std::vector<std::string> md_slugs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test drops a file called just ".md", whose slug would be empty.
    if (name.size() > 3 && ends_with(name, ".md")) out.push_back(name.substr(0, name.size() - 3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One unreadable or badly encoded file must not stop a whole listing, so the error becomes an
// empty result and callers skip that file.
std::optional<json> try_parse(const std::string& dir, const std::string& slug) {
  try {
    return parse_agent((fs::path(dir) / (slug + ".md")).string());
  } catch (...) {
    return std::nullopt;
  }
}

std::string list_path(const char* name) { return (fs::path(WORKDIR()) / ".claude" / name).string(); }

// A file that is missing, does not parse or holds something other than an array reads as an empty
// list.
std::vector<std::string> read_list(const std::string& path) {
  std::vector<std::string> out;
  auto text = read_file(path);
  if (!text) return out;
  json v = parse_json_or(*text, json());
  if (!v.is_array()) return out;
  // Elements that are not strings stay as their JSON text, so a 5 becomes "5" and is written back
  // as a string at the next change.
  for (auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : dump_json(e));
  return out;
}

void write_list(const std::string& path, const std::vector<std::string>& items) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  write_file_atomic(path, dump_json(json(items)));
}

// Two clicks at once must not lose one: each list's read-change-write holds its own lock.
std::mutex& list_lock(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // This lock covers only the lookup. Entries are never erased, so the returned reference stays
  // valid after it is released.
  std::lock_guard lk(guard);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Turning on appends the slug if absent; turning off drops each copy of it. Either way repeated
// items collapse to the first one: a, b, a with c turned on becomes a, b, c. Returns the list as
// it was handed to the writer.
std::vector<std::string> change_list(const std::string& path, const std::string& slug, bool on) {
  std::lock_guard lk(list_lock(path));
  std::vector<std::string> items = read_list(path), out;
  std::set<std::string> seen;
  if (on && std::find(items.begin(), items.end(), slug) == items.end()) items.push_back(slug);
  for (auto& s : items) {
    if (!on && s == slug) continue;
    if (seen.insert(s).second) out.push_back(s);
  }
  write_list(path, out);
  return out;
}

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The key names the agent's memory folder under the home directory, so an agent that gets a new
// name is pointed at a different folder.
std::string memory_wrap(const std::string& body, const std::string& key) {
  for (const char* m : RECALL_MARKERS)
    if (contains(body, m)) return body;
  std::string mem = paths().HOME + "/.claude/agent_memory/" + key;
  return "[STEP 0 - 회상] 작업 시작 전, 아래 경로에서 자신의 학습 내역을 읽어라 (파일이 없으면 스킵):\n"
         "  " + mem + "/golden.md  — 반복 검증된 핵심 교훈\n"
         "  " + mem + "/journal.md — 최근 작업 기록\n\n" +
         body +
         "\n\n[마지막 STEP - 기록] 작업 완료 후, 이번 작업에서 배운 핵심·주의사항이 있으면 " + mem +
         "/journal.md 에 날짜와 한 줄 요약으로 추가하라 (파일이 없으면 새로 생성).";
}

}  // namespace

bool is_agent_shape(const std::string& s) { return std::find(AGENT_SHAPES.begin(), AGENT_SHAPES.end(), s) != AGENT_SHAPES.end(); }

bool is_hex_color(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  // Taking `unsigned char` matters: isxdigit is undefined for the negative values a plain char can
  // have with bytes above 127.
  return std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The order counts: single quotes inside double quotes both go, but double quotes inside single
// quotes stay.
std::string unquote_value(const std::string& v) { return strip_chars(strip_chars(trim(v), '"'), '\''); }

// Without a closing mark the whole text is the body and no key is read, even if it starts with
// "---".
FrontMatter read_front_matter(const std::string& text) {
  FrontMatter fm;
  size_t close = front_matter_close(text);
  if (close == std::string::npos) {
    fm.body = text;
    return fm;
  }
  fm.present = true;
  for (auto& line : split(trim(text.substr(3, close - 3)), '\n')) {
    auto colon = line.find(':');
    // Lines without a colon, such as list items or blank lines, are skipped rather than treated as
    // errors.
    if (colon == std::string::npos) continue;
    fm.keys[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  // Whatever follows the closing mark on its own line becomes the start of the body.
  fm.body = lstrip_lf(text.substr(close + 4));
  return fm;
}

json parse_agent(const std::string& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  // Sanitizing leaves valid text alone, so a difference means the file holds invalid bytes.
  if (utf8_sanitize(*text) != *text) throw std::runtime_error("not UTF-8: " + path);
  std::string slug = fs::path(path).filename().string();
  if (ends_with(slug, ".md")) slug.resize(slug.size() - 3);
  FrontMatter fm = read_front_matter(*text);
  // Tells a missing key from an empty one. The fallback to the slug below applies only to a
  // missing `name`; an empty `name:` stays empty, and _agents_json then uses the file slug.
  auto key = [&](const char* k) -> std::optional<std::string> {
    auto it = fm.keys.find(k);
    if (it == fm.keys.end()) return std::nullopt;
    return it->second;
  };
  std::string color = unquote_value(key("deskcolor").value_or(""));
  // `deskcolor` wins over `color`, and it is also the key save_agent writes, so a saved color
  // takes effect while the file's own `color` line stays untouched.
  if (color.empty()) color = unquote_value(key("color").value_or(""));
  std::string shape = trim(key("shape").value_or(""));
  if (shape.empty()) shape = "default";
  std::string created = lower(trim(key("console_created").value_or("")));
  return {
      {"file", slug},
      {"name", key("name").value_or(slug)},
      {"label", unquote_value(key("label").value_or(""))},
      {"description", trim(key("description").value_or(""))},
      {"model", key("model").value_or("")},
      {"tools", key("tools").value_or("")},
      {"color", color},
      {"shape", shape},
      {"console_created", created == "true" || created == "1" || created == "yes"},
      {"body", fm.body},
      {"raw", *text},
  };
}

std::vector<std::string> _agent_dirs() {
  std::vector<std::string> dirs = {(fs::path(paths().HOME) / ".claude" / "agents").string()};
  fs::path projects = fs::path(WORKDIR()) / "projects";
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_directory(projects, ec))
    for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
  // Directory iteration has no fixed order. Sorting makes it repeatable which project wins when
  // two define the same slug.
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    fs::path d = projects / n / ".claude" / "agents";
    if (is_dir(d)) dirs.push_back(d.string());
  }
  // Must stay last: list_agents lets later folders override earlier ones, and find_agent_file
  // picks the last match when saving.
  dirs.push_back(AGENTS_DIR());
  return dirs;
}

std::vector<std::string> read_shared_agents() { return read_list(list_path("shared_agents.json")); }
std::vector<std::string> read_hidden_agents() { return read_list(list_path("hidden_agents.json")); }

// Hiding beats sharing, and a slug from an outside folder appears only if shared. When a slug
// turns up again in a later folder, its record replaces the earlier one but keeps the earlier
// position. A shared agent that also exists in the working folder thus shows the local content,
// with `external` false, at the place of the outside one.
json list_agents() {
  std::vector<std::string> shared = read_shared_agents(), hidden = read_hidden_agents();
  std::vector<json> order;
  std::map<std::string, size_t> place;
  for (auto& dir : _agent_dirs()) {
    bool outside = is_outside(dir);
    for (auto& slug : md_slugs(dir)) {
      if (in(hidden, slug) || (outside && !in(shared, slug))) continue;
      auto rec = try_parse(dir, slug);
      // A later copy that cannot be parsed leaves the earlier record in place.
      if (!rec) continue;
      (*rec)["external"] = outside;
      (*rec)["shared"] = outside;
      auto it = place.find(slug);
      if (it == place.end()) {
        place[slug] = order.size();
        order.push_back(std::move(*rec));
      } else {
        order[it->second] = std::move(*rec);
      }
    }
  }
  return json(order);
}

// Offers the outside agents for sharing, so hidden or unshared ones are included. Here the first
// folder holding a slug wins, unlike in list_agents where the last does.
json list_global_agents() {
  std::vector<std::string> shared = read_shared_agents();
  std::set<std::string> seen;
  json out = json::array();
  for (auto& dir : _agent_dirs()) {
    if (!is_outside(dir)) continue;
    for (auto& slug : md_slugs(dir)) {
      if (seen.count(slug)) continue;
      auto rec = try_parse(dir, slug);
      if (!rec) continue;
      // Marked only after a successful parse, so a broken copy does not block a readable one in a
      // later folder.
      seen.insert(slug);
      (*rec)["loaded"] = in(shared, slug);
      out.push_back(std::move(*rec));
    }
  }
  return out;
}

json list_hidden_agents() {
  std::vector<std::string> hidden = read_hidden_agents();
  json out = json::array();
  if (hidden.empty()) return out;
  std::set<std::string> seen;
  for (auto& dir : _agent_dirs()) {
    for (auto& slug : md_slugs(dir)) {
      if (!in(hidden, slug) || seen.count(slug)) continue;
      auto rec = try_parse(dir, slug);
      if (!rec) continue;
      seen.insert(slug);
      std::string label = json_str(*rec, "label");
      if (label.empty()) label = json_str(*rec, "name");
      if (label.empty()) label = slug;
      out.push_back({{"file", slug}, {"label", label}});
    }
  }
  // Hidden slugs with no readable file still get an entry labelled by the slug, so they can be
  // shown and unhidden.
  for (auto& slug : hidden)
    if (seen.insert(slug).second) out.push_back({{"file", slug}, {"label", slug}});
  return out;
}

// Slugs are trimmed before they are stored, since the listings compare them exactly. The reply
// carries the whole list after the change.
json share_agent(const std::string& slug_in, bool on) {
  std::string slug = trim(slug_in);
  if (slug.empty()) return {{"error", "slug 필요"}};
  return {{"ok", true}, {"shared", change_list(list_path("shared_agents.json"), slug, on)}};
}

json hide_agent(const std::string& slug_in, bool on) {
  std::string slug = trim(slug_in);
  if (slug.empty()) return {{"ok", false}, {"error", "slug required"}};
  return {{"ok", true}, {"hidden", change_list(list_path("hidden_agents.json"), slug, on)}};
}

// The stored setting is checked again on reading, field by field, so one bad value falls back to
// its default without losing the others.
json _main_agent_cfg() {
  json m = setting("main_agent", json::object());
  if (!m.is_object()) m = json::object();
  std::string label = trim(json_str(m, "label"));
  std::string color = json_str(m, "color");
  std::string shape = json_str(m, "shape");
  return {{"label", label.empty() ? std::string(MAIN_AGENT_LABEL) : label},
          {"color", is_hex_color(color) ? color : std::string(MAIN_AGENT_COLOR)},
          {"shape", is_agent_shape(shape) ? shape : std::string("default")}};
}

// Fields that are missing or invalid are saved as defaults, not kept from the previous setting:
// passing only a label resets color and shape.
json save_main_agent(const json& fields_in) {
  json fields = fields_in.is_object() ? fields_in : json::object();
  std::string label = utf8_cut(trim(json_str(fields, "label")), 40);
  if (label.empty()) label = MAIN_AGENT_LABEL;
  std::string color = json_str(fields, "color");
  if (!is_hex_color(color)) color = MAIN_AGENT_COLOR;
  std::string shape = trim(json_str(fields, "shape", "default"));
  if (!is_agent_shape(shape)) shape = "default";
  json cfg = {{"label", label}, {"color", color}, {"shape", shape}};
  settings_update([&](json& r) { r["main_agent"] = cfg; });
  return {{"ok", true}, {"main_agent", cfg}};
}

// Uses ordered_json because the plain type would sort the members by key. Two agents with the same
// name share one member: the later one's content at the earlier one's position.
nlohmann::ordered_json _agents_json() {
  auto table = run_settings().MODEL_ARGS;
  nlohmann::ordered_json roster = nlohmann::ordered_json::object();
  for (auto& a : list_agents()) {
    std::string name = json_str(a, "name");
    std::string key = trim(name.empty() ? json_str(a, "file") : name);
    if (key.empty()) continue;
    std::string desc = json_str(a, "description");
    if (desc.empty()) desc = json_str(a, "label");
    if (desc.empty()) desc = key;
    nlohmann::ordered_json member = nlohmann::ordered_json::object();
    member["description"] = desc;
    member["prompt"] = memory_wrap(json_str(a, "body"), key);
    std::string model = trim(json_str(a, "model"));
    // No model, or "inherit", leaves the field out. A name found in the table is replaced by its
    // entry; others are passed on unchanged.
    if (!model.empty() && lower(model) != "inherit") {
      auto it = table.find(model);
      member["model"] = it == table.end() ? model : it->second;
    }
    roster[key] = std::move(member);
  }
  return roster;
}

// Each failure ends in an empty argument list, so a run starts without a roster instead of not
// starting.
std::vector<std::string> _agents_args() {
  try {
    auto roster = _agents_json();
    if (roster.empty()) return {};
    // The replacing error handler keeps invalid UTF-8 from making the dump throw.
    std::string text = roster.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() <= PROMPT_ARG_MAX) return {"--agents", text};
    // One argument holds at most 128 KiB; a longer roster goes by file, which the CLI also
    // takes. Named by its content, so runs started at once never write each other's file.
    fs::path dir = fs::path(paths().DATA_DIR) / "rosters";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path file = dir / (sha256_hex(text) + ".json");
    // A file that already holds this text is not written again. A missing one compares as
    // different and is created, readable by its owner only.
    if (read_file(file) != text && !write_file_atomic(file, text, 0600)) return {};
    return {"--agents", file.string()};
  } catch (...) {
    return {};
  }
}

// Text without an opening mark gets a new block in front, and text whose block never closes is
// returned unchanged. Otherwise matching key lines are replaced where they stand and the remaining
// updates are appended. With `shape: cat`, a block holding only `name: a` becomes `name: a`
// followed by `shape: cat`.
std::string _patch_frontmatter(const std::string& raw, const FrontMatterUpdates& updates) {
  if (updates.empty()) return raw;
  if (!starts_with(raw, "---")) {
    std::string head = "---\n";
    for (size_t i = 0; i < updates.size(); ++i)
      head += (i ? "\n" : "") + updates[i].first + ": " + updates[i].second;
    return head + "\n---\n\n" + lstrip_lf(raw);
  }
  size_t close = front_matter_close(raw);
  if (close == std::string::npos) return raw;
  std::string stretch = strip_chars(raw.substr(3, close - 3), '\n');
  std::vector<std::string> lines = stretch.empty() ? std::vector<std::string>{} : split(stretch, '\n');
  std::set<std::string> done;
  // Indented lines fail the first-character test, so nested keys of the same name are not touched.
  for (auto& line : lines) {
    // A key line: a letter or underscore, then letters, digits, "_" or "-", spaces, a colon.
    if (line.empty() || !(std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_')) continue;
    size_t i = 1;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-')) ++i;
    std::string key = line.substr(0, i);
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != ':') continue;
    // Repeated lines of one key are all rewritten. read_front_matter takes the last of them, so
    // changing just the first would have no effect.
    for (auto& [k, v] : updates)
      if (k == key) {
        line = k + ": " + v;
        done.insert(k);
      }
  }
  for (auto& [k, v] : updates)
    if (!done.count(k)) {
      lines.push_back(k + ": " + v);
      done.insert(k);
    }
  std::string out = "---\n";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  // The rest starts with the line feed before the closing mark, so none is added here.
  return out + raw.substr(close);
}

// The slug goes into the path unchecked; save_agent makes sure it is a bare name before calling.
std::optional<std::string> find_agent_file(const std::string& slug, bool last) {
  std::optional<std::string> found;
  for (auto& dir : _agent_dirs()) {
    fs::path p = fs::path(dir) / (slug + ".md");
    if (!is_file(p)) continue;
    found = p.string();
    if (!last) break;
  }
  return found;
}

bool save_agent(const std::string& slug, const std::string& raw, const std::string& label,
                const std::string& color, const std::string& shape) {
  if (!is_bare_name(slug) || trim(raw).empty()) return false;
  auto path = find_agent_file(slug, true);
  if (!path) return false;
  FrontMatterUpdates updates;
  std::string l = trim(label);
  // Inner double quotes are removed because the value is wrapped in them. The color below is
  // quoted since an unquoted # would start a comment in YAML.
  if (!l.empty()) updates.emplace_back("label", "\"" + replace_all(l, "\"", "") + "\"");
  if (is_hex_color(color)) updates.emplace_back("deskcolor", "\"" + color + "\"");
  if (is_agent_shape(shape)) updates.emplace_back("shape", shape);
  std::string text = _patch_frontmatter(raw, updates);
  auto current = read_file(*path);
  // The old content must reach the `.bak` file before the original is replaced; if that fails, the
  // agent file is left as it was. There is one backup, overwritten by each save.
  if (!current || !write_file_atomic(*path + ".bak", *current)) return false;
  return write_file_atomic(*path, text);
}

// Touches only the working folder's own definition. The file is renamed, not removed; with the new
// ending md_slugs no longer lists it, and an outside copy that is shared shows up again.
bool delete_agent(const std::string& slug) {
  if (!is_bare_name(slug)) return false;
  fs::path p = fs::path(AGENTS_DIR()) / (slug + ".md");
  if (!is_file(p)) return false;
  std::error_code ec;
  fs::rename(p, fs::path(p.string() + ".deleted"), ec);
  return !ec;
}

}  // namespace quillory
