#include "server/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "util/strings.h"

namespace quillory {
namespace {

// Quality and level per effort: about 20 ms a megabyte for answers made for one caller,
// about 60 ms for the shared ones, which are made once per change; higher settings cost
// several times that for a few percent.
constexpr int BROTLI_QUALITY[] = {2, 4};
constexpr int GZIP_LEVEL[] = {3, 5};

std::string gzip(const std::string& text, int level) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string brotli(const std::string& text, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) throw std::runtime_error("brotli: input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// The q value of one Accept-Encoding entry's parameters (";q=0.5"); 1 when absent.
double q_value(std::string_view params) {
  for (auto p : split(params, ';')) {
    std::string t = lower(trim(p));
    if (t.size() < 2 || t[0] != 'q' || t.find('=') == std::string::npos) continue;
    std::string v = trim(t.substr(t.find('=') + 1));
    char* end = nullptr;
    double q = std::strtod(v.c_str(), &end);
    return end == v.c_str() ? 0 : q;
  }
  return 1;
}

}  // namespace

Coding accepted_coding(const std::string& accept_encoding) {
  double br = -1, gz = -1, any = -1;
  for (auto entry : split(accept_encoding, ',')) {
    auto semi = entry.find(';');
    std::string name = lower(trim(std::string_view(entry).substr(0, semi)));
    double q = semi == std::string::npos ? 1 : q_value(std::string_view(entry).substr(semi + 1));
    if (name == "br") br = q;
    else if (name == "gzip" || name == "x-gzip") gz = q;
    else if (name == "*") any = q;
  }
  if (br < 0) br = any;
  if (gz < 0) gz = any;
  if (br <= 0 && gz <= 0) return Coding::Identity;
  return br >= gz ? Coding::Brotli : Coding::Gzip;
}

const char* coding_name(Coding c) {
  switch (c) {
    case Coding::Brotli: return "br";
    case Coding::Gzip: return "gzip";
    case Coding::Identity: break;
  }
  return "";
}

std::string compress_text(const std::string& text, Coding c, int effort) {
  effort = effort > 0 ? 1 : 0;
  switch (c) {
    case Coding::Brotli: return brotli(text, BROTLI_QUALITY[effort]);
    case Coding::Gzip: return gzip(text, GZIP_LEVEL[effort]);
    case Coding::Identity: break;
  }
  return text;
}

std::shared_ptr<const std::string> SharedAnswer::body(Coding c) const {
  auto make = [this, c](std::shared_ptr<const std::string>& slot) {
    slot = std::make_shared<const std::string>(compress_text(*text_, c, effort_));
  };
  switch (c) {
    case Coding::Brotli: std::call_once(br_once_, make, br_); return br_;
    case Coding::Gzip: std::call_once(gz_once_, make, gz_); return gz_;
    case Coding::Identity: break;
  }
  return text_;
}

std::shared_ptr<const SharedAnswer> AnswerSlot::get(std::shared_ptr<const std::string> text, uint64_t gen) {
  std::lock_guard lk(mu_);
  if (last_ && gen == gen_) return last_;
  auto a = std::make_shared<const SharedAnswer>(std::move(text), run_etag(kind_, gen), effort_);
  // A caller that comes late with an older text gets it, but does not displace the newer one.
  if (!last_ || gen > gen_) {
    last_ = a;
    gen_ = gen;
  }
  return a;
}

std::string run_etag(const char* kind, uint64_t gen) {
  // The start of this run in microseconds tells runs apart.
  static const long long run = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  char buf[80];
  std::snprintf(buf, sizeof buf, "W/\"%s%llx-%llx\"", kind, run, static_cast<unsigned long long>(gen));
  return buf;
}

bool etag_matches(const std::string& if_none_match, const std::string& etag) {
  if (if_none_match.empty()) return false;
  // Weak comparison: a "W/" on either side does not count.
  auto opaque = [](std::string_view t) {
    if (t.size() >= 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  std::string_view want = opaque(etag);
  for (auto entry : split(if_none_match, ',')) {
    std::string t = trim(entry);
    if (t == "*" || opaque(t) == want) return true;
  }
  return false;
}

}  // namespace quillory
