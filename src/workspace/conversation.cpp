/*
 * Turns the transcript of a card's session into the message list of its conversation.
 * card_conversation finds the file, then sends each entry through the cleaner for its kind
 * (background notification, user or assistant) and drops those left blank. Speakers are looked up
 * in the avatar registry, with fixed fallbacks. Whether an assistant entry is a mere step depends
 * on which one comes last, so that is marked in a second pass over the finished list.
 */
#include "workspace/conversation.h"

// PCRE2 needs the code unit width defined before its header is included; 8 fits the bytes of
// std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

#include "core/board_db.h"
#include "engine/claude_cli.h"
#include "util/regex.h"
#include "util/strings.h"
#include "workspace/agents.h"
#include "workspace/avatars.h"
#include "workspace/transcripts.h"

namespace quillory {

namespace {

std::string drop_leading_lf(std::string_view s) {
  size_t b = s.find_first_not_of('\n');
  return b == std::string_view::npos ? "" : std::string(s.substr(b));
}

// Paths of the dumps that begin with `head`, each up to the next "=====" on its line.
std::vector<std::string> attached(std::string_view text, std::string_view head) {
  std::vector<std::string> out;
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    size_t from = at + head.size();
    size_t eol = text.find('\n', from);
    std::string_view line = text.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    // A header without a closing "=====" on its own line is ignored, so an unfinished one adds no
    // path.
    size_t close = line.find("=====");
    if (close != std::string_view::npos) out.push_back(trim(line.substr(0, close)));
  }
  return out;
}

// Accepts both kinds of slash; a path that ends in one gives an empty name.
std::string last_component(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

json speaker(const std::string& name, const std::string& color, const std::string& shape, bool agent) {
  return {{"name", name}, {"agent", agent}, {"color", color}, {"shape", shape}};
}

json avatar_speaker(const AvatarProfile& p) { return speaker(p.label, p.color, p.shape, true); }

}  // namespace

std::pair<std::string, std::string> _detag_task_notification(const std::string& text) {
  static const Regex NAME(R"re(<summary>\s*Agent\s+"([^"]*)")re");
  // The back-reference makes the closing tag match the opening one, and the lazy body stops at the
  // first such tag, even across lines.
  static const Regex ELEMENTS(R"(<(task-id|tool-use-id|output-file|status|summary|note)\b[^>]*>.*?</\1\s*>)",
                              PCRE2_CASELESS | PCRE2_DOTALL);
  static const Regex WRAPPERS(R"(</?(?:task-notification|result)\b[^>]*>)", PCRE2_CASELESS);
  std::string name;
  // The name is taken from the untouched text, because the summary that holds it is removed next.
  if (auto m = NAME.search(text)) name = trim(m->str(1));
  // ELEMENTS removes tags with their content, WRAPPERS only the tags, so the text inside the
  // result element survives as the readable part.
  std::string rest = WRAPPERS.replace(ELEMENTS.replace(text, ""), "");
  return {name, trim(rest)};
}

std::string _clean_convo_user(const std::string& text_in) {
  std::string text = text_in;
  size_t sep = text.find(TASK_SEPARATOR);
  if (sep != std::string::npos) text = drop_leading_lf(std::string_view(text).substr(sep + TASK_SEPARATOR.size()));
  size_t att = text.find(ATTACH_START);
  if (att == std::string::npos) return text;
  // Paths are collected before the text is cut at ATTACH_START, since the cut removes the blocks
  // that name them.
  std::vector<std::string> images = attached(text, "===== 첨부 이미지:");
  std::vector<std::string> files = attached(text, "===== 첨부 파일:");
  text = rtrim(std::string_view(text).substr(0, att));
  std::vector<std::string> extra;
  for (auto& p : images) {
    // Uploaded images are shown by file name alone: /w/uploads/a.png becomes
    // /static/uploads/a.png. Others appear as a line with their path.
    if (contains(p, "uploads/"))
      extra.push_back("![붙여넣은 이미지](/static/uploads/" + last_component(p) + ")");
    else
      extra.push_back("📎 이미지: " + p);
  }
  if (!files.empty()) {
    std::string line = "📎 첨부: ";
    for (size_t i = 0; i < files.size(); ++i) line += (i ? ", " : "") + files[i];
    extra.push_back(line);
  }
  if (extra.empty()) return text;
  std::string out = text + "\n\n";
  for (size_t i = 0; i < extra.size(); ++i) out += (i ? "\n\n" : "") + extra[i];
  // When the user sent attachments without words, out begins with the blank separator lines, which
  // the trim removes.
  return trim(out);
}

std::string _clean_convo_assistant(const std::string& text) {
  // Cuts at the last marker, so an earlier one stays in the text.
  size_t at = text.rfind(ASK_MARKER);
  if (at == std::string::npos) return text;
  return rtrim(std::string_view(text).substr(0, at));
}

json card_conversation(long long card_id) {
  json empty = {{"msgs", json::array()}, {"ctx", 0}};
  std::optional<json> row;
  {
    // The inner block ends the life of c before the transcript is searched for and read.
    auto c = db();
    row = c.query_one("SELECT session_id, resume_sid, agent FROM cards WHERE id=?", {card_id});
  }
  if (!row) return empty;
  std::vector<std::string> candidates;
  for (const char* k : {"session_id", "resume_sid"}) {
    std::string sid = row_text(*row, k);
    if (!sid.empty()) candidates.push_back(sid);
  }
  // A resumed run may already have a new session id whose transcript is not written yet.
  std::string file;
  for (auto& sid : candidates)
    if (!(file = _newest_session_jsonl(sid)).empty()) break;
  if (file.empty()) return empty;

  auto registry = _avatar_registry();
  // The pointers returned lead into registry, so it must stay unchanged while they are in use.
  auto known = [&](const std::string& key) -> const AvatarProfile* {
    if (key.empty()) return nullptr;
    auto it = registry.find(key);
    return it == registry.end() ? nullptr : &it->second;
  };
  json main = _main_agent_cfg();
  const AvatarProfile* card_agent = known(row_text(*row, "agent"));

  json msgs = json::array();
  std::vector<bool> asked;  // per entry: an assistant entry that asked the user
  // Every entry must be added through push, which keeps asked and msgs the same length; the last
  // loop reads both by one index.
  auto push = [&](const std::string& role, const std::string& text, json who, bool ask) {
    who["role"] = role;
    who["text"] = text;
    msgs.push_back(std::move(who));
    asked.push_back(ask);
  };
  for (auto& m : _read_session_file(file)) {
    // Notifications carry the user role but show an agent's words, so they are caught before the
    // plain user branch and listed as assistant entries.
    if (m.role == "user" && m.text.find(TASK_NOTIFICATION_TAG) != std::string::npos) {
      auto [name, readable] = _detag_task_notification(m.text);
      std::string text = _clean_convo_assistant(readable);
      if (trim(text).empty()) continue;
      const AvatarProfile* p = known(m.sub);
      if (!p) p = known(name);
      push("assistant", text,
           p ? avatar_speaker(*p) : speaker(name.empty() ? "백그라운드 에이전트" : name, AVATAR_COLOR, "default", true),
           false);
    } else if (m.role == "user") {
      std::string text = _clean_convo_user(m.text);
      if (!trim(text).empty()) push("user", text, speaker("나", "", "", false), false);
    } else {
      // Looked up in the raw text, because the cleaning on the next line removes the marker.
      bool ask = m.text.find(ASK_MARKER) != std::string::npos;
      std::string text = _clean_convo_assistant(m.text);
      if (trim(text).empty()) continue;
      json who;
      if (m.side) {
        const AvatarProfile* p = known(m.sub);
        who = p ? avatar_speaker(*p) : speaker("서브에이전트", AVATAR_COLOR, "default", true);
      } else if (card_agent) {
        who = avatar_speaker(*card_agent);
      } else {
        who = speaker("Claude", json_str(main, "color"), json_str(main, "shape"), false);
      }
      push("assistant", text, std::move(who), ask);
    }
  }
  long last = -1;
  for (size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i]["role"] == "assistant") last = static_cast<long>(i);
  // Steps are assistant entries that neither asked nor came last. With assistant entries at 1, 2
  // and 4, where 2 asked, only 1 gets process true. User entries get no such key.
  for (size_t i = 0; i < msgs.size(); ++i)
    if (msgs[i]["role"] == "assistant") msgs[i]["process"] = !asked[i] && static_cast<long>(i) != last;
  return {{"msgs", std::move(msgs)}, {"ctx", _session_ctx_pct(file)}};
}

}  // namespace quillory
