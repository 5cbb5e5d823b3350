#include "engine/chat.h"

#include <csignal>
#include <memory>
#include <mutex>
#include <set>

#include "accounts/multi.h"
#include "core/settings.h"
#include "engine/claude_cli.h"
#include "engine/live.h"
#include "engine/prompt.h"
#include "extensions/custom.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"
#include "workspace/agents.h"

namespace quillory {

namespace {

constexpr size_t ERROR_CHARS = 1500;

// The chat runs in progress, so the program's end can end them too.
std::mutex g_chat_procs_mu;
std::set<Process*> g_chat_procs;

// A run's group is on record while it relays and ended when the relay ends, however it ends:
// what the CLI left running in it (a tool's background command) goes with it.
struct ChatProcEntry {
  Process* p;
  explicit ChatProcEntry(Process* proc) : p(proc) {
    std::lock_guard lk(g_chat_procs_mu);
    g_chat_procs.insert(p);
  }
  ~ChatProcEntry() {
    std::lock_guard lk(g_chat_procs_mu);
    g_chat_procs.erase(p);
    p->kill_group(SIGKILL);
  }
};

void write_chat_error(ChatOut& out, const std::string& text) {
  out.write(dump_json(json{{"type", "_error"}, {"error", text}}) + "\n");
}

}  // namespace

std::string chat_prompt(const ChatRequest& req) {
  std::string text = expand_user_text(req.prompt);
  if (req.custom) text = CUSTOM_RULES() + text;
  return text;
}

std::vector<std::string> chat_command(const ChatRequest& req, const std::string& prompt) {
  const Paths& p = paths();
  std::string model = req.model.empty() ? run_settings().DEFAULT_MODEL : req.model;
  std::vector<std::string> opts = {"--output-format", "stream-json", "--include-partial-messages", "--verbose",
                                   "--model", _model_arg(model), "--add-dir", WORKDIR(), "--add-dir", p.UPLOADS_DIR};
  auto add = [&](const std::vector<std::string>& v) { opts.insert(opts.end(), v.begin(), v.end()); };
  if (req.custom) add({"--add-dir", p.BASE, "--add-dir", custom_dir()});
  add(_perm_args(req.custom ? "full" : req.perm));
  add(_effort_args(req.effort));
  if (!req.custom) add(roster_args());
  if (!req.session_id.empty()) add({"--resume", req.session_id});
  return print_argv(CLAUDE_BIN(), prompt, opts);
}

void _stream_chat(const ChatRequest& req, ChatOut& out) {
  // Ends the run's bookkeeping on every way out, exceptions included.
  struct Active {
    Active() { set_chat_active(true); }
    ~Active() {
      set_chat_active(false);
      _clear_live("chat");
    }
  };
  std::unique_ptr<Process> proc;
  try {
    std::string prompt = chat_prompt(req);
    Active active;
    ProcessOptions opts;
    opts.argv = chat_command(req, prompt);
    opts.cwd = WORKDIR();
    opts.env_add = _ma_env(req.account);
    if (prompt_via_stdin(prompt)) opts.stdin_text = prompt;
    proc = Process::spawn(opts);
    ChatProcEntry entry(proc.get());
    std::string line;
    // The page gone: nothing more to tell it (the entry ends the run's group).
    for (;;) {
      auto w = proc->read_line_for(line, out.wait_seconds);
      if (w == Process::Wait::ended) break;
      if (w == Process::Wait::line) {
        _chat_capture(line);
        if (!out.write(line + "\n")) return;
      } else if (out.gone()) {
        return;
      }
    }
    int code = proc->wait();
    if (code != 0) {
      std::string err = utf8_cut(proc->stderr_text(), ERROR_CHARS);
      write_chat_error(out, err.empty() ? "발사 실패" : err);
    }
  } catch (const std::exception& e) {
    write_chat_error(out, e.what());
  }
}

void kill_chat_procs() {
  std::lock_guard lk(g_chat_procs_mu);
  for (Process* p : g_chat_procs) p->kill_group(SIGKILL);
}

}  // namespace quillory
