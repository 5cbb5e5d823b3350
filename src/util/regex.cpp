#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace quillory {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Byte length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
size_t char_len(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t extra) {
  int err = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra, &err, &erroff,
                                   nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::runtime_error("regex error at " + std::to_string(erroff) + ": " +
                             reinterpret_cast<const char*>(buf));
  }
  // JIT is only a speed-up; without it the interpreter gives the same answers.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  code_ = code;
  groups_ = static_cast<size_t>(count) + 1;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& other) noexcept : code_(other.code_), groups_(other.groups_) { other.code_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free(as_code(code_));
    code_ = other.code_;
    groups_ = other.groups_;
    other.code_ = nullptr;
  }
  return *this;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, size_t from, uint32_t opts, void* mdp) const {
  auto* md = static_cast<pcre2_match_data*>(mdp);
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, opts,
                       md, nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a limit reached: treated alike
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  RegexMatch m;
  m.subject = subject;
  m.groups.resize(groups_, {RegexMatch::npos, RegexMatch::npos});
  for (size_t g = 0; g < groups_ && g < static_cast<size_t>(rc); ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m.groups[g] = {ov[2 * g], ov[2 * g + 1]};
  }
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t from) const {
  if (!code_ || from > subject.size()) return std::nullopt;
  MatchData md(as_code(code_));
  return match_at(subject, from, 0, md.md);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  if (!code_) return std::nullopt;
  MatchData md(as_code(code_));
  return match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.md);
}

void Regex::for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const {
  if (!code_) return;
  MatchData md(as_code(code_));
  size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<RegexMatch> m;
    if (after_empty) {
      // An empty match at `pos` was just reported: look for a non-empty one starting there,
      // else move on by one character.
      m = match_at(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, md.md);
      if (!m) {
        if (pos >= subject.size()) return;
        pos += char_len(static_cast<unsigned char>(subject[pos]));
        if (pos > subject.size()) pos = subject.size();
        after_empty = false;
        continue;
      }
    } else {
      m = match_at(subject, pos, 0, md.md);
      if (!m) return;
    }
    if (!fn(*m)) return;
    after_empty = m->end() == m->begin();
    pos = m->end();
  }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each(subject, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  size_t last = 0;
  for_each(subject, [&](const RegexMatch& m) {
    out.append(subject.substr(last, m.begin() - last));
    out += fn(m);
    last = m.end();
    return true;
  });
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  return replace(subject, [&](const RegexMatch&) { return std::string(literal); });
}

}  // namespace quillory
