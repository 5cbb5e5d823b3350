#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quillory {

// Content codings of whole answers, best first.
enum class Coding { Identity, Brotli, Gzip };

// The coding to send for an Accept-Encoding value: brotli, else gzip, when the client takes
// it (a q of 0 refuses a coding, "*" stands for any not named); identity otherwise.
Coding accepted_coding(const std::string& accept_encoding);
// The Content-Encoding value ("" for identity).
const char* coding_name(Coding c);

// Answers shorter than this go out as they are.
inline constexpr size_t COMPRESS_MIN = 1024;

// `text` in coding `c` (identity gives it back). `effort` 0 is for an answer made for one
// caller or one that changes every second, 1 for one sent to many callers until the next
// change, which may take a little longer for fewer bytes.
std::string compress_text(const std::string& text, Coding c, int effort = 0);

// One answer shared by every caller while it is current: its text, its ETag and its
// compressed forms, each made once, the first time a caller asks for it.
class SharedAnswer {
 public:
  SharedAnswer(std::shared_ptr<const std::string> text, std::string etag, int effort = 1)
      : text_(std::move(text)), etag_(std::move(etag)), effort_(effort) {}
  const std::string& etag() const { return etag_; }
  const std::shared_ptr<const std::string>& text() const { return text_; }
  // The body in coding `c`.
  std::shared_ptr<const std::string> body(Coding c) const;

 private:
  std::shared_ptr<const std::string> text_;
  std::string etag_;
  int effort_;
  mutable std::once_flag br_once_, gz_once_;
  mutable std::shared_ptr<const std::string> br_, gz_;
};

// The newest SharedAnswer of one route, so its compressed forms are made once per text.
// `gen` grows with every new text of the route.
class AnswerSlot {
 public:
  // `effort` as for compress_text.
  AnswerSlot(const char* kind, int effort) : kind_(kind), effort_(effort) {}
  std::shared_ptr<const SharedAnswer> get(std::shared_ptr<const std::string> text, uint64_t gen);

 private:
  const char* kind_;
  int effort_;
  std::mutex mu_;
  std::shared_ptr<const SharedAnswer> last_;
  uint64_t gen_ = 0;
};

// A weak ETag naming `gen` of answer `kind` in this run of the program: a restart never
// gives an old tag a new meaning.
std::string run_etag(const char* kind, uint64_t gen);

// Whether an If-None-Match value names `etag` ("*" names any).
bool etag_matches(const std::string& if_none_match, const std::string& etag);

}  // namespace quillory
