#include "engine/approvals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "accounts/vault.h"
#include "core/board_db.h"
#include "core/settings.h"
#include "engine/review.h"
#include "util/fs.h"
#include "util/strings.h"

namespace quillory {

const char* const VAULT_NOTICE = "🔑 (API 키를 금고에 저장함 — 키 값은 안전 보관)";

namespace {

constexpr std::string_view VAULT_START = "@@ZEM_VAULT@@", VAULT_END = "@@END_VAULT@@";
constexpr std::string_view APPLY_START = "@@ZEM_APPLY@@", APPLY_END = "@@END_APPLY@@";

const char* const VAULT_REPORT =
    "방금 보고한 API 키를 콘솔 금고에 저장했습니다 (%s). 그 저장은 완료된 것으로 간주하고, 키 값을 다시 출력하지 말고 남은 마무리만 진행해줘.";
const char* const APPLY_REPORT =
    "방금 막혔던 민감 파일 작업을 콘솔이 직접 처리했습니다 (결과: %s). 그 파일 작업은 완료된 것으로 간주하고, 다시 시도하지 말고 남은 마무리만 진행해줘.";

// [begin, end) of each whole block and its body.
struct MarkerBlock {
  size_t begin, end;
  std::string body;
};

std::vector<MarkerBlock> ap_find_blocks(std::string_view text, std::string_view start, std::string_view end) {
  std::vector<MarkerBlock> out;
  size_t from = 0;
  for (;;) {
    size_t s = text.find(start, from);
    if (s == std::string_view::npos) break;
    size_t e = text.find(end, s + start.size());
    if (e == std::string_view::npos) break;
    out.push_back({s, e + end.size(), trim(text.substr(s + start.size(), e - s - start.size()))});
    from = e + end.size();
  }
  return out;
}

std::string ap_join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

bool ap_answerable(const std::string& status) { return status == "review" || status == "error" || status == "done"; }

struct ApprovalCard {
  std::string result, session, status;
};

std::optional<ApprovalCard> ap_read_card(long long id) {
  auto c = db();
  auto row = c.query_one("SELECT result, session_id, status FROM cards WHERE id=?", {id});
  if (!row) return std::nullopt;
  return ApprovalCard{row_text(*row, "result"), row_text(*row, "session_id"), row_text(*row, "status")};
}

// Resumes the card's session with a report of what the program did on its behalf.
void ap_report_back(long long id, const ApprovalCard& card, const char* tmpl, const std::vector<std::string>& lines) {
  if (card.session.empty() || !ap_answerable(card.status)) return;
  answer_card(id, replace_all(tmpl, "%s", ap_join(lines, "; ")));
}

std::string ap_home_dir() { return paths().HOME; }

// Not normalised by its text: ".." after a link must climb from where the link leads.
fs::path ap_absolute_of(const std::string& written) {
  fs::path p = expand_user(written, ap_home_dir());
  if (p.is_relative()) p = fs::path(WORKDIR()) / p;
  return p;
}

bool ap_protected_target(const std::string& resolved) {
  for (const std::string& root : {std::string("/"), _apply_path(ap_home_dir()), _apply_path(WORKDIR())})
    if (resolved == root) return true;
  return false;
}

// Copies content, permission bits and times, replacing a file at `to`.
void ap_copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return;
  ::chmod(to.c_str(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

}  // namespace

std::vector<std::string> marker_blocks(std::string_view text, std::string_view start, std::string_view end) {
  std::vector<std::string> out;
  for (auto& b : ap_find_blocks(text, start, end)) out.emplace_back(b.body);
  return out;
}

std::string replace_marker_blocks(std::string_view text, std::string_view start, std::string_view end,
                                  std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (auto& b : ap_find_blocks(text, start, end)) {
    out.append(text.substr(pos, b.begin - pos));
    out.append(with);
    pos = b.end;
  }
  out.append(text.substr(pos));
  return out;
}

// ---------------------------------------------------------------- vault blocks

json parse_vault_ops(std::string_view text) {
  json out = json::array();
  for (auto& body : marker_blocks(text, VAULT_START, VAULT_END)) {
    for (auto& raw : split(body, '\n')) {
      std::string line = trim(raw);
      if (line.empty()) continue;
      std::vector<std::string> pieces;
      for (auto& p : split(line, '|')) pieces.push_back(trim(p));
      if (pieces.size() < 2) continue;
      std::string name = pieces[0], provider, value;
      if (pieces.size() == 2) {
        value = pieces[1];
      } else {
        provider = pieces[1];
        value = ap_join(std::vector<std::string>(pieces.begin() + 2, pieces.end()), "|");
      }
      if (name.empty() || value.empty()) continue;
      out.push_back({{"name", name}, {"provider", provider}, {"value", value}});
    }
  }
  return out;
}

json apply_card_vault(long long card_id) {
  auto card = ap_read_card(card_id);
  if (!card) return {{"ok", false}, {"results", {"카드를 찾을 수 없습니다."}}};
  json keys = parse_vault_ops(card->result);
  if (keys.empty()) return {{"ok", false}, {"results", {"저장할 API 키(@@ZEM_VAULT@@)가 없습니다."}}};
  std::vector<std::string> lines;
  for (auto& k : keys) {
    std::string name = k["name"].get<std::string>();
    json r = _vault_add(name, k["provider"].get<std::string>(), k["value"].get<std::string>(), "key", "chat");
    lines.push_back((json_truthy(r.value("ok", json(false))) ? "저장 ✓ " : "실패: ") + name);
  }
  // The key no longer stands in the board database once it is in the vault.
  std::string shown = replace_marker_blocks(card->result, VAULT_START, VAULT_END, VAULT_NOTICE);
  {
    auto c = db();
    c.run("UPDATE cards SET result=? WHERE id=?", {shown, card_id});
  }
  ap_report_back(card_id, *card, VAULT_REPORT, lines);
  return {{"ok", true}, {"results", lines}};
}

// ---------------------------------------------------------------- apply blocks

std::optional<std::vector<std::string>> split_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  size_t i = 0, n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;  // the shell would wait for the next line
      cur += line[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only these; before anything else it stays.
        if (d == '\\' && i + 1 < n && std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
          cur += line[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) return std::nullopt;
      in_word = true;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

json parse_apply_ops(std::string_view text) {
  json out = json::array();
  for (auto& body : marker_blocks(text, APPLY_START, APPLY_END)) {
    for (auto& raw : split(body, '\n')) {
      std::string line = raw.substr(0, raw.find('#'));
      line = trim(line);
      if (line.empty()) continue;
      auto words = split_shell_words(line);
      if (!words || words->empty()) continue;
      std::string op = lower((*words)[0]);
      size_t operands = words->size() - 1;
      if (op == "rm" && operands == 1) out.push_back({{"op", "rm"}, {"dest", (*words)[1]}});
      else if ((op == "cp" || op == "mv") && operands == 2)
        out.push_back({{"op", op}, {"src", (*words)[1]}, {"dest", (*words)[2]}});
    }
  }
  return out;
}

std::string _apply_path(const std::string& path) {
  fs::path abs = ap_absolute_of(path);
  std::error_code ec;
  fs::path real = fs::weakly_canonical(abs, ec);
  std::string out = (ec ? abs.lexically_normal() : real).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

json _exec_apply_op(const json& op) {
  const std::string kind = json_str(op, "op");
  const std::string dest = _apply_path(json_str(op, "dest"));
  if (ap_protected_target(dest)) return {{"ok", false}, {"msg", "거부(보호 경로): " + dest}};
  if (kind == "rm") {
    // A link named as the target is removed itself, never the file it points to; the checks
    // above still saw where it leads.
    fs::path written = ap_absolute_of(json_str(op, "dest"));
    const fs::path name = written.filename();
    std::error_code ec;
    fs::path link = fs::weakly_canonical(written.parent_path(), ec) / name;
    bool plain_name = !name.empty() && name != "." && name != "..";
    if (!ec && plain_name && fs::is_symlink(fs::symlink_status(link, ec))) {
      fs::remove(link);
      return {{"ok", true}, {"msg", "삭제 ✓ " + link.string()}};
    }
    auto st = fs::symlink_status(dest, ec);
    if (st.type() == fs::file_type::directory) return {{"ok", false}, {"msg", "거부(디렉토리는 안전상 불가): " + dest}};
    if (ec || st.type() == fs::file_type::not_found) return {{"ok", false}, {"msg", "대상 없음: " + dest}};
    fs::remove(dest);
    return {{"ok", true}, {"msg", "삭제 ✓ " + dest}};
  }
  const std::string src = _apply_path(json_str(op, "src"));
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return {{"ok", false}, {"msg", "원본 없음/파일 아님: " + src}};
  fs::path target = dest;
  fs::create_directories(target.parent_path());
  if (fs::is_directory(target, ec)) target /= fs::path(src).filename();
  const std::string base = fs::path(src).filename().string();
  if (kind == "cp") {
    ap_copy_with_times(src, target);
    return {{"ok", true}, {"msg", "복사 ✓ " + base + " → " + dest}};
  }
  fs::rename(src, target, ec);
  if (ec == std::errc::cross_device_link) {
    ap_copy_with_times(src, target);
    fs::remove(src);
  } else if (ec) {
    throw fs::filesystem_error("mv", src, target.string(), ec);
  }
  return {{"ok", true}, {"msg", "이동 ✓ " + base + " → " + dest}};
}

json apply_card_fs(long long card_id) {
  auto card = ap_read_card(card_id);
  if (!card) return {{"ok", false}, {"results", {"카드를 찾을 수 없습니다."}}};
  json ops = parse_apply_ops(card->result);
  if (ops.empty()) return {{"ok", false}, {"results", {"적용할 파일 작업(@@ZEM_APPLY@@)이 없습니다."}}};
  bool all_ok = true;
  std::vector<std::string> lines;
  for (auto& op : ops) {
    json r;
    try {
      r = _exec_apply_op(op);
    } catch (const fs::filesystem_error& e) {
      r = {{"ok", false}, {"msg", "실패: " + json_str(op, "dest") + " (" + e.code().message() + ")"}};
    } catch (const std::exception& e) {
      r = {{"ok", false}, {"msg", "실패: " + json_str(op, "dest") + " (" + e.what() + ")"}};
    }
    all_ok = all_ok && json_truthy(r.value("ok", json(false)));
    lines.push_back(json_str(r, "msg"));
  }
  ap_report_back(card_id, *card, APPLY_REPORT, lines);
  return {{"ok", all_ok}, {"results", lines}};
}

}  // namespace quillory
