#include "engine/claude_cli.h"

#include <algorithm>

#include "core/settings.h"
#include "util/strings.h"

namespace quillory {

bool prompt_via_stdin(const std::string& prompt) { return prompt.size() > PROMPT_ARG_MAX; }

std::vector<std::string> print_argv(const std::string& bin, const std::string& prompt,
                                    const std::vector<std::string>& options) {
  std::vector<std::string> argv = {bin, "-p"};
  bool in_args = !prompt_via_stdin(prompt);
  bool dash = in_args && !prompt.empty() && prompt[0] == '-';
  if (in_args && !dash) argv.push_back(prompt);
  argv.insert(argv.end(), options.begin(), options.end());
  if (dash) {
    argv.push_back("--");
    argv.push_back(prompt);
  }
  return argv;
}

std::vector<std::string> _perm_args(const std::string& mode) {
  std::string m = mode;
  if (m != "edits" && m != "std" && m != "full") m = run_settings().PERMMODE;
  if (m == "full") return {"--permission-mode", "bypassPermissions"};
  if (m == "std") return {"--permission-mode", "acceptEdits", "--allowedTools", PERM_ALLOWED_STD};
  return {"--permission-mode", "acceptEdits"};
}

std::vector<std::string> _effort_args(const std::string& effort) {
  if (is_effort(effort)) return {"--effort", effort};
  return {"--effort", run_settings().DEFAULT_EFFORT};
}

std::string _model_arg(const std::string& model) {
  RunSettings rs = run_settings();
  std::string m = std::find(rs.MODELS.begin(), rs.MODELS.end(), model) != rs.MODELS.end() ? model : rs.DEFAULT_MODEL;
  auto it = rs.MODEL_ARGS.find(m);
  return it != rs.MODEL_ARGS.end() && !it->second.empty() ? it->second : m;
}

std::optional<json> parse_stream_line(const std::string& line) {
  // A stray invalid byte must not cost the whole event (the final result, say).
  std::string t = trim(utf8_sanitize(line));
  if (t.empty()) return std::nullopt;
  json ev = parse_json_or(t, json());
  if (!ev.is_object()) return std::nullopt;
  return ev;
}

ResultEvent read_result_event(const json& ev) {
  ResultEvent r;
  r.reply = json_str(ev, "result");
  auto c = ev.find("total_cost_usd");
  if (c != ev.end() && c->is_number()) r.cost = c->get<double>();
  r.session_id = json_str(ev, "session_id");
  auto e = ev.find("is_error");
  bool is_error = e != ev.end() && e->is_boolean() && e->get<bool>();
  std::string subtype = json_str(ev, "subtype");
  r.is_error = is_error || (!subtype.empty() && subtype != "success");
  return r;
}

AssistantBlocks read_assistant_blocks(const json& ev) {
  AssistantBlocks out;
  auto msg = ev.find("message");
  if (msg == ev.end() || !msg->is_object()) return out;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return out;
  for (auto& b : *content) {
    if (!b.is_object()) continue;
    std::string type = json_str(b, "type");
    if (type == "text") out.texts.push_back(json_str(b, "text"));
    if (type == "tool_use") {
      auto in = b.find("input");
      out.tools.push_back({json_str(b, "name"), in != b.end() && in->is_object() ? *in : json::object()});
    }
  }
  return out;
}

std::vector<std::string> read_user_texts(const json& ev) {
  std::vector<std::string> out;
  auto msg = ev.find("message");
  if (msg == ev.end() || !msg->is_object()) return out;
  auto content = msg->find("content");
  if (content == msg->end()) return out;
  if (content->is_string()) {
    out.push_back(content->get<std::string>());
    return out;
  }
  if (!content->is_array()) return out;
  for (auto& b : *content)
    if (b.is_object() && json_str(b, "type") == "text") out.push_back(json_str(b, "text"));
  return out;
}

}  // namespace quillory
