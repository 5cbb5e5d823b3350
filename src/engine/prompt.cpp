#include "engine/prompt.h"

#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "core/board_db.h"
#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/commands.h"

namespace quillory {

// The rule texts are sent to the model byte for byte; edit them only on purpose.
const char* const SELFDEV_HINT_TEMPLATE = R"TXT([콘솔 개발 모드] 이 콘솔(Vantrelle)의 코드는 %s 에 있다 — app=서버, static/index.html=화면, static/assets/office.js=오피스 캔버스. 콘솔 기능 추가·수정 요청이면 이 파일들을 직접 고쳐라. 화면(html/js) 수정은 사용자가 브라우저 새로고침으로, 서버(app) 수정은 Settings의 '콘솔 재시작' 버튼으로 적용된다.

)TXT";

const char* const ORCH_HINT = R"TXT([오케스트레이터] 착수 전 사용 가능한 서브에이전트들의 description을 먼저 확인하라. 이 일에 맞는 에이전트가 있으면 네가 직접 처리하지 말고 Task 도구로 그 에이전트에게 위임(subagent_type=에이전트 이름)하고, 결과를 검수해 보고하라. 특히 웹 검색·리서치·링크 수집, 데이터·수치 분석, 문서·HTML 제작처럼 전문 에이전트가 있을 법한 작업은 직접 WebSearch/작성하지 말고 위임을 우선한다. 맞는 에이전트가 없을 때만 직접 처리하라. (이어서 진행하는 경우에도 동일하게 적용)

)TXT";

const char* const CONSOLE_RULES = R"TXT([콘솔 운영 규칙] 작업 중 사용자의 결정·승인·정보가 필요하거나, 큰 단계를 끝내고 중간 점검을 받고 싶으면 — 답변 맨 끝에 다음 한 줄만 남기고 턴을 끝내라:
@@ASK@@ <사용자에게 물을 질문 또는 점검 요청>
그러면 콘솔이 이 작업을 Review로 옮기고, 사용자 답을 받아 같은 세션을 이어서 진행시킨다. 정말로 다 끝났을 때만 이 마커 없이 결과로 끝내라.
[선택지 질문] 사용자가 고르기만 하면 되는 질문이면, 평문 대신 JSON 배열로 제시하라 — 콘솔이 버튼으로 보여주고 클릭으로 답을 받는다(사용자는 '직접 입력'으로 자유 답변도 항상 가능). 한 번에 여러 개를 물어도 콘솔이 하나씩 순서대로 보여주니, 정할 게 여럿이면 한 번에 묶어서 물어라:
@@ASK@@ [{"q":"질문(마크다운 가능)","options":["선택지 A","선택지 B","선택지 C"],"multi":false}]
각 항목 — q=질문 한 줄, options=2~4개 권장, multi=복수 선택 허용(기본 false·생략 가능). 여러 질문이면 배열에 객체를 더 넣어라. 자유 서술형 답이 필요한 질문은 JSON 없이 평문으로 물어라.
[권한 막힘 안내] 도구(터미널/python 등) 실행 권한이 없어 막히면, 사용자는 비개발자다 — 터미널 명령·설정 변경 같은 기술적 방법을 제시하지 말고, 딱 한 줄로 쉽게 끝내라: '@@ASK@@ 이 작업을 끝내려면 전체 권한 허용이 필요합니다. 콘솔의 [허용하고 계속] 버튼을 눌러 주세요.'
[민감 파일 작업] ~/.claude/ 안의 파일(설정·에이전트·스킬·명령어 등)은 claude가 '민감 파일'로 막아 어떤 권한으로도 네가 직접 생성·수정·삭제할 수 없다(자기수정 방지). 이때는 포기하거나 수동 안내하지 말고, 원하는 파일 작업을 답변 맨 끝에 아래 블록으로 보고하면 콘솔이 사용자 승인을 받아 직접 실행한다:
@@ZEM_APPLY@@
rm <삭제할 절대경로>
cp <작업폴더에 미리 쓴 새 내용 파일> <대상 절대경로>   # 생성·수정: 최종 내용을 작업폴더(.zem_stage/ 등)에 먼저 쓰고 그 파일을 cp
mv <원본 절대경로> <대상 절대경로>
@@END_APPLY@@
한 줄에 한 작업, 여러 줄 가능. 수정/생성은 반드시 최종 내용을 작업폴더에 먼저 쓴 뒤 cp로 지정하라(콘솔은 파일을 그대로 옮길 뿐 내용을 만들지 않는다).
[연결 자산] 외부 서비스 연동 요청:
· MCP 커넥터(Figma·Notion·Slack 등)는 터미널에서 `claude mcp add ...`(또는 OAuth)로 추가하면 된다. 추가 후 사용자는 Assets 탭의 '연결 자산'에서 카드로 보고 관리한다.
· API 키(Google·Gemini 등 단순 문자열 키)는 사용자가 값을 알려주면 답변 맨 끝에 아래 블록으로 보고하라. 콘솔이 사용자 승인을 받아 금고(vault)에 저장한다. 키 값은 이 블록에만 적고 본문에 반복 출력하지 마라:
@@ZEM_VAULT@@
<키 이름> | <제공자> | <키 값>
@@END_VAULT@@

── 일감 ──
)TXT";

std::string selfdev_hint() { return replace_all(SELFDEV_HINT_TEMPLATE, "%s", paths().BASE); }

std::string run_head(bool selfdev) {
  std::string head = selfdev ? selfdev_hint() : std::string();
  head += ORCH_HINT;
  head += CONSOLE_RULES;
  return head;
}

// White space as Python's str.isspace sees it (what users of the CLI's own tools expect):
// Unicode spaces and separators plus U+001C..U+001F and U+0085, but not U+180E, which
// PCRE2's \s still counts.
#define QY_WS R"(\t\n\x{0b}\f\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})"

const Regex& _MENTION_RE() {
  static const Regex re("(?:^|[" QY_WS "])@([^" QY_WS "@]+)");
  return re;
}

const Regex& _CARD_REF_RE() {
  static const Regex re("(?:^|[" QY_WS "])#(\\d+)");
  return re;
}

const Regex& _DATAURI_RE() {
  static const Regex re("data:[^;," QY_WS "]+;base64,[A-Za-z0-9+/=]+");
  return re;
}

namespace {

const Regex& ws_run_re() {
  static const Regex re("[" QY_WS "]+");
  return re;
}

#undef QY_WS

const char* const IMG_EXT[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".ico", ".pdf"};

bool is_image_name(const std::string& mention) {
  std::string l = lower(mention);
  return std::any_of(std::begin(IMG_EXT), std::end(IMG_EXT), [&](const char* e) { return ends_with(l, e); });
}

// The number a run of Unicode decimal digits stands for (as int() reads "٣" or "３");
// nullopt when it does not fit, since no card can have such an id.
std::optional<long long> decimal_value(std::string_view digits) {
  long long v = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(digits.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(digits.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || utf8proc_category(cp) != UTF8PROC_CATEGORY_ND) return std::nullopt;
    // Decimal digits come in runs of ten, 0 to 9, so a digit's value is its place in the run.
    utf8proc_int32_t start = cp;
    while (start > 0 && utf8proc_category(start - 1) == UTF8PROC_CATEGORY_ND) --start;
    int d = static_cast<int>((cp - start) % 10);
    if (v > (LLONG_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    p += n;
    left -= n;
  }
  return v;
}

// Length in bytes of the first `max_chars` characters when they are valid UTF-8 (all of
// `s` when it is shorter); nullopt at the first invalid byte. Lets the usual file skip
// copying passes over bytes that are cut off anyway.
std::optional<size_t> valid_prefix(std::string_view s, size_t max_chars) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, chars = 0;
  while (i < n && chars < max_chars) {
    if (i + 8 <= n && chars + 8 <= max_chars) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        chars += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) len = 1, cp = c;
    else if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
    else return std::nullopt;
    if (i + len > n) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return std::nullopt;
    i += len;
    ++chars;
  }
  return i;
}

struct Roots {
  std::optional<fs::path> work, uploads;
  bool allows(const fs::path& real) const {
    return (work && path_strictly_inside(real, *work)) || (uploads && path_strictly_inside(real, *uploads));
  }
};

std::optional<std::string> folder_block(const std::string& mention, const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    entries.emplace_back(std::move(name), is_dir(it->path()));
  }
  std::sort(entries.begin(), entries.end());
  std::string listing;
  for (size_t i = 0; i < entries.size() && i < MAX_DIR_ENTRIES; ++i) {
    if (i) listing += '\n';
    listing += "- " + entries[i].first + (entries[i].second ? "/" : "");
  }
  if (entries.empty()) listing = "(빈 폴더)";
  if (entries.size() > MAX_DIR_ENTRIES)
    listing += "\n…(외 " + std::to_string(entries.size() - MAX_DIR_ENTRIES) + "개)";
  std::string shown = mention;
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return "===== 첨부 폴더: " + shown + " =====\n폴더입니다. 안의 항목:\n" + listing;
}

std::optional<std::string> file_block(const std::string& mention, const fs::path& file) {
  std::string head = "===== 첨부 파일: " + mention + " =====\n";
  // Only regular files are read: a pipe or device would block or never end.
  if (!is_file(file)) return std::nullopt;
  auto raw = read_file(file, MAX_FILE_BYTES);
  if (!raw) return std::nullopt;
  if (std::memchr(raw->data(), 0, raw->size()))
    return head +
           "(바이너리 파일이라 내용을 텍스트로 붙일 수 없습니다. 엑셀(.xlsx) 등은 CSV로 내보내거나, 터미널 "
           "권한으로 적절한 도구(예: python)로 직접 읽어 처리하세요.)";
  // Text before the first "data:" is neither changed nor moved by the data URI pass.
  size_t first_uri = raw->find("data:");
  auto kept = valid_prefix(*raw, MAX_FILE_CHARS);
  if (kept && (first_uri == std::string::npos || *kept <= first_uri)) {
    head.append(*raw, 0, *kept);
    return head;
  }
  return head + utf8_cut(_strip_datauris(utf8_sanitize(*raw)), MAX_FILE_CHARS);
}

std::optional<std::string> mention_block(const std::string& mention, const Roots& roots, const std::string& workdir) {
  // A path cannot hold a NUL byte; the system call would silently cut it there.
  if (mention.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(mention);
  if (!p.is_absolute()) p = fs::path(workdir) / p;
  auto real = real_path(p);
  if (!real || !roots.allows(*real)) return std::nullopt;
  if (is_dir(*real)) return folder_block(mention, *real);
  if (is_image_name(mention))
    return "===== 첨부 이미지: " + mention +
           " =====\n반드시 Read 도구로 이 파일을 열어, 화면에 실제로 보이는 내용만 근거로 답하라(추측 금지).";
  return file_block(mention, *real);
}

}  // namespace

std::string _strip_frontmatter(const std::string& text) {
  if (!starts_with(text, "---")) return text;
  size_t close = text.find("\n---", 3);
  if (close == std::string::npos) return text;
  size_t b = close + 4;
  while (b < text.size() && (text[b] == '\n' || text[b] == '\r')) ++b;
  return text.substr(b);
}

std::string _strip_datauris(const std::string& text) { return _DATAURI_RE().replace(text, "[이미지/데이터 생략]"); }

std::string _expand_slash(const std::string& text) {
  std::string s = ltrim(text);
  if (!starts_with(s, "/")) return text;
  std::string_view rest = std::string_view(s).substr(1);
  auto gap = ws_run_re().search(rest);
  std::string name(gap ? rest.substr(0, gap->begin()) : rest);
  std::string args = gap ? trim(rest.substr(gap->begin())) : std::string();
  if (name.empty()) return text;
  auto file = command_file(name);
  if (!file) return text;
  auto raw = read_file(*file);
  if (!raw) return text;
  std::string body = _strip_frontmatter(utf8_sanitize(*raw));
  if (contains(body, "$ARGUMENTS")) body = replace_all(body, "$ARGUMENTS", args);
  else if (!args.empty()) body += "\n\n[사용자 입력] " + args;
  return "[슬래시 커맨드 /" + name + "]\n\n" + body;
}

std::string _expand_mentions(const std::string& text) {
  std::vector<std::string> blocks;
  const std::string workdir = WORKDIR();

  std::vector<std::string> mentions;
  std::set<std::string> seen;
  _MENTION_RE().for_each(text, [&](const RegexMatch& m) {
    std::string t(m.str(1));
    if (seen.insert(t).second) mentions.push_back(std::move(t));
    return true;
  });
  if (!mentions.empty()) {
    Roots roots{real_path(workdir), real_path(paths().UPLOADS_DIR)};
    for (const auto& mention : mentions) {
      if (auto b = mention_block(mention, roots, workdir)) blocks.push_back(std::move(*b));
      if (blocks.size() >= MAX_FILE_BLOCKS) break;
    }
  }

  std::vector<long long> refs;
  std::set<long long> seen_refs;
  _CARD_REF_RE().for_each(text, [&](const RegexMatch& m) {
    auto n = decimal_value(m.str(1));
    if (n && seen_refs.insert(*n).second) refs.push_back(*n);
    return true;
  });
  if (!refs.empty() && blocks.size() < MAX_BLOCKS) {
    auto c = db();  // one lock for all references of this text
    for (long long n : refs) {
      if (blocks.size() >= MAX_BLOCKS) break;
      auto row = c.query_one("SELECT title, result, question FROM cards WHERE id=? AND workdir=?", {n, workdir});
      if (!row) continue;
      std::string title = row_text(*row, "title");
      if (title.empty()) title = "카드 #" + std::to_string(n);
      std::string body = trim(row_text(*row, "result"));
      if (body.empty()) body = trim(row_text(*row, "question"));
      if (body.empty()) body = "(결과 없음)";
      blocks.push_back("===== 참조 카드 #" + std::to_string(n) + ": \"" + title + "\" =====\n" +
                       utf8_cut(body, MAX_CARD_CHARS));
    }
  }

  size_t total = text.size();
  for (const auto& b : blocks) total += 2 + b.size();
  std::string out;
  out.reserve(total);
  out += text;
  for (const auto& b : blocks) out.append("\n\n").append(b);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

std::string expand_user_text(const std::string& text) { return _expand_mentions(_expand_slash(text)); }

std::string _task_context(long long task_id) {
  if (task_id <= 0) return "";
  std::string title, detail, category;
  {
    auto c = db();
    auto task = c.query_one("SELECT title, detail, category_id FROM tasks WHERE id=?", {task_id});
    if (!task) return "";
    title = row_text(*task, "title");
    detail = row_text(*task, "detail");
    if (long long cat = row_int(*task, "category_id"); cat != 0) {
      if (auto r = c.query_one("SELECT name FROM categories WHERE id=?", {cat})) category = row_text(*r, "name");
    }
  }  // the detail's expansion takes the database lock itself
  std::string out = "[업무 맥락] 이 작업은 일감 「";
  if (!category.empty()) out += "[" + category + "] ";
  out += title + "」의 일부입니다.\n";
  std::string d = trim(detail);
  if (!d.empty()) out += "일감 상세:\n" + expand_user_text(d) + "\n";
  out += "---\n";
  return out;
}

}  // namespace quillory
