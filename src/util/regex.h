#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// One match: the offsets (in bytes) of the whole match and of each capture group.
struct RegexMatch {
  static constexpr size_t npos = static_cast<size_t>(-1);
  std::string_view subject;
  std::vector<std::pair<size_t, size_t>> groups;  // [begin, end); npos when the group is unset

  size_t begin(size_t g = 0) const { return groups[g].first; }
  size_t end(size_t g = 0) const { return groups[g].second; }
  bool has(size_t g) const { return g < groups.size() && groups[g].first != npos; }
  // The text of group g, or empty when it did not take part.
  std::string_view str(size_t g = 0) const {
    return has(g) ? subject.substr(groups[g].first, groups[g].second - groups[g].first) : std::string_view();
  }
};

// A PCRE2 pattern compiled once (UTF-8, Unicode properties for \s \d \w, JIT when available)
// and shareable between threads: every match call uses its own match data. Subjects that are
// not valid UTF-8 are matched anyway; invalid bytes simply never match.
class Regex {
 public:
  // Throws std::runtime_error when the pattern does not compile. `extra` adds PCRE2 compile
  // options (PCRE2_CASELESS, PCRE2_MULTILINE, PCRE2_DOTALL, ...).
  explicit Regex(std::string_view pattern, uint32_t extra = 0);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;

  // First match at or after byte offset `from`.
  std::optional<RegexMatch> search(std::string_view subject, size_t from = 0) const;
  bool test(std::string_view subject) const { return search(subject).has_value(); }
  // A match that covers the whole subject.
  std::optional<RegexMatch> full_match(std::string_view subject) const;

  // Every non-overlapping match from left to right (empty matches handled as Python's
  // finditer does). Return false from `fn` to stop early.
  void for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Every match replaced by `literal` (taken as is: no group references).
  std::string replace(std::string_view subject, std::string_view literal) const;
  // Every match replaced by what `fn` returns for it.
  std::string replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn) const;

 private:
  std::optional<RegexMatch> match_at(std::string_view subject, size_t from, uint32_t opts, void* md) const;
  void* code_ = nullptr;  // pcre2_code_8*
  size_t groups_ = 0;
};

}  // namespace quillory
