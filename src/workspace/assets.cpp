/*
 * Lists the knowledge files of the working folder and its projects by category, and returns the
 * text of a single file. list_assets rebuilds the tiers from disk, picks one, and tier_categories
 * fills its categories with a flat scanner, a recursive one and one for skill folders. Each hit
 * goes through asset_item, which also reads the file for its description. Nothing is kept between
 * calls. asset_content does not consult the listing: it checks the path it is given against the
 * allowed folders on its own.
 */
#include "workspace/assets.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/commands.h"

namespace quillory {

namespace {

struct Tier {
  std::string id, label;
  fs::path base;
};

// The global tier goes in first and without any check, so the result is never empty; list_assets
// relies on this when it takes all.front().
std::vector<Tier> tiers() {
  fs::path wd = WORKDIR();
  std::vector<Tier> out = {{"global", "전역", wd}};
  for (const auto& n : sorted_names(wd / "projects")) {
    fs::path base = wd / "projects" / n;
    if (is_dir(base) && is_file(base / "CLAUDE.md")) out.push_back({n, n, base});
  }
  return out;
}

json asset_item(const std::string& name, const fs::path& p) {
  std::error_code ec;
  // ec stays clear when p is not a regular file, so a folder gets size 0. A file that vanishes
  // between the two calls sets ec, and the item then reports 0 instead of the error value of
  // file_size.
  auto size = is_file(p) ? fs::file_size(p, ec) : 0;
  return {{"name", name}, {"path", p.string()}, {"size", ec ? 0 : size}, {"desc", _first_desc(p.string())}};
}

// Files with the suffix directly in `dir`, in name order.
void direct_files(const fs::path& dir, const std::string& suffix, json& items) {
  for (const auto& n : sorted_names(dir))
    if (ends_with(n, suffix) && is_file(dir / n)) items.push_back(asset_item(n, dir / n));
}

// Depth first from the top: a folder's files in name order, then its sub-folders in the
// order the file system lists them (links to folders are not followed). Named relative to `top`.
void walk_files(const fs::path& top, const fs::path& dir, const std::string& suffix, json& items, int depth = 0) {
  // The top folder is depth 0, so folders down to depth 64 are read and deeper ones are left out
  // silently.
  if (depth > 64) return;
  std::vector<std::string> files;
  std::vector<fs::path> subs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the link itself, so a linked folder never enters subs and a cycle of
    // links cannot be walked.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) subs.push_back(it->path());
    else if (!is_dir(it->path())) {
      std::string n = it->path().filename().string();
      if (ends_with(n, suffix)) files.push_back(n);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& n : files) {
    fs::path p = dir / n;
    // The relative name keeps files of equal name apart: with top "reports", the file
    // reports/may/a.md is listed as "may/a.md".
    items.push_back(asset_item(p.lexically_relative(top).string(), p));
  }
  for (const auto& s : subs) walk_files(top, s, suffix, items, depth + 1);
}

// Sub-folders of a skills folder, each pointing at its SKILL.md when it has one.
json skills_in(const fs::path& dir) {
  json items = json::array();
  for (const auto& n : sorted_names(dir)) {
    if (!is_dir(dir / n)) continue;
    fs::path md = dir / n / "SKILL.md";
    // Without a SKILL.md the folder itself is listed, with size 0 and an empty description, since
    // _first_desc reads only files.
    items.push_back(asset_item(n, is_file(md) ? md : dir / n));
  }
  return items;
}

json category(const char* cat, json items) { return {{"cat", cat}, {"items", std::move(items)}}; }

// The order of the pushes is the order of the result. Categories without items are still listed,
// except the working folder's skills.
json tier_categories(const Tier& t) {
  const fs::path& b = t.base;
  const bool global = t.id == "global";
  json cats = json::array();
  json md = json::array();
  if (is_file(b / "CLAUDE.md")) md.push_back(asset_item("CLAUDE.md", b / "CLAUDE.md"));
  cats.push_back(category("CLAUDE.md", md));
  if (global) {
    json agents = json::array();
    direct_files(b / ".claude" / "agents", ".md", agents);
    cats.push_back(category("에이전트", agents));
  }
  json reports = json::array();
  // Two separate walks put all .html reports ahead of all .md ones instead of mixing them by name.
  walk_files(b / "reports", b / "reports", ".html", reports);
  walk_files(b / "reports", b / "reports", ".md", reports);
  cats.push_back(category("리포트", reports));
  for (auto [cat, folder, suffix] : {std::tuple{"메모리", "memory", ".md"}, std::tuple{"워크플로우", "workflows", ".md"},
                                     std::tuple{"도구", "tools", ".py"}}) {
    json items = json::array();
    direct_files(b / folder, suffix, items);
    cats.push_back(category(cat, items));
  }
  json knowledge = json::array();
  walk_files(b / "knowledge", b / "knowledge", ".md", knowledge);
  cats.push_back(category("지식", knowledge));
  json local_skills = skills_in(b / ".claude" / "skills");
  if (!local_skills.empty()) cats.push_back(category("스킬 (작업폴더)", local_skills));
  if (global) cats.push_back(category("스킬 (전역)", skills_in(fs::path(paths().HOME) / ".claude" / "skills")));
  return cats;
}

}  // namespace

json list_tiers() {
  json out = json::array();
  for (const auto& t : tiers()) out.push_back({{"id", t.id}, {"label", t.label}, {"base", t.base.string()}});
  return out;
}

json list_assets(const std::string& tier) {
  auto all = tiers();
  // Stays in place when no tier has the requested id.
  const Tier* chosen = &all.front();
  // The first tier of the id: a project folder named "global" must not stand in for the working folder.
  for (const auto& t : all)
    if (t.id == tier) {
      chosen = &t;
      break;
    }
  json ids = json::array();
  for (const auto& t : all) ids.push_back({{"id", t.id}, {"label", t.label}});
  return {{"tier", chosen->id}, {"tiers", ids}, {"cats", tier_categories(*chosen)}};
}

std::optional<std::string> asset_content(const std::string& path) {
  // A NUL ends a path early at the system call, so such a string is refused before it is resolved.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Both sides are compared as real paths, after links and ".." are resolved. A root counts as
  // inside itself, and a root that does not resolve is passed over.
  auto in_roots = [](const fs::path& real) {
    for (const fs::path& root : {fs::path(WORKDIR()), fs::path(paths().HOME) / ".claude" / "skills"}) {
      auto r = real_path(root);
      if (r && (real == *r || path_strictly_inside(real, *r))) return true;
    }
    return false;
  };
  auto real = real_path(expand_user(path, paths().HOME));
  if (!real || !in_roots(*real)) return std::nullopt;
  fs::path file = *real;
  if (is_dir(file)) {
    // The skill file is resolved too: a link in it must not lead out of the allowed folders.
    auto skill = real_path(file / "SKILL.md");
    if (!skill || !in_roots(*skill)) return std::nullopt;
    file = *skill;
  }
  std::error_code ec;
  // Pipes and devices stop here, before a read that could block on them.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  return utf8_sanitize(*text);
}

}  // namespace quillory
