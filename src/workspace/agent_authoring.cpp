/*
 * Creates agent definition files and revises existing ones by running the Claude CLI once and
 * checking and patching what it replies. create_agent and refine_agent wait for the run; the card
 * forms insert a running board card, return its id and let a detached thread close the card
 * through _finish. Creating writes the file, but refining only proposes text: refine_agent returns
 * it, and refine_agent_card stores it on the card until apply_agent_refine writes it. New slugs
 * are reserved under g_create_mu from their choice until the creation ends, since the CLI run lies
 * in between.
 */
#include "workspace/agent_authoring.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "core/board_db.h"
#include "core/settings.h"
#include "engine/claude_cli.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

namespace {

// Atomic because background threads read it through limit. Zero means no override.
std::atomic<double> g_timeout_override{0};
std::atomic<int> g_threads{0};

const char* const BUILD_PROMPT_HEAD =
    "다음 입력을 바탕으로 Claude Code 서브에이전트 정의 마크다운을 작성하라.\n"
    "우리 회사 기존 에이전트와 같은 스타일로: frontmatter(description, tools, model) + 구조화된 한국어 본문(예: # 제목, ## 책임, "
    "## 핵심 제약, ## 트리거, ## 산출물 형식, ## 작업 톤 — 역할에 맞게 취사).\n"
    "규칙:\n"
    "- description: 이 에이전트를 '언제 호출하는지' 한 문단(라우팅 힌트). 한 줄, 콜론(:) 사용 금지.\n"
    "- name 필드는 넣지 마라(내가 채운다).\n"
    "- 입력 역할을 그대로 베끼지 말고 정돈된 페르소나로 확장하라.\n"
    "- 마크다운 정의만 출력. 코드펜스(```)나 다른 설명 금지.\n"
    "\n"
    "[이름] ";

const char* const REFINE_PROMPT_HEAD =
    "다음은 Claude Code 서브에이전트 정의 마크다운이다. 사용자의 수정 요청을 반영해 수정된 '전체' 마크다운을 출력하라.\n"
    "규칙:\n"
    "- frontmatter의 name, console_created 필드는 절대 바꾸지 마라(파일 식별자).\n"
    "- label(표시 이름)·deskcolor(색)는 사용자가 명시적으로 요청할 때만 바꿔라.\n"
    "- model 변경 요청이 있으면 frontmatter의 model을 sonnet/opus/haiku 중 하나로 설정.\n"
    "- 요청과 무관한 부분은 그대로 유지하라.\n"
    "- 전체 마크다운만 출력. 코드펜스(```)나 다른 설명 금지.\n"
    "\n"
    "[현재 정의]\n";

const char* const NO_EXAMPLE = "(예시 없음)";
const char* const NOT_MARKDOWN = "유효한 마크다운 형식이 아닙니다(--- 시작 필요).";
// This text is also data: refine_agent_card puts the slug right after it in the card title, and
// apply_agent_refine cuts it off to get the slug back. Changing it would leave existing refine
// cards impossible to apply.
const char* const REFINE_TITLE = "에이전트 수정: ";

double limit(double s) {
  double o = g_timeout_override.load();
  return o > 0 ? o : s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A reply wrapped in a Markdown code fence loses the fence: the opening line (three
// backticks, optional letters, a line feed that may be optional) and a closing "\n```".
std::string strip_fence(const std::string& text, bool newline_required) {
  // Text that does not open with a fence is returned whole, so a definition that merely ends in a
  // code block keeps its closing backticks.
  if (!starts_with(text, "```")) return text;
  std::string t = text;
  size_t i = 3;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
  if (i < t.size() && t[i] == '\n')
    t = t.substr(i + 1);
  else if (!newline_required)
    t = t.substr(i);
  size_t end = t.size();
  while (end > 0 && is_space(t[end - 1])) --end;
  // Trailing white space is ignored when looking for the closing fence, but is removed only
  // together with one.
  if (end >= 4 && t.compare(end - 4, 4, "\n```") == 0) t = t.substr(0, end - 4);
  return t;
}

// The card forms' cleaning: fence off, and a sentence before a "---" line dropped.
std::string clean_card_reply(const std::string& reply) {
  std::string t = trim(strip_fence(trim(reply), false));
  if (!starts_with(t, "---")) {
    // For "Here it is:\n---\nname: x" the match is the line feed, and pos + 1 keeps the text from
    // "---" on. With no such line the text goes back unchanged, and the callers refuse it.
    auto pos = t.find("\n---");
    if (pos != std::string::npos) t = trim(t.substr(pos + 1));
  }
  return t;
}

// A model missing from the settings list, an outdated choice for example, becomes the default
// instead of an error.
std::string normal_model(const std::string& m) {
  RunSettings rs = run_settings();
  for (auto& f : rs.MODELS)
    if (f == m) return m;
  return rs.DEFAULT_MODEL;
}

// A color needs the quotes: in YAML, "#" after a space starts a comment, so an unquoted #7a8290
// would read as no value.
std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// Slugs between their choice and their file: two creations never pick the same one.
std::mutex g_create_mu;
// Holds full file paths, not slugs, and is read and changed only with g_create_mu held.
std::set<std::string> g_reserved;

// The caller must hold g_create_mu. Only the working folder's agent folder is looked at;
// prepare_new checks the real target again.
bool slug_taken(const std::string& slug) {
  fs::path p = fs::path(AGENTS_DIR()) / (slug + ".md");
  return fs::exists(p) || g_reserved.count(p.string()) > 0;
}

// Every run of characters other than a to z, digits included, becomes one dash, and only between
// letters: "Data Analyst 2" gives "data-analyst". If that is taken, "data-analyst-a" to
// "data-analyst-z" are tried in turn. The caller must hold g_create_mu.
std::optional<std::string> pick_slug(const std::string& name) {
  std::string base;
  bool dash = false;
  for (char c : lower(name)) {
    if (c >= 'a' && c <= 'z') {
      if (dash && !base.empty()) base.push_back('-');
      dash = false;
      base.push_back(c);
    } else {
      dash = true;
    }
  }
  // A name without Latin letters, such as a purely Korean one, leaves nothing to build on.
  if (base.empty()) base = "agent";
  if (!slug_taken(base)) return base;
  for (char s = 'a'; s <= 'z'; ++s) {
    std::string cand = base + "-" + s;
    if (!slug_taken(cand)) return cand;
  }
  return std::nullopt;
}

// Gives the reserved path back when destroyed; an empty path means nothing was reserved. The
// destructor locks g_create_mu itself, so it must not run while the same thread holds that mutex.
struct Reservation {
  std::string path;
  ~Reservation() {
    if (path.empty()) return;
    std::lock_guard lk(g_create_mu);
    g_reserved.erase(path);
  }
};

struct NewAgent {
  std::string name, role, model, color, shape;
  bool global = false;
  std::string slug;
  fs::path dir, file;
};

// Checks, slug and target of a new agent, with the target reserved; an error record when refused.
std::optional<json> prepare_new(const json& fields_in, NewAgent& a, Reservation& r, bool make_dir) {
  json fields = fields_in.is_object() ? fields_in : json::object();
  a.name = trim(json_str(fields, "name"));
  a.role = trim(json_str(fields, "role"));
  a.model = normal_model(json_str(fields, "model"));
  a.color = json_str(fields, "color");
  if (!is_hex_color(a.color)) a.color = NEW_AGENT_COLOR;
  a.shape = json_str(fields, "shape");
  if (!is_agent_shape(a.shape)) a.shape = "default";
  a.global = json_str(fields, "scope") == "global";
  if (a.name.empty() || a.role.empty()) return json{{"error", "이름과 역할을 모두 입력하세요."}};
  // Held from choosing the slug to inserting the path, so two requests at once cannot settle on
  // the same file.
  std::lock_guard lk(g_create_mu);
  auto slug = pick_slug(a.name);
  if (!slug) return json{{"error", "같은 이름의 에이전트가 너무 많습니다."}};
  a.slug = *slug;
  a.dir = a.global ? fs::path(paths().HOME) / ".claude" / "agents" : fs::path(AGENTS_DIR());
  a.file = a.dir / (a.slug + ".md");
  std::error_code ec;
  // An error is not reported here: write_agent_file makes the folder again and returns the
  // message.
  if (make_dir) fs::create_directories(a.dir, ec);
  // Matters for the global scope, where the slug was chosen against another folder. A clash there
  // is refused; no further suffix is tried.
  if (fs::exists(a.file) || g_reserved.count(a.file.string())) return json{{"error", "같은 이름의 에이전트가 이미 있습니다."}};
  g_reserved.insert(a.file.string());
  // Set only after the insert, so a refused request never releases a path that another one
  // reserved.
  r.path = a.file.string();
  return std::nullopt;
}

// Writes an agent file, making its folder; the system's message on failure.
std::optional<std::string> write_agent_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();
  // Cleared so that an error left by an earlier call is not reported as the reason. If it is still
  // 0 after the failure, the general message is used.
  errno = 0;
  if (!write_file_atomic(file, text)) return errno ? std::string(std::strerror(errno)) : std::string("파일 쓰기 실패");
  return std::nullopt;
}

// The card starts as 'running', so whoever inserts it must see that it is closed through _finish.
long long insert_card(const std::string& title, const std::string& prompt, const std::string& model) {
  auto c = db();
  c.run("INSERT INTO cards (title, prompt, model, status, workdir, created_at) VALUES (?, ?, ?, 'running', ?, ?)",
        {title, prompt, model, WORKDIR(), now_seconds()});
  // SQLite keeps the last id per connection, so it has to be read from the one that did the
  // insert.
  return c.last_insert_id();
}

void start_thread(std::function<void()> fn) {
  // Counted before the thread exists, so a test that polls right after the call cannot see zero
  // too early.
  ++g_threads;
  std::thread([fn = std::move(fn)] {
    try {
      // An exception that left the thread function would end the whole program, so it is swallowed
      // here. Work that must report a failure has to do so itself.
      fn();
    } catch (...) {
    }
    --g_threads;
  }).detach();
}

std::string current_text(const std::string& path) { return read_file(path).value_or(""); }

// Checks shared by both refine forms: an error record, or the file to refine.
std::variant<json, std::string> refine_target(const std::string& slug, const std::string& instruction) {
  if (!is_bare_name(slug)) return json{{"error", "잘못된 경로"}};
  if (trim(instruction).empty()) return json{{"error", "바꾸고 싶은 점을 적어 주세요."}};
  auto path = find_agent_file(slug, false);
  if (!path) return json{{"error", "에이전트를 찾을 수 없습니다."}};
  return *path;
}

// The fields put back after a refine, whatever the model did to them, so that the name still
// matches the file.
FrontMatterUpdates identity(const std::string& slug) { return {{"name", slug}, {"console_created", "true"}}; }

}  // namespace

RunResult run_print(const std::string& prompt_in, const std::vector<std::string>& options, double timeout_s) {
  std::string prompt = prompt_in;
  // Both the argument list and the choice of standard input below use this cleaned copy, so they
  // judge the same text.
  prompt.erase(std::remove(prompt.begin(), prompt.end(), '\0'), prompt.end());
  ProcessOptions o;
  o.argv = print_argv(CLAUDE_BIN(), prompt, options);
  o.cwd = WORKDIR();
  return run_capture(o, limit(timeout_s), prompt_via_stdin(prompt) ? prompt : "");
}

void set_one_shot_timeout_for_tests(double seconds) { g_timeout_override = seconds; }
int agent_threads_running() { return g_threads.load(); }

// Only looks, without reserving: the slug may be taken by the time the caller uses it. Creation
// therefore goes through prepare_new.
std::optional<std::string> _agent_slug(const std::string& display_name) {
  std::lock_guard lk(g_create_mu);
  return pick_slug(display_name);
}

// A value means success. Otherwise `detail` holds the reason, or stays empty when the CLI answered
// without a usable `result`, and callers need a general message for that case.
OneShot run_claude_once(const std::string& prompt, const std::string& model, double timeout_s) {
  OneShot r;
  RunResult rr;
  try {
    rr = run_print(prompt, {"--output-format", "json", "--model", _model_arg(model)}, timeout_s);
  } catch (const std::exception& e) {
    r.detail = utf8_cut(utf8_sanitize(e.what()), 200);
    return r;
  }
  if (rr.timed_out) {
    r.detail = "시간 초과(150s)";
    return r;
  }
  if (rr.code != 0) {
    // Standard error is preferred, with standard output as the fallback when it is empty.
    // Sanitizing comes before the cut, so the 300 counts valid characters.
    r.detail = trim(utf8_cut(utf8_sanitize(rr.err.empty() ? rr.out : rr.err), 300));
    return r;
  }
  json out;
  try {
    out = json::parse(rr.out);
  } catch (const std::exception& e) {
    r.detail = std::string("JSON 파싱 실패: ") + e.what();
    return r;
  }
  // For a reply that is not a JSON object, `it` equals out.end(), so the test below fails and both
  // fields stay empty.
  auto it = out.is_object() ? out.find("result") : out.end();
  if (it != out.end() && it->is_string() && !it->get<std::string>().empty()) r.value = it->get<std::string>();
  return r;
}

std::optional<std::string> _run_claude_sync(const std::string& prompt, const std::string& model, double timeout_s) {
  return run_claude_once(prompt, model, timeout_s).value;
}

// The outcome is dropped, a failed start included, since no card or caller waits for it. The run
// gets 600 seconds unless the test override is set.
void _bg_learn(const std::string& prompt, const std::string& model) {
  try {
    run_print(prompt,
              {"--output-format", "json", "--model", _model_arg(model), "--permission-mode", "bypassPermissions",
               "--add-dir", WORKDIR(), "--add-dir", paths().HOME + "/.claude"},
              600);
  } catch (...) {
  }
}

void start_learn(const std::string& prompt, const std::string& model) {
  start_thread([prompt, model] { _bg_learn(prompt, model); });
}

// The first of the three that can be read wins, so their order is the preference. Without one the
// result is empty, and the prompts say NO_EXAMPLE instead.
std::string _example_agent_md() {
  for (const char* name : {"data-analyst.md", "planner-assistant.md", "code-reviewer.md"}) {
    fs::path p = fs::path(AGENTS_DIR()) / name;
    if (!is_file(p)) continue;
    if (auto t = read_file(p)) return *t;
  }
  return "";
}

std::pair<std::map<std::string, std::string>, std::string> _split_md(const std::string& text) {
  FrontMatter fm = read_front_matter(strip_fence(trim(text), true));
  return {fm.keys, fm.body};
}

// The model contributes only the description, tools and body; the other fields come from the
// arguments. When the run fails the file is still built, from the role text alone, so a CLI
// failure reported by run_claude_once does not stop create_agent.
std::string _build_agent_md(const std::string& display_name, const std::string& slug, const std::string& role,
                            const std::string& model, const std::string& color, const std::string& shape) {
  std::string example = _example_agent_md();
  std::string prompt = std::string(BUILD_PROMPT_HEAD) + display_name + "\n[모델] " + model + "\n[역할 설명]\n" + role +
                       "\n\n[스타일 참고 — 기존 에이전트 예시]\n" + (example.empty() ? NO_EXAMPLE : example);
  std::string desc, tools, body;
  if (auto reply = _run_claude_sync(prompt, "sonnet", 110)) {
    auto [keys, b] = _split_md(*reply);
    desc = unquote_value(keys.count("description") ? keys["description"] : "");
    tools = trim(keys.count("tools") ? keys["tools"] : "");
    body = trim(b);
  }
  // Without a usable description the first line of the role serves: "Reviews SQL.\nKnows SQLite."
  // gives "Reviews SQL.". A blank role falls back to the display name.
  if (desc.empty()) {
    auto lines = split(role, '\n');
    desc = trim(role).empty() ? display_name : (lines.empty() ? role : lines[0]);
  }
  if (body.empty()) body = role;
  // The description must stay on one front matter line, so line breaks become spaces before the
  // cut to 300 characters.
  desc = utf8_cut(collapse_ws(desc), 300);
  std::string out = "---\nname: " + slug + "\nlabel: " + in_quotes(display_name) + "\ndescription: " + desc + "\n";
  if (!tools.empty()) out += "tools: " + tools + "\n";
  out += "model: " + model + "\ndeskcolor: " + in_quotes(color) + "\n";
  if (shape != "default") out += "shape: " + shape + "\n";
  out += "console_created: true\n---\n\n" + body + "\n";
  return out;
}

json create_agent(const json& fields) {
  NewAgent a;
  // Lives until the function returns, so the path stays reserved during the slow CLI run while
  // g_create_mu itself is free for other requests.
  Reservation r;
  if (auto refused = prepare_new(fields, a, r, false)) return *refused;
  std::string text = _build_agent_md(a.name, a.slug, a.role, a.model, a.color, a.shape);
  if (auto err = write_agent_file(a.file, text)) return {{"error", *err}};
  if (a.global) share_agent(a.slug, true);
  return {{"ok", true}, {"file", a.slug}, {"label", a.name}, {"scope", a.global ? "global" : "folder"}};
}

json create_agent_card(const json& fields) {
  // Shared because the thread outlives this call. The reservation also must not be held by value:
  // std::function needs a copyable callable, and the destructor of each copy would release the
  // path.
  auto a = std::make_shared<NewAgent>();
  auto r = std::make_shared<Reservation>();
  if (auto refused = prepare_new(fields, *a, *r, true)) return *refused;
  std::string example = _example_agent_md();
  std::string prompt =
      "OUTPUT MUST START WITH --- ON THE VERY FIRST CHARACTER. NO preamble, NO explanation, NO code fences.\n"
      "새 Claude Code 서브에이전트 마크다운만 출력하라. 첫 줄은 반드시 --- 이어야 한다.\n\n"
      "frontmatter 필수 필드:\n  name: " + a->slug + "\n  label: \"" + a->name +
      "\"\n  description: 이 에이전트를 언제 호출하는지 한 문단(라우팅 힌트, 콜론 금지)\n  tools: All tools\n  model: " +
      a->model + "\n  deskcolor: \"" + a->color + "\"\n  console_created: true\n\n[역할 설명]\n" + a->role +
      "\n\n[스타일 참고 — 기존 에이전트 예시]\n" + (example.empty() ? NO_EXAMPLE : example) +
      "\n\n규칙: 역할을 그대로 베끼지 말고 정돈된 페르소나로 확장. 본문은 ## 책임, ## 핵심 제약, ## 트리거, ## 산출물 형식 등 "
      "역할에 맞는 섹션으로 구성.";
  long long id = insert_card("에이전트 생성: " + a->name, "새 에이전트 '" + a->name + "' 생성 중…", "sonnet");
  // `r` is captured only to keep the slug reserved until the thread's work is over.
  start_thread([a, r, id, prompt] {
    OneShot run = run_claude_once(prompt, "sonnet", 150);
    std::string detail = run.detail;
    if (run.value) {
      std::string text = clean_card_reply(*run.value);
      if (starts_with(text, "---")) {
        // These values replace whatever the model wrote, so the file matches the form and its own
        // name even if the reply strayed from the prompt.
        FrontMatterUpdates up = {{"name", a->slug},           {"label", in_quotes(a->name)},
                                 {"model", a->model},         {"deskcolor", in_quotes(a->color)},
                                 {"console_created", "true"}};
        if (a->shape != "default") up.emplace_back("shape", a->shape);
        auto err = write_agent_file(a->file, _patch_frontmatter(text, up));
        if (!err) {
          if (a->global) share_agent(a->slug, true);
          _finish(id, "done", "에이전트 '" + a->name + "' 생성 완료 → " + a->file.string());
          // Leaves here so that the error finish at the end cannot overwrite the 'done' state.
          return;
        }
        detail = utf8_cut(*err, 200);
      } else {
        detail = NOT_MARKDOWN;
      }
    }
    // Reached after a failed run, a reply that is not Markdown or a failed write. `detail` is
    // empty only when the run gave no reason.
    _finish(id, "error", detail.empty() ? std::string("에이전트 생성 실패.") : "에이전트 생성 실패 — " + detail);
  });
  return {{"ok", true}, {"card_id", id}};
}

json refine_agent(const std::string& slug, const std::string& instruction, const std::string& model_in) {
  auto target = refine_target(slug, instruction);
  if (auto* refused = std::get_if<json>(&target)) return *refused;
  // Accepts just these three names and otherwise uses sonnet, whereas refine_agent_card checks
  // against the models in the settings.
  std::string model = (model_in == "sonnet" || model_in == "opus" || model_in == "haiku") ? model_in : "sonnet";
  std::string prompt = std::string(REFINE_PROMPT_HEAD) + current_text(std::get<std::string>(target)) +
                       "\n\n[수정 요청]\n" + trim(instruction);
  OneShot run = run_claude_once(prompt, model, 150);
  if (!run.value) {
    if (run.detail.empty()) return {{"error", "AI 수정 실패(시간 초과 또는 오류). 다시 시도해 주세요."}};
    return {{"error", "AI 수정 실패 — " + run.detail}};
  }
  // Stricter than clean_card_reply: a fence opening needs its line feed, and a sentence before
  // "---" is not dropped but makes the reply fail the next test.
  std::string text = trim(strip_fence(trim(*run.value), true));
  if (!starts_with(text, "---")) return {{"error", "AI가 올바른 형식을 만들지 못했습니다. 다시 시도해 주세요."}};
  // Nothing is written here; the caller receives the patched text and decides what to do with it.
  return {{"ok", true}, {"raw", _patch_frontmatter(text, identity(slug))}};
}

json refine_agent_card(const std::string& slug, const std::string& instruction, const std::string& model_in) {
  auto target = refine_target(slug, instruction);
  if (auto* refused = std::get_if<json>(&target)) return *refused;
  std::string model = normal_model(model_in);
  std::string instr = trim(instruction);
  // The file is read now, not in the thread, so the proposal is based on the definition as it
  // stood at the request.
  std::string prompt =
      "아래 에이전트 마크다운의 수정 요청을 반영한 '전체' 새 마크다운을 출력하라.\n"
      "첫 글자는 반드시 ---이어야 한다. 설명·코드펜스(```)·추가 문장 일절 금지.\n\n[수정 요청]\n" + instr +
      "\n\n[현재 마크다운]\n" + current_text(std::get<std::string>(target)) +
      "\n\n규칙:\n- frontmatter의 name, console_created 필드는 절대 바꾸지 마라.\n- label·deskcolor는 명시 요청이 있을 때만 "
      "변경.\n- model 변경 요청이면 sonnet/opus/haiku 중 하나로.\n- 요청과 무관한 부분은 그대로 유지.";
  // The title carries the slug for apply_agent_refine. The card keeps only the first 200
  // characters of the instruction, while the CLI gets all of it.
  long long id = insert_card(REFINE_TITLE + slug, utf8_cut(instr, 200), model);
  start_thread([id, slug, prompt, model] {
    OneShot run = run_claude_once(prompt, model, 150);
    std::string detail = run.detail;
    if (run.value) {
      std::string text = clean_card_reply(*run.value);
      if (starts_with(text, "---")) {
        // The proposal waits in the card as 'review'; the agent file stays as it is until
        // apply_agent_refine runs.
        _finish(id, "review", _patch_frontmatter(text, identity(slug)), 0, "", "위 수정안을 에이전트 파일에 저장할까요?");
        return;
      }
      detail = NOT_MARKDOWN;
    }
    _finish(id, "error", detail.empty() ? std::string("AI 수정 실패.") : "AI 수정 실패 — " + detail);
  });
  return {{"ok", true}, {"card_id", id}};
}

json apply_agent_refine(long long card_id) {
  std::optional<json> card;
  {
    // The inner scope ends the use of the connection before any file work starts.
    auto c = db();
    card = c.query_one("SELECT title, result FROM cards WHERE id=?", {card_id});
  }
  if (!card) return {{"error", "카드를 찾을 수 없습니다."}};
  std::string title = row_text(*card, "title");
  if (!starts_with(title, REFINE_TITLE)) return {{"error", "에이전트 수정 카드가 아닙니다."}};
  std::string slug = title.substr(std::string(REFINE_TITLE).size());
  // The slug now comes from a stored title, not from a checked request, so it is tested again
  // before it is used to find a file.
  if (!is_bare_name(slug)) return {{"error", "잘못된 파일 이름"}};
  std::string text = trim(row_text(*card, "result"));
  if (text.empty()) return {{"error", "카드 결과가 없습니다."}};
  // Searches from the end, so a marker that happens to appear inside the definition does not cut
  // it short. Without a marker the whole result is used.
  auto ask = text.rfind(ASK_MARKER);
  if (ask != std::string::npos) text = rtrim(text.substr(0, ask));
  text = trim(strip_fence(text, false));
  if (!starts_with(text, "---")) return {{"error", "유효한 마크다운 형식이 아닙니다 (--- 시작 필요)."}};
  text = _patch_frontmatter(text, identity(slug));
  auto path = find_agent_file(slug, false);
  // An agent deleted since the proposal was made is refused, not created again.
  if (!path) return {{"error", "에이전트 파일을 찾을 수 없습니다."}};
  if (auto err = write_agent_file(*path, text)) return {{"error", *err}};
  return {{"ok", true}, {"file", slug}};
}

}  // namespace quillory
