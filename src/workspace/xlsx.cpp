// Cells of the first sheet of an Office Open XML workbook, for the page's table preview.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <set>

#include "util/strings.h"
#include "workspace/artifacts.h"

namespace quillory {

namespace {

// Past this a member is not read: a preview of 500 rows never needs a bigger sheet, and a
// small archive may unpack to gigabytes.
constexpr zip_uint64_t MEMBER_MAX = 100ull * 1024 * 1024;

struct ReadError {
  std::string text;
};

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

std::string member_text(zip_t* z, const char* name) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen(z, name, 0), zip_fclose);
  if (!f) throw ReadError{zip_strerror(z)};
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw ReadError{zip_file_strerror(f.get())};
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > MEMBER_MAX) throw ReadError{std::string(name) + ": too large"};
  }
  return out;
}

// Elements are compared by local name, with the prefix the root element binds to the
// SpreadsheetML namespace (or none, when it is the default one). Workbooks declare their
// namespaces on the root; a declaration further down is not followed.
class Names {
 public:
  explicit Names(pugi::xml_node root) {
    for (auto a : root.attributes()) {
      std::string_view n = a.name();
      if (!is_main(a.value())) continue;
      if (n == "xmlns") prefixes_.insert("");
      else if (starts_with(n, "xmlns:")) prefixes_.insert(std::string(n.substr(6)));
    }
  }
  bool is(pugi::xml_node n, std::string_view local) const {
    if (n.type() != pugi::node_element) return false;
    std::string_view name = n.name();
    auto colon = name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    std::string_view loc = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return loc == local && prefixes_.count(std::string(prefix)) > 0;
  }

 private:
  static bool is_main(std::string_view uri) {
    return uri == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
           uri == "http://purl.oclc.org/ooxml/spreadsheetml/main";
  }
  std::set<std::string> prefixes_;
};

// Depth first below `top` without recursion (a hostile file may nest deeply); `fn` answers
// whether to go into the node's children.
template <class Fn>
void walk_below(pugi::xml_node top, Fn fn) {
  pugi::xml_node cur = top.first_child();
  while (cur) {
    if (fn(cur) && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && cur != top && !cur.next_sibling()) cur = cur.parent();
    if (!cur || cur == top) break;
    cur = cur.next_sibling();
  }
}

std::string t_texts(const Names& ns, pugi::xml_node top) {
  std::string out;
  walk_below(top, [&](pugi::xml_node n) {
    if (ns.is(n, "t")) out += n.text().get();
    return true;
  });
  return out;
}

pugi::xml_document parse_xml(const std::string& text, const char* what) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) throw ReadError{std::string(what) + ": " + r.description()};
  return doc;
}

std::vector<std::string> shared_strings(zip_t* z) {
  std::vector<std::string> out;
  if (zip_name_locate(z, "xl/sharedStrings.xml", 0) < 0) return out;
  auto doc = parse_xml(member_text(z, "xl/sharedStrings.xml"), "sharedStrings.xml");
  auto root = doc.document_element();
  Names ns(root);
  for (auto si : root.children())
    if (ns.is(si, "si")) out.push_back(t_texts(ns, si));
  return out;
}

std::optional<std::string> first_sheet(zip_t* z) {
  std::optional<std::string> best;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string_view s = name;
    if (starts_with(s, "xl/worksheets/sheet") && ends_with(s, ".xml") && (!best || s < *best)) best = std::string(s);
  }
  return best;
}

std::string cell_value(const Names& ns, pugi::xml_node c, const std::vector<std::string>& strings) {
  std::string_view type = c.attribute("t").value();
  if (type == "inlineStr") {
    for (auto is : c.children())
      if (ns.is(is, "is")) return t_texts(ns, is);
    return "";
  }
  std::string v;
  for (auto e : c.children())
    if (ns.is(e, "v")) {
      v = e.text().get();
      break;
    }
  if (type == "s") {
    auto idx = parse_int(v);
    if (idx && *idx >= 0 && static_cast<unsigned long long>(*idx) < strings.size()) return strings[*idx];
  }
  return v;
}

json rows_of(zip_t* z, size_t max_rows, size_t max_cols) {
  auto strings = shared_strings(z);
  auto sheet = first_sheet(z);
  json rows = json::array();
  if (!sheet) return json{{"rows", rows}};
  auto doc = parse_xml(member_text(z, sheet->c_str()), sheet->c_str());
  auto root = doc.document_element();
  Names ns(root);
  if (max_rows == 0) return json{{"rows", rows}};
  walk_below(doc, [&](pugi::xml_node n) {
    if (rows.size() >= max_rows) return false;
    if (!ns.is(n, "row")) return true;
    std::vector<std::string> cells;
    size_t width = 1;
    for (auto c : n.children()) {
      if (!ns.is(c, "c")) continue;
      size_t col = static_cast<size_t>(col_idx(c.attribute("r").value()));
      std::string v = cell_value(ns, c, strings);
      width = std::max(width, col + 1);
      if (col >= max_cols) continue;
      if (cells.size() <= col) cells.resize(col + 1);
      cells[col] = std::move(v);
    }
    cells.resize(std::min(width, max_cols));
    rows.push_back(std::move(cells));
    return false;
  });
  return json{{"rows", rows}};
}

// Opens the archive from the source `make` creates and reads its cells.
template <class Make>
json read_archive(Make make, size_t max_rows, size_t max_cols) {
  zip_error_t ze;
  zip_error_init(&ze);
  Archive a;
  zip_source_t* src = make(&ze);
  if (src) {
    a.z = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!a.z) zip_source_free(src);
  }
  std::string msg = a.z ? "" : zip_error_strerror(&ze);
  zip_error_fini(&ze);
  if (!a.z) return json{{"error", "읽기 실패: " + msg}};
  try {
    return rows_of(a.z, max_rows, max_cols);
  } catch (const ReadError& e) {
    return json{{"error", "읽기 실패: " + utf8_sanitize(e.text)}};
  } catch (const std::bad_alloc&) {
    return json{{"error", "읽기 실패: out of memory"}};
  }
}

}  // namespace

int col_idx(std::string_view ref) {
  long long n = 0;
  for (char ch : ref) {
    char c = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (c < 'A' || c > 'Z') continue;
    // Far past the 16,384 columns a sheet may have; it only needs to stay above every cut.
    n = std::min<long long>(n * 26 + (c - 'A' + 1), 1LL << 30);
  }
  return static_cast<int>(std::max<long long>(n - 1, 0));
}

json read_xlsx(const std::string& path, size_t max_rows, size_t max_cols) {
  auto f = _safe_artifact(path);
  if (!f) return json{{"error", "파일을 찾을 수 없습니다."}};
  return read_archive([&](zip_error_t* ze) { return zip_source_file_create(f->c_str(), 0, -1, ze); },
                      max_rows, max_cols);
}

json read_xlsx_bytes(std::string_view data, size_t max_rows, size_t max_cols) {
  return read_archive([&](zip_error_t* ze) { return zip_source_buffer_create(data.data(), data.size(), 0, ze); },
                      max_rows, max_cols);
}

}  // namespace quillory
