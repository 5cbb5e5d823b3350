#include "server/static_files.h"

#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

const std::map<std::string, std::string> STATIC_TYPES = {
    {".js", "application/javascript"}, {".css", "text/css"},   {".json", "application/json"},
    {".png", "image/png"},             {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},             {".svg", "image/svg+xml"}, {".webp", "image/webp"},
    {".ico", "image/x-icon"},          {".woff2", "font/woff2"},
};

const std::map<std::string, std::string> VIEW_TYPES = {
    {".html", "text/html"},       {".htm", "text/html"},   {".md", "text/plain"},
    {".txt", "text/plain"},       {".csv", "text/plain"},  {".py", "text/plain"},
    {".js", "text/plain"},        {".css", "text/css"},    {".json", "application/json"},
    {".png", "image/png"},        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},        {".webp", "image/webp"}, {".svg", "image/svg+xml"},
    {".pdf", "application/pdf"},
};

namespace {

std::string ext_of(const fs::path& p) { return lower(p.extension().string()); }

// Inserts `text` just before the first `marker`; nothing when the marker is absent.
std::string insert_before(const std::string& page, const std::string& marker, const std::string& text) {
  auto at = page.find(marker);
  if (at == std::string::npos) return page;
  return page.substr(0, at) + text + page.substr(at);
}

// (X-Content-Type-Options: nosniff is on every answer already.)
void mark_untrusted(Ctx& ctx) { ctx.res.set_header("Content-Security-Policy", UNTRUSTED_CSP); }

}  // namespace

std::string main_page_html(const std::string& page, const std::string* css, const std::string* js) {
  std::string out = page;
  if (css) out = insert_before(out, "</head>", "<style>" + *css + "</style>");
  if (js) out = insert_before(out, "</body>", "<script>" + *js + "</script>");
  return out;
}

void route_main_page(Ctx& ctx) {
  const Paths& p = paths();
  auto page = read_file(fs::path(p.STATIC) / "index.html");
  if (!page) {
    ctx.send_error(404, "not found");
    return;
  }
  auto css = read_file(fs::path(p.DATA_DIR) / "custom.css");
  auto js = read_file(fs::path(p.DATA_DIR) / "custom.js");
  ctx.send_page(main_page_html(*page, css ? &*css : nullptr, js ? &*js : nullptr));
}

void route_pet_page(Ctx& ctx) {
  auto page = read_file(fs::path(paths().STATIC) / "pet.html");
  if (!page) {
    ctx.send_error(404, "not found");
    return;
  }
  ctx.send_page(*page);
}

void _send_static(Ctx& ctx, const std::string& rest_encoded) {
  const Paths& p = paths();
  std::string rest = httplib::detail::decode_url(rest_encoded, false);
  bool upload = starts_with(rest, "uploads/");
  fs::path root = fs::path(upload ? p.UPLOADS_DIR : p.STATIC).lexically_normal();
  std::string root_s = root.string();
  if (!root_s.empty() && root_s.back() == '/') root_s.pop_back();
  fs::path file = (root / (upload ? rest.substr(8) : rest)).lexically_normal();
  // A NUL would cut the name short when the file is opened.
  bool ok = rest.find('\0') == std::string::npos && starts_with(file.string(), root_s + "/");
  // Links are followed only to where they really lead, and that must still be inside the
  // root: a run may plant a link to any file of the user in the uploads folder.
  std::optional<fs::path> real, real_root;
  if (ok) {
    real = real_path(file);
    real_root = real_path(root);
    ok = real && real_root && path_strictly_inside(*real, *real_root) && is_file(*real);
  }
  if (!ok) {
    ctx.send_error(404, "not found");
    return;
  }
  auto data = read_file(*real);
  if (!data) {
    ctx.send_error(404, "not found");
    return;
  }
  auto t = STATIC_TYPES.find(ext_of(file));
  ctx.res.set_header("Cache-Control", "no-store");
  if (upload) mark_untrusted(ctx);
  ctx.send_raw(200, *data, t == STATIC_TYPES.end() ? "application/octet-stream" : t->second);
}

void _send_view(Ctx& ctx, const std::string& rel_query) {
  std::string rel = httplib::detail::decode_url(rel_query, false);
  auto base = real_path(WORKDIR());
  bool ok = !rel.empty() && base && rel.find('\0') == std::string::npos;
  std::optional<fs::path> file;
  if (ok) {
    file = real_path(*base / rel);
    ok = file && path_strictly_inside(*file, *base) && is_file(*file);
  }
  if (ok) {
    // No hidden component, neither in the resolved file nor in the name asked for.
    for (const auto& part : file->lexically_relative(*base))
      if (starts_with(part.string(), ".")) ok = false;
    for (const auto& part : fs::path(rel))
      if (part != "." && part != ".." && starts_with(part.string(), ".")) ok = false;
  }
  if (!ok) {
    ctx.send_error(404, "not allowed");
    return;
  }
  auto t = VIEW_TYPES.find(ext_of(*file));
  if (t == VIEW_TYPES.end()) {
    ctx.send_error(404, "unsupported type");
    return;
  }
  auto data = read_file(*file);
  if (!data) {
    ctx.send_error(404, "not allowed");
    return;
  }
  std::string ctype = t->second;
  if (starts_with(ctype, "text") || ctype == "application/json" || ctype == "image/svg+xml") ctype += "; charset=utf-8";
  mark_untrusted(ctx);
  ctx.send_raw(200, *data, ctype);
}

void route_static(Ctx& ctx) { _send_static(ctx, ctx.path.substr(std::string("/static/").size())); }

void route_view(Ctx& ctx) { _send_view(ctx, ctx.query("path")); }

}  // namespace quillory
