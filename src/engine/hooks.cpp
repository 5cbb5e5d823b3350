#include "engine/hooks.h"

#include "core/settings.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

namespace {

const char* const LOCK_TOOL_MATCHER = "Write|Edit|MultiEdit|NotebookEdit";

// Programs run with `/usr/bin/python3 -c "…"`: no double quote, dollar, backquote or backslash.
const char* const LOCK_KEY_PROGRAM =
    "import sys,json,hashlib;p=(json.load(sys.stdin).get('tool_input') or {}).get('file_path');"
    "print(hashlib.md5(p.encode('utf-8')).hexdigest() if p else '')";
const char* const LOCK_BASENAME_PROGRAM =
    "import sys,json,os;p=(json.load(sys.stdin).get('tool_input') or {}).get('file_path');"
    "print(os.path.basename(p) if p else '')";

// The data folder as it stands inside double quotes of the scripts.
std::string lk_quoted_dir(const std::string& dir) {
  std::string out;
  for (char c : dir) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string lk_fill(std::string text, const std::string& data_dir) {
  text = replace_all(std::move(text), "KEY_PROGRAM", LOCK_KEY_PROGRAM);
  text = replace_all(std::move(text), "BASENAME_PROGRAM", LOCK_BASENAME_PROGRAM);
  return replace_all(std::move(text), "DATA_DIR", lk_quoted_dir(data_dir));
}

std::string lk_locks_off_path() { return paths().DATA_DIR + "/locks_off"; }

// Appends the hook entry of one script unless an entry of the event already runs it.
void lk_register_hook(ojson& hooks, const char* event, const std::string& script, int timeout) {
  if (!hooks.contains(event) || !hooks[event].is_array()) hooks[event] = ojson::array();
  ojson& list = hooks[event];
  for (auto& entry : list) {
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (auto& h : entry["hooks"])
      if (h.is_object() && h.contains("command") && h["command"].is_string() &&
          contains(h["command"].get<std::string>(), script))
        return;
  }
  list.push_back({{"matcher", LOCK_TOOL_MATCHER},
                  {"hooks", ojson::array({{{"type", "command"}, {"command", "bash .claude/hooks/" + script}, {"timeout", timeout}}})}});
}

}  // namespace

std::string lock_script(const std::string& data_dir) {
  // The lock's age comes from `date -r FILE`, which GNU and BSD date both read as the
  // file's modification time.
  return lk_fill(R"SH(#!/bin/bash
# Quillory 파일 락 (PreToolUse) — 다른 세션이 같은 파일을 쓰는 중이면 대기
[ -f "DATA_DIR/locks_off" ] && exit 0
LD="DATA_DIR/locks"; mkdir -p "$LD"
IN=$(cat)
KEY=$(printf '%s' "$IN" | /usr/bin/python3 -c "KEY_PROGRAM" 2>/dev/null)
[ -z "$KEY" ] && exit 0
BN=$(printf '%s' "$IN" | /usr/bin/python3 -c "BASENAME_PROGRAM" 2>/dev/null)
WF="DATA_DIR/waiting/$ZEM_CARD"
L="$LD/$KEY"; W=0
while ! mkdir "$L" 2>/dev/null; do
  [ -n "$ZEM_CARD" ] && { mkdir -p "DATA_DIR/waiting"; printf '%s' "$BN" > "$WF"; }   # 대기 표시
  AGE=$(( $(date +%s) - $(date -r "$L" +%s 2>/dev/null || date +%s) ))
  [ "$AGE" -gt 180 ] && { rm -rf "$L" 2>/dev/null; continue; }
  sleep 0.3; W=$((W+1)); [ "$W" -gt 1500 ] && break
done
[ -n "$ZEM_CARD" ] && rm -f "$WF" 2>/dev/null   # 획득(또는 통과) → 대기 표시 제거
exit 0
)SH",
              data_dir);
}

std::string unlock_script(const std::string& data_dir) {
  return lk_fill(R"SH(#!/bin/bash
LD="DATA_DIR/locks"
IN=$(cat)
KEY=$(printf '%s' "$IN" | /usr/bin/python3 -c "KEY_PROGRAM" 2>/dev/null)
[ -n "$KEY" ] && rm -rf "$LD/$KEY" 2>/dev/null
exit 0
)SH",
              data_dir);
}

void install_lock_hooks(const std::string& folder) {
#ifdef _WIN32
  (void)folder;
#else
  if (folder.empty()) return;
  auto real = real_path(folder);
  if (!real || !is_dir(*real)) return;
  auto home = real_path(paths().HOME);
  if (home && *home == *real) return;
  std::error_code ec;
  fs::path dir = *real;
  fs::path hooks_dir = dir / ".claude" / "hooks";
  fs::create_directories(hooks_dir, ec);
  if (ec) return;
  std::string data_dir = fs::absolute(paths().DATA_DIR, ec).lexically_normal().string();
  if (ec || !write_file_atomic(hooks_dir / "lock.sh", lock_script(data_dir), 0755) ||
      !write_file_atomic(hooks_dir / "unlock.sh", unlock_script(data_dir), 0755))
    return;
  std::string settings_path = (dir / ".claude" / "settings.local.json").string();
  ojson settings = read_ordered_object(settings_path);
  if (!settings.contains("hooks") || !settings["hooks"].is_object()) settings["hooks"] = ojson::object();
  lk_register_hook(settings["hooks"], "PreToolUse", "lock.sh", 600);
  lk_register_hook(settings["hooks"], "PostToolUse", "unlock.sh", 30);
  // The CLI's file may hold the user's own settings and keys: its mode and links stay.
  if (!write_file_in_place(settings_path, dump_ordered_json(settings, 2), 0644)) return;
  fs::create_directories(fs::path(paths().DATA_DIR) / "locks", ec);
#endif
}

void install_hooks(const std::string& workdir) { install_lock_hooks(workdir); }

json set_filelock(bool on) {
  std::error_code ec;
  if (on) {
    fs::remove(lk_locks_off_path(), ec);
  } else {
    write_file_atomic(lk_locks_off_path(), "", 0600, false);
  }
  return {{"ok", true}, {"on", on}};
}

bool filelock_on() {
  std::error_code ec;
  return !fs::exists(lk_locks_off_path(), ec);
}

}  // namespace quillory
