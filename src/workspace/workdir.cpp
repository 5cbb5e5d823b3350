#include "workspace/workdir.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "accounts/vault.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "util/fs.h"
#include "util/strings.h"
#include "workspace/agent_authoring.h"

namespace quillory {

const std::vector<std::string> WORKDIR_ASSET_DIRS = {"reports",   "workflows", "tools",         "knowledge",
                                                     "memory",    ".claude/agents", ".claude/skills"};

const char* const WORK_CONVENTIONS = R"(---

## 이 폴더는 Quillory 작업 폴더입니다

Quillory가 작업하는 공간입니다. 아래 규칙을 따릅니다.

### 작업 방식
- 일감은 칸반 카드로 들어옵니다. 카드 1장 = `claude` 1회 실행. 큰 일은 단계로 나눠 보고.
- 사용자 결정·중간 점검이 필요하면 답변 맨 끝에 `@@ASK@@ <질문>` 한 줄을 남기고 멈춘다 → 'Review' 칸으로 이동, 답을 받아 같은 세션을 이어서 진행.
- 머리로만 풀지 마라 — 매뉴얼이 있으면 매뉴얼대로, 도구가 있으면 도구를 쓴다.

### 입력 도구
- `@경로` : 그 파일 내용을 읽어 참고 (이미지는 Read 도구로 직접 봄).
- `/커맨드` : 보유 스킬·커맨드 실행.

### 산출물
- HTML·리포트 등 산출물은 `reports/` 폴더에 저장.
- 산출물은 사람이 읽고 결정하는 문서(보고서·기획·분석) 중심.

### 폴더 구조 (작업 자산)
- `reports/` 산출물 · `workflows/` 반복 절차서 · `tools/` 보조 스크립트 · `knowledge/` 방법론·지식 · `memory/` 핵심 사실·요약 · `.claude/agents/` 에이전트 · `.claude/skills/` 스킬

### 자산 먼저, 지식은 쌓는다
1. **착수 전 자산부터 읽어라** — `memory/`·`knowledge/`·`workflows/`·`tools/`를 먼저 훑어 이미 있는 지식·도구를 재사용한다. 같은 걸 다시 만들지 마라.
2. **재사용 가치가 있는 작업이면(일회성 단순 질문 제외) 끝에 자동으로 기록하라:**
   - 방법론·절차·분석법 → `knowledge/<주제>.md`
   - 핵심 사실·수치·결론 요약 → `memory/<주제>.md`
   - 각 기록에 **골든 패턴**(잘 통한 방식)과 **안티 패턴**(피해야 할 것)을 함께 적는다.
3. **자주 반복될 일 같으면 스킬로 승격 제안** — 같은 절차가 또 쓰일 듯하면 `workflows/`에 정리하고, 사용자에게 "이건 스킬로 만들까요?"라고 제안한다(반복 작업 → 워크플로우·스킬化).

### 일하는 4원칙
1. **행동 전에 생각** — 깔고 가는 가정을 밝히고, 모호하면 추측 말고 사용자에게 묻는다. 해석이 여러 개면 고르지 말고 선택지로 제시. 더 간단한 길이 보이면 말한다.
2. **단순함 우선** — 문제를 푸는 최소 산출물. 요청 안 한 기능·항목·"유연성/확장성/옵션" 금지. 1회용 코드에 일반화 금지.
3. **정확한 변경** — 손대야 하는 것만 손댄다. 안 망가진 거 리팩토링 금지, 기존 스타일에 맞춤. 관련 없는 것은 고치지 말고 **언급만** 한다.
4. **목표 기반** — 무엇이 '끝'인지(성공 기준)를 먼저 정하고 검증될 때까지 진행. 여러 단계면 단계+검증 계획을 짧게 먼저 보여준다.

### 사실 우선
- 한쪽만 보고 단정하지 마라. 실제 파일·코드를 확인한다.
- 문서·메모리가 현재 상태와 충돌하면 **현재(파일·코드)가 진실**. 추측으로 메우지 말고 사실을 보고한다.

### 보고하듯 말해
- 계획을 보일 땐 정확히 어떤 파일을 만들고 바꿀지 짚는다.
- 뭔가 터지면 고치기 전에 무슨 일인지 쉬운 말로 설명한다.
- 전문용어로 파묻지 말고, 결정에 필요한 것만 준다.

### 문제가 생겼을 때
- 만들기 전에 이미 있는 도구·파일·에이전트부터 확인한다. 진짜 없을 때만 새로 만든다.
- 터지면 ① 에러 읽기 → ② 고치기 → ③ 작동 확인 → ④ 재발 방지. 모든 에러는 시스템을 더 단단하게 만들 기회 — 같은 실패는 한 번만.
- 유료 API·크레딧을 쓰는 작업은 실행 전에 사용자에게 먼저 묻는다.

### 공용 모델 = 오케스트레이터
일감이 '모델 직접(공용)'으로 들어오면 너는 단순 실행자가 아니라 오케스트레이터다.
**작업 종류로 미리 나누지 말고, 항상 "이 일에 맞는 에이전트가 있는가?"를 먼저 본다.**

1. 사용 가능한 모든 서브에이전트의 description을 훑어 이 일에 맞는 에이전트를 찾는다.
   - 맞는 에이전트가 있으면 — 그게 질문이든 확인(코드 리뷰 등)이든 제작이든, 도메인이 무엇이든 상관없이 — **Task 도구로 그 에이전트(subagent_type = 에이전트 이름)에게 위임**하고, 결과를 검수해 사용자에게 보고한다.
   - 예) "코드 좀 확인해줘" + code-reviewer 존재 → 네가 답하지 말고 code-reviewer에게 위임. "HTML로 만들어줘" + HTML 라이터 존재 → HTML 라이터에게 위임.
2. 맞는 에이전트가 없을 때만 네가 직접 처리한다.
   - 짧고 단순하면 바로 답한다.
   - 단순치 않으면 직접 수행하되, "이런 전문 에이전트가 있으면 좋겠다"를 한 줄 제안한다(사용자가 '＋에이전트 생성' 판단).
3. **무시 금지.** 어느 에이전트에 맞는지 애매하거나 범위 밖처럼 느껴져도, 그냥 넘기거나 무시하지 말고 `@@ASK@@`로 사용자에게 어느 방향인지 짧게 되묻는다.

일감에 담당 에이전트가 이미 지정돼 있으면(공용이 아니면) 네가 곧 그 에이전트다 — 위임 없이 직접 수행한다.

### 에이전트 관리
- 새 에이전트는 콘솔의 '＋에이전트 생성'으로 만든다.

---

꼼수 없이. 추측 없이. 사용자가 안 봐도 돌아가게.
)";

namespace {

constexpr double OVERVIEW_LIMIT_S = 120;

fs::path resolved_home() {
  std::error_code ec;
  fs::path h = fs::weakly_canonical(fs::path(paths().HOME), ec);
  return ec ? fs::path(paths().HOME) : h;
}

// Anything at `p`, a dangling link included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A move that never replaces what is at `to`, even when it appears after the check.
bool move_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a file system without the flag falls back to a check before the move.
  if (errno != EINVAL) return false;
#endif
  if (entry_exists(to)) return false;
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

std::string strip_all(std::string s, char q) {
  size_t b = s.find_first_not_of(q);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(q) - b + 1);
}

}  // namespace

std::optional<std::string> _safe_under_home(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path, paths().HOME)), ec);
  if (ec) return std::nullopt;
  fs::path r = fs::weakly_canonical(p, ec);
  // The part after the first missing folder is only tidied, and its ".." can lead back onto
  // an existing link ("missing/../link"): a second pass resolves that link too.
  if (!ec) r = fs::weakly_canonical(r, ec);
  if (ec) return std::nullopt;
  fs::path home = resolved_home();
  if (r != home && !path_strictly_inside(r, home)) return std::nullopt;
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

json browse_dir(const std::string& path) {
  fs::path home = resolved_home();
  fs::path shown = home;
  if (auto safe = _safe_under_home(path); safe && is_dir(*safe)) shown = *safe;
  json dirs = json::array();
  bool denied = false;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(shown, ec), end;
  if (ec == std::errc::permission_denied) denied = true;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (starts_with(name, ".")) continue;
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(name);
  }
  if (ec && !denied) names.clear();
  std::sort(names.begin(), names.end());
  for (auto& n : names) dirs.push_back(n);
  return {{"path", shown.string()},
          {"parent", shown == home ? json(nullptr) : json(shown.parent_path().string())},
          {"dirs", dirs},
          {"home", home.string()},
          {"denied", denied}};
}

bool has_claude_md(const std::string& path) {
  auto safe = _safe_under_home(path);
  return safe && is_file(fs::path(*safe) / "CLAUDE.md");
}

json pick_folder_answer() {
  FolderChoice c = pick_folder_native();
  if (!c.error.empty()) return {{"error", c.error}};
  if (c.cancelled) return {{"cancelled", true}};
  return {{"path", c.path}};
}

json make_dir(const std::string& parent, const std::string& name_in) {
  std::string name = trim(name_in);
  if (name.empty() || contains(name, "/") || contains(name, "\\") || contains(name, "..") ||
      contains(name, std::string_view("\0", 1)))
    return {{"error", "잘못된 폴더 이름"}};
  auto base = _safe_under_home(parent);
  if (!base) return {{"error", "홈 폴더 안에서만 만들 수 있습니다."}};
  fs::path target = fs::path(*base) / name;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return {{"error", ec.message()}};
  return {{"ok", true}, {"path", target.string()}};
}

std::string overview_prompt(const std::string& name, const std::string& purpose) {
  return "아래 '프로젝트 목적'을 바탕으로 CLAUDE.md 상단에 들어갈 '프로젝트 개요' 섹션을 한국어 마크다운으로 작성하라.\n"
         "포함: 한 줄 소개, 목표, 주요 작업/기능, 산출물 위치. 간결하게. 코드펜스·다른 설명 금지.\n\n"
         "[폴더명] " + name + "\n[프로젝트 목적]\n" + purpose;
}

std::string _build_project_claude_md(const std::string& path, const std::string& purpose) {
  std::string name = fs::path(path).filename().string();
  if (name.empty()) name = "프로젝트";
  std::string goal = trim(purpose);
  std::string overview;
  if (!goal.empty()) {
    // A failed run is no failure of the set-up: the purpose itself becomes the overview.
    if (auto text = _run_claude_sync(overview_prompt(name, purpose), "sonnet", OVERVIEW_LIMIT_S))
      overview = trim(*text);
  }
  if (overview.empty()) overview = "## 프로젝트 목적\n\n" + (goal.empty() ? std::string("(목적 미입력)") : goal);
  return "# " + name + "\n\n" + overview + "\n\n" + WORK_CONVENTIONS;
}

json setup_workdir(const std::string& path, const std::string& purpose) {
  auto safe = _safe_under_home(path);
  if (!safe) return {{"error", "홈 폴더 안의 경로만 가능합니다."}};
  fs::path dir = *safe;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {{"error", ec.message()}};
  for (const auto& sub : WORKDIR_ASSET_DIRS) {
    fs::create_directories(dir / sub, ec);
    if (ec) return {{"error", ec.message()}};
  }
  // The folder now exists: its real path, should a link have appeared on the way.
  if (auto real = real_path(dir)) dir = *real;
  fs::path md = dir / "CLAUDE.md";
  if (!entry_exists(md)) {
    // Never over a CLAUDE.md that appeared while the CLI wrote the overview.
    if (!write_file_atomic(md, _build_project_claude_md(dir.string(), purpose), 0644, false) && errno != EEXIST)
      return {{"error", std::strerror(errno)}};
  }
  set_workdir(dir.string());
  return {{"ok", true}, {"path", dir.string()}};
}

json open_workdir_finder() { return {{"ok", open_file(WORKDIR())}}; }

json remove_recent_workdir(const std::string& path) {
  const std::string p = trim(path);
  settings_update([&](json& r) {
    json kept = json::array();
    if (r.contains("recent_workdirs") && r["recent_workdirs"].is_array())
      for (auto& d : r["recent_workdirs"])
        if (!(d.is_string() && d.get<std::string>() == p)) kept.push_back(d);
    r["recent_workdirs"] = kept;
  });
  return {{"ok", true}};
}

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text_in) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string text = utf8_sanitize(text_in);
  size_t start = 0;
  while (start <= text.size()) {
    size_t brk = text.find_first_of("\r\n", start);
    std::string line = trim(std::string_view(text).substr(start, brk == std::string::npos ? std::string::npos : brk - start));
    start = brk == std::string::npos ? text.size() + 1 : brk + 1;
    if (line.empty() || starts_with(line, "#")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    std::string value = strip_all(strip_all(trim(std::string_view(line).substr(eq + 1)), '"'), '\'');
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != out.end()) it->second = value;
    else out.emplace_back(key, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> _parse_env_kv(const std::string& path) {
  auto text = read_file(path);
  if (!text) return {};
  return parse_env_text(*text);
}

json scan_workdir_assets() {
  fs::path wd = WORKDIR();
  json agents = json::array(), skills = json::array();
  for (const char* folder : {"agents", ".agents"})
    for (const auto& name : sorted_names(wd / folder))
      if (ends_with(name, ".md") && is_file(wd / folder / name)) agents.push_back(std::string(folder) + "/" + name);
  for (const auto& name : sorted_names(wd / "skills"))
    if (!starts_with(name, ".")) skills.push_back("skills/" + name);
  json env = nullptr;
  if (is_file(wd / ".env")) {
    auto held = vault_key_names();
    std::set<std::string> in_vault(held.begin(), held.end());
    json keys = json::array();
    for (const auto& [k, v] : _parse_env_kv((wd / ".env").string()))
      if (!v.empty() && !in_vault.count(k)) keys.push_back(k);
    if (!keys.empty()) env = {{"path", ".env"}, {"keys", keys}};
  }
  return {{"agents", agents}, {"skills", skills}, {"env", env}, {"mcp_ok", is_file(wd / ".mcp.json")}};
}

json organize_workdir_assets(bool move_agents, bool move_skills) {
  fs::path wd = WORKDIR();
  struct Move {
    const char* from;
    const char* to;
    bool agents;
  };
  std::vector<Move> plan;
  if (move_agents) {
    plan.push_back({"agents", ".claude/agents", true});
    plan.push_back({".agents", ".claude/agents", true});
  }
  if (move_skills) plan.push_back({"skills", ".claude/skills", false});
  json agents = json::array(), skills = json::array(), skipped = json::array();
  for (const auto& m : plan) {
    fs::path src = wd / m.from, dst = wd / m.to;
    if (!is_dir(src)) continue;
    std::error_code ec;
    fs::create_directories(dst, ec);
    for (const auto& name : sorted_names(src)) {
      if (starts_with(name, ".")) continue;
      if (m.agents && !ends_with(name, ".md")) continue;
      if (entry_exists(dst / name)) {
        skipped.push_back(std::string(m.from) + "/" + name);
        continue;
      }
      if (!move_no_replace(src / name, dst / name)) continue;
      (m.agents ? agents : skills).push_back(name);
    }
  }
  return {{"agents", agents}, {"skills", skills}, {"skipped", skipped}};
}

json import_env_to_vault(const json& names) {
  json added = json::array();
  if (!names.is_array()) return {{"added", added}};
  auto kv = _parse_env_kv((fs::path(WORKDIR()) / ".env").string());
  std::set<std::string> done;
  for (const auto& n : names) {
    if (!n.is_string()) continue;
    std::string name = n.get<std::string>();
    if (done.count(name)) continue;
    auto it = std::find_if(kv.begin(), kv.end(), [&](const auto& p) { return p.first == name; });
    if (it == kv.end() || it->second.empty()) continue;
    if (!json_truthy(_vault_add(name, "", it->second, "key", "env").value("ok", false))) continue;
    done.insert(name);
    added.push_back(name);
  }
  return {{"added", added}};
}

}  // namespace quillory
