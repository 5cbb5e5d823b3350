/*
 * Counts token use, messages and tool calls in the JSONL transcripts below the projects folder and
 * answers reports from the totals. Each report calls refresh(), which walks the folder, parses
 * files whose time or size changed, folds their responses into an in-memory archive and, when
 * something moved, builds a new read-only View. A response is identified by a hash, so copies of
 * it in several files count once, and the archive keeps what removed files once held. A background
 * thread writes new rows to the board database, which is read back on first use. The shared State
 * belongs to g_refresh_mu, while finished views are read without a lock.
 */
#include "workspace/usage.h"

#include <simdjson.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <array>
#include <tuple>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/board_db.h"
#include "core/settings.h"
#include "util/sqlite.h"
#include "util/clock.h"
#include "util/strings.h"

namespace quillory {


// ---- days -----------------------------------------------------------------------------

namespace usage_internal {
namespace od = simdjson::ondemand;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before. For 1970-01-01 this gives y 1969, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division rounds towards zero, so a negative year is shifted first to get the floor: -1
  // becomes -400 / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: 31 for April (k =
  // 1), 61 for May (k = 2).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is day
// 1 of month 1, and the step back from March-based years turns 1969 into 1970.
std::string civil_text(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days already passed out of doe, so that dividing by 365 gives the year within
  // the era even on its last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[32];
  // Zero padding makes text order equal date order for four-digit years; the sorted day lists and
  // range checks further down compare these strings directly.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// Reads n decimal digits from position at. It checks no bounds, so the caller must know that s
// reaches at + n; on false, out may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t kst_day_number_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t t = secs + _KST_OFFSET_S;
  // Floor division again: one second before the epoch must be day -1, and (-1 - 86399) / 86400 is
  // -1 where plain division would give 0.
  return (t >= 0 ? t : t - 86399) / 86400;
}

}  // namespace usage_internal

std::string _kst_today() { return usage_internal::civil_text(usage_internal::kst_day_number_now()); }
// Steps in day numbers rather than in date fields, so crossing a month or a year needs no special
// case.
std::string _kst_day_offset(int delta) {
  return usage_internal::civil_text(usage_internal::kst_day_number_now() + delta);
}

namespace usage_internal {

// Checks the minutes and seconds of a timestamp known to have at least 19 characters. Seconds up
// to 61 pass, which lets leap seconds through. slot_of calls it on its own to tell whether a
// remembered day may be reused.
bool tail_ok(std::string_view ts) {
  int mi, s;
  return ts[13] == ':' && ts[16] == ':' && digits(ts, 14, 2, mi) && digits(ts, 17, 2, s) && mi < 60 && s < 62;
}

// The UTC+9 day number of a timestamp whose first 19 characters read as a UTC time.
bool kst_day_number(std::string_view ts, int64_t& out) {
  int y, mo, d, h;
  // The length test comes first because the later tests index up to character 18 without checks.
  // Whatever follows those 19 characters, such as a fraction or a zone, is not looked at.
  if (ts.size() < 19 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || !digits(ts, 0, 4, y) || !digits(ts, 5, 2, mo) ||
      !digits(ts, 8, 2, d) || !digits(ts, 11, 2, h) || !tail_ok(ts))
    return false;
  static const int MDAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested before MDAYS is indexed, and the order of the || terms is what keeps
  // the index within the table.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > (mo == 2 && !leap ? 28 : MDAYS[mo - 1]) || h > 23) return false;
  // A whole-hour offset: the minutes and seconds never move the day.
  out = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + (h + 9) / 24;
  return true;
}

}  // namespace usage_internal

// "2024-12-31T15:30:00Z" gives "2025-01-01", since 15 + 9 reaches 24. Text that does not parse
// gives its first ten characters as they stand, or fewer if it is shorter.
std::string _kst_day(std::string_view ts) {
  using namespace usage_internal;
  int64_t day;
  return kst_day_number(ts, day) ? civil_text(day) : std::string(ts.substr(0, 10));
}

// ---- models and prices ----------------------------------------------------------------

namespace usage_internal {

// The values index MODEL_NAMES, PRICE and the per-model arrays of the reports, so all must keep
// this order. build_view packs the value into two bits, so a fifth model also needs a wider field
// there, and report_on's four-element initialisers need extending.
enum ModelKey : uint8_t { OPUS, SONNET, HAIKU, OTHER, MODEL_KEYS };
const char* const MODEL_NAMES[MODEL_KEYS] = {"opus", "sonnet", "haiku", "other"};
// Prices for a million tokens of input, output, cache reads and cache writes; cost_of does the
// division.
struct Price {
  double in, out, cr, cw;
};
// Rows follow ModelKey. OTHER has the same prices as SONNET, so an unrecognised model still gets a
// cost.
const Price PRICE[MODEL_KEYS] = {{15.0, 75.0, 1.5, 18.75}, {3.0, 15.0, 0.3, 3.75}, {0.8, 4.0, 0.08, 1.0}, {3.0, 15.0, 0.3, 3.75}};

// Matches by substring in lower case, the first hit winning, so long model ids with versions or
// dates still find their family. Empty or unknown text is OTHER.
ModelKey model_index(std::string_view model) {
  std::string m = lower(model);
  if (contains(m, "opus")) return OPUS;
  if (contains(m, "sonnet")) return SONNET;
  if (contains(m, "haiku")) return HAIKU;
  return OTHER;
}

// Exact match against the short names, as stored in the archive table. Use model_index for raw
// model text.
int model_index_of_key(const std::string& key) {
  for (int i = 0; i < MODEL_KEYS; ++i)
    if (key == MODEL_NAMES[i]) return i;
  return OTHER;
}

// The model must be below MODEL_KEYS. Example: 1000 input and 200 output tokens on opus are 1000 *
// 15 + 200 * 75 = 30000, divided by a million: 0.03.
double cost_of(int model, const TokenCounts& c) {
  const Price& p = PRICE[model];
  return (static_cast<double>(c.in) * p.in + static_cast<double>(c.out) * p.out + static_cast<double>(c.cr) * p.cr +
          static_cast<double>(c.cw) * p.cw) /
         1e6;
}

}  // namespace usage_internal

std::string _model_key(std::string_view model) { return usage_internal::MODEL_NAMES[usage_internal::model_index(model)]; }
// Expects a short name as _model_key returns it. A full model id matches none of the names and is
// charged at the OTHER prices.
double _cost(const std::string& model_key, const TokenCounts& counts) {
  return usage_internal::cost_of(usage_internal::model_index_of_key(model_key), counts);
}

// ---- one transcript's parse ------------------------------------------------------------

namespace usage_internal {

// 64-bit FNV-1a over a, the separator and b. The separator keeps ("ab", "c") and ("a", "bc")
// apart. The result is the primary identity of a response in the database, so changing the hash or
// its inputs would make stored rows unrecognisable and count their responses a second time.
uint64_t fnv1a(std::string_view a, std::string_view b = {}, char sep = '\x1f') {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(a);
  mix(std::string_view(&sep, 1));
  mix(b);
  return h;
}

// One model response as counted: the best of its copies in the file, on the day of its first line.
struct Resp {
  uint64_t key = 0;
  // Index into Parsed::days of the same file; it means nothing outside that parse.
  uint32_t slot = 0;
  uint8_t model = OTHER;
  uint8_t side = 0;
  // Input, output, cache read and cache write, in this order wherever four counts are kept
  // together.
  uint32_t c[4] = {0, 0, 0, 0};
  // The first term is widened, which makes the whole sum 64-bit; four counts near the 32-bit limit
  // would otherwise wrap.
  int64_t total() const { return int64_t{c[0]} + c[1] + c[2] + c[3]; }
};

// One day of one file. The messages are user and assistant lines, the tools are tool_use blocks in
// assistant lines.
struct DaySlot {
  std::string day;
  int64_t msgs = 0, tools = 0;
};

struct Parsed {
  // In order of first appearance, not by date. Resp::slot points in here, so entries may be
  // appended but not moved.
  std::vector<DaySlot> days;
  std::vector<Resp> resps;  // handed to the archive once, then dropped
  FileDelegations deleg;
};

// A copy replaces another when it holds more tokens, or as many from the main line.
bool better_copy(int64_t total, bool side, int64_t old_total, bool old_side) {
  // The rule used both within a file and between files. Full equality answers false, so the copy
  // already held stays unless the caller has a further tie-break.
  if (total != old_total) return total > old_total;
  return !side && old_side;
}

// What one line contributes. The string views point into memory owned by the JSON parser, so they
// hold only until that parser reads another line; anything kept longer has to be copied, as
// record() does.
struct LineFacts {
  enum Kind { NONE, USER, ASSISTANT } kind = NONE;
  std::string_view ts, request_id, msg_id, model, cwd;
  bool has_ts = false, side = false, has_usage = false;
  uint32_t c[4] = {0, 0, 0, 0};
  int64_t tools = 0;
  std::vector<std::string_view> delegated;
  // One object serves a parser's whole file, which lets the vector keep its storage. A field added
  // to the struct must be reset here too, or a line lacking it would inherit the previous line's
  // value.
  void clear() {
    kind = NONE;
    ts = request_id = msg_id = model = cwd = {};
    has_ts = side = has_usage = false;
    std::fill(std::begin(c), std::end(c), 0);
    tools = 0;
    delegated.clear();
  }
};

// Brings a JSON number into 32 bits: negative values become 0 and values too large become
// UINT32_MAX. Text, null or a fraction counts as 0.
uint32_t count_of(od::value v) {
  int64_t i = 0;
  if (v.get_int64().get(i) == simdjson::SUCCESS) return i <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(i, UINT32_MAX));
  // A whole number beyond the signed 64-bit range can still be read as unsigned, and is then
  // certainly over the limit.
  uint64_t u = 0;
  if (v.get_uint64().get(u) == simdjson::SUCCESS) return UINT32_MAX;
  return 0;
}

bool str_of(od::value v, std::string_view& out) { return v.get_string().get(out) == simdjson::SUCCESS; }

// Collects type, name and agent before deciding, because JSON fields may come in any order. An
// error is returned only for broken JSON; a block of an unexpected shape is passed over.
simdjson::error_code read_block(od::value v, LineFacts& f) {
  od::object b;
  if (v.get_object().get(b) != simdjson::SUCCESS) return simdjson::SUCCESS;  // a plain string block
  std::string_view type, name, agent;
  for (auto fr : b) {
    od::field fld;
    if (auto e = std::move(fr).get(fld)) return e;
    auto k = fld.key();
    if (k == "type") {
      str_of(fld.value(), type);
    } else if (k == "name") {
      str_of(fld.value(), name);
    } else if (k == "input") {
      od::object in;
      if (fld.value().get_object().get(in) == simdjson::SUCCESS) {
        for (auto ir : in) {
          od::field inf;
          if (auto e = std::move(ir).get(inf)) return e;
          if (inf.key() == "subagent_type") str_of(inf.value(), agent);
        }
      }
    }
  }
  // Text and other kinds of block leave the facts untouched, since only tool calls are counted.
  if (type != "tool_use") return simdjson::SUCCESS;
  ++f.tools;
  // Every tool call adds to tools; one named Task or Agent is also a delegation, but only when its
  // input named an agent.
  if ((name == "Task" || name == "Agent") && !agent.empty()) f.delegated.push_back(agent);
  return simdjson::SUCCESS;
}

// Adds the message's ids, model, tool calls and token counts to f. An error means malformed JSON
// and makes read_line give up the whole line.
simdjson::error_code read_message(od::value v, LineFacts& f) {
  od::object m;
  if (v.get_object().get(m) != simdjson::SUCCESS) return simdjson::SUCCESS;  // taken as empty
  // Fields seen twice count as the last one, as a JSON reader keeps them.
  for (auto fr : m) {
    od::field fld;
    if (auto e = std::move(fr).get(fld)) return e;
    auto k = fld.key();
    if (k == "id") {
      if (!str_of(fld.value(), f.msg_id)) f.msg_id = {};
    } else if (k == "model") {
      if (!str_of(fld.value(), f.model)) f.model = {};
    } else if (k == "content") {
      // A repeated content key replaces the earlier one, so what the earlier one counted is taken
      // back. Content that is a plain string then simply has no tool calls.
      f.tools = 0;
      f.delegated.clear();
      od::array arr;
      if (fld.value().get_array().get(arr) == simdjson::SUCCESS) {
        for (auto el : arr) {
          od::value bv;
          if (auto e = std::move(el).get(bv)) return e;
          if (auto e = read_block(bv, f)) return e;
        }
      }
    } else if (k == "usage") {
      od::object u;
      // A usage of null or another non-object counts as no usage, and record() then stores no
      // response for the line.
      f.has_usage = fld.value().get_object().get(u) == simdjson::SUCCESS;
      std::fill(std::begin(f.c), std::end(f.c), 0);
      if (f.has_usage) {
        for (auto ur : u) {
          od::field uf;
          if (auto e = std::move(ur).get(uf)) return e;
          auto uk = uf.key();
          // Maps the four known counters to their place in c; -1 skips the other fields, whose
          // values the iteration steps over by itself.
          int at = uk == "input_tokens" ? 0 : uk == "output_tokens" ? 1 : uk == "cache_read_input_tokens" ? 2
                   : uk == "cache_creation_input_tokens"                ? 3
                                                                         : -1;
          if (at >= 0) f.c[at] = count_of(uf.value());
        }
      }
    }
  }
  return simdjson::SUCCESS;
}

// Reads one line's facts; false for a line that is not a JSON object.
bool read_line(od::parser& parser, const char* p, size_t n, size_t cap, LineFacts& f) {
  // The parser works on demand and meets an error only when it gets there, so f may be half filled
  // when this function returns false and must not be used then.
  f.clear();
  od::document doc;
  // cap is the number of readable bytes from p on. It has to cover n plus the parser's padding, or
  // iterate refuses the input.
  if (parser.iterate(p, n, cap).get(doc) != simdjson::SUCCESS) return false;
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  bool has_message = false;
  for (auto fr : obj) {
    od::field fld;
    if (std::move(fr).get(fld) != simdjson::SUCCESS) return false;
    auto k = fld.key();
    if (k == "type") {
      std::string_view t;
      f.kind = !str_of(fld.value(), t) ? LineFacts::NONE
               : t == "user"            ? LineFacts::USER
               : t == "assistant"       ? LineFacts::ASSISTANT
                                        : LineFacts::NONE;
    } else if (k == "timestamp") {
      f.has_ts = str_of(fld.value(), f.ts);
    } else if (k == "isSidechain") {
      bool b = false;
      // Only a JSON true marks a side chain; the text "true" or a number does not.
      f.side = fld.value().get_bool().get(b) == simdjson::SUCCESS && b;
    } else if (k == "requestId") {
      if (!str_of(fld.value(), f.request_id)) f.request_id = {};
    } else if (k == "cwd") {
      if (!str_of(fld.value(), f.cwd)) f.cwd = {};
    } else if (k == "message") {
      if (has_message) {  // a later copy of the key replaces the first
        f.msg_id = f.model = {};
        // The counts themselves need no reset here: they are read only when has_usage is set, and
        // a later usage clears them first.
        f.has_usage = false;
        f.tools = 0;
        f.delegated.clear();
      }
      has_message = true;
      if (read_message(fld.value(), f) != simdjson::SUCCESS) return false;
    }
  }
  return true;
}

// Builds a file's parse from its bytes, fed in pieces of whole lines.
class FileParser {
 public:
  // The path becomes part of the key of responses that have no ids, so it must be the same each
  // time the same file is parsed.
  explicit FileParser(std::string path) : path_(std::move(path)) {}

  // `p` holds `n` bytes of whole lines and at least simdjson::SIMDJSON_PADDING readable bytes after them.
  void feed(const char* p, size_t n, size_t base_offset) {
    // One parser per thread, reused from file to file to keep its buffers. It cannot be shared
    // between threads while a line is being read.
    static thread_local od::parser parser;
    size_t at = 0;
    while (at < n) {
      const char* nl = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
      size_t end = nl ? static_cast<size_t>(nl - p) : n;
      // The readable range shrinks as at moves on, and base_offset + at is the line's position in
      // the file, whatever pieces the file was read in.
      line(parser, p + at, end - at, n - at + simdjson::SIMDJSON_PADDING, base_offset + at);
      at = end + 1;
    }
  }

  // Moves the result out, so it is called once, after the last feed.
  Parsed take() { return std::move(out_); }

 private:
  // Trims and reads one line, then records it. Each byte trimmed at the front also lowers cap,
  // because cap counts from p.
  void line(od::parser& parser, const char* p, size_t n, size_t cap, size_t offset) {
    while (n > 0 && (p[0] == ' ' || p[0] == '\t' || p[0] == '\r')) ++p, --n, --cap;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r')) --n;
    if (n == 0) return;
    if (!read_line(parser, p, n, cap, f_)) {
      // Undecodable bytes are dropped and the line read again.
      if (simdjson::validate_utf8(p, n)) return;
      // UTF-8 is checked only after a failed read, so good lines cost nothing extra. The cleaned
      // copy is a member, so its storage outlasts this block while record() uses the facts.
      clean_ = utf8_sanitize(std::string_view(p, n));
      clean_.append(simdjson::SIMDJSON_PADDING, ' ');
      if (!read_line(parser, clean_.data(), clean_.size() - simdjson::SIMDJSON_PADDING, clean_.size(), f_)) return;
    }
    record(offset);
  }

  // Finds or adds the day slot of a timestamp. Lines of the same hour as the last parsed one skip
  // the calendar work, but the tail is still checked: "2024-05-01T20:10:00" belongs to 2024-05-02,
  // while "2024-05-01T20:99:00" does not parse and falls back to 2024-05-01.
  uint32_t slot_of(std::string_view ts) {
    // The day depends on the date and hour only.
    if (last_slot_ != UINT32_MAX && ts.size() >= 19 && ts.substr(0, 13) == last_head_ && tail_ok(ts)) return last_slot_;
    int64_t number;
    bool parsed = kst_day_number(ts, number);
    std::string day = parsed ? civil_text(number) : std::string(ts.substr(0, 10));
    uint32_t slot = UINT32_MAX;
    // Compared as text, so a fallback date equal to a computed one shares its slot and no day
    // occurs twice in the list.
    for (uint32_t i = 0; i < out_.days.size(); ++i)
      if (out_.days[i].day == day) slot = i;
    if (slot == UINT32_MAX) {
      slot = static_cast<uint32_t>(out_.days.size());
      out_.days.push_back({day});
    }
    // Only a timestamp that parsed has a day fixed by its first 13 characters.
    if (parsed) {
      last_head_.assign(ts.substr(0, 13));
      last_slot_ = slot;
    } else {
      last_slot_ = UINT32_MAX;
    }
    return slot;
  }

  void record(size_t offset) {
    const LineFacts& f = f_;
    if (f.kind == LineFacts::NONE) return;  // no day slot for other records: their day has no data
    // An empty timestamp is treated like a missing one: the line gets no day, no message count and
    // no tokens.
    bool dated = f.has_ts && !f.ts.empty();
    uint32_t slot = dated ? slot_of(f.ts) : UINT32_MAX;
    // Counted for each line, so a response written on several lines adds several messages here,
    // although its tokens are counted once below.
    if (dated) ++out_.days[slot].msgs;
    if (f.kind != LineFacts::ASSISTANT) return;
    if (dated) out_.days[slot].tools += f.tools;
    // Delegations without a date are still tallied, under an empty day.
    for (auto name : f.delegated) delegation(dated ? out_.days[slot].day : std::string(), name, f.cwd);
    if (!f.has_usage || !dated) return;
    Resp r;
    bool keyed = !f.msg_id.empty() && !f.request_id.empty();
    // With both ids the key is the same in every file that holds the response, which is how copies
    // are found. Otherwise path and byte offset identify the line, and parsing the same file again
    // yields the same key instead of a new response.
    r.key = keyed ? fnv1a(f.msg_id, f.request_id) : fnv1a(path_, std::to_string(offset), '#');
    r.slot = slot;
    r.model = model_index(f.model);
    r.side = f.side;
    std::copy(std::begin(f.c), std::end(f.c), r.c);
    // The value offered is the index the response will have if it is new, so the map and the
    // vector stay in step with one lookup.
    auto [it, fresh] = seen_.try_emplace(r.key, static_cast<uint32_t>(out_.resps.size()));
    if (fresh) {
      out_.resps.push_back(r);
      return;
    }
    Resp& old = out_.resps[it->second];
    // If a response appears with 5 output tokens and later with 120, the larger copy replaces the
    // first; the two are not added.
    if (!better_copy(r.total(), r.side, old.total(), old.side)) return;
    r.slot = old.slot;  // the response keeps the day of its first line
    old = r;
  }

  // Tallies one delegation per day and agent name. Each distinct non-empty working folder is noted
  // once, in order of first sight.
  void delegation(const std::string& day, std::string_view name, std::string_view cwd) {
    std::string key = day + '\n' + std::string(name);
    auto [it, fresh] = deleg_at_.try_emplace(key, out_.deleg.counts.size());
    if (fresh) out_.deleg.counts.push_back({day, std::string(name), 0, {}});
    DelegationCount& dc = out_.deleg.counts[it->second];
    ++dc.count;
    if (!cwd.empty() && std::find(dc.cwds.begin(), dc.cwds.end(), cwd) == dc.cwds.end()) dc.cwds.emplace_back(cwd);
  }

  std::string path_;
  Parsed out_;
  LineFacts f_;
  std::string clean_;
  std::string last_head_;
  // UINT32_MAX means that no day is remembered.
  uint32_t last_slot_ = UINT32_MAX;
  // Response key to index in out_.resps.
  std::unordered_map<uint64_t, uint32_t> seen_;
  std::unordered_map<std::string, size_t> deleg_at_;
};

// Reads a file in pieces of whole lines; an error ends it with what was gathered. Each thread
// keeps its buffer (not cleared: only bytes read are looked at, and the padding after them).
Parsed parse_file(const std::string& path) {
  FileParser fp(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives an empty parse rather than an error.
  if (fd < 0) return fp.take();
  constexpr size_t PIECE = 4 << 20, PAD = simdjson::SIMDJSON_PADDING;
  static thread_local std::unique_ptr<char[]> buf;
  static thread_local size_t cap = 0;  // usable bytes, the padding not counted
  // Replaces the buffer by one of want usable bytes plus padding, carrying over the first keep
  // bytes, which are the start of an unfinished line.
  auto grow = [&](size_t want, size_t keep) {
    std::unique_ptr<char[]> bigger(new char[want + PAD]);
    if (keep) std::memcpy(bigger.get(), buf.get(), keep);
    buf = std::move(bigger);
    cap = want;
  };
  if (cap < PIECE) grow(PIECE, 0);
  size_t have = 0, offset = 0;
  for (;;) {
    // Doubles the buffer when under 2 MiB of room is left, so each read can ask for at least that
    // much and a single long line still fits in the end.
    if (cap - have < PIECE / 2) grow(cap * 2, have);  // a line longer than the buffer
    ssize_t n = ::read(fd, buf.get() + have, cap - have);
    // End of file and a read error are handled alike: what was read so far is kept.
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    const char* last_nl = static_cast<const char*>(memrchr(buf.get(), '\n', have));
    // No newline yet means that the line is still incomplete, so more is read behind it.
    if (!last_nl) continue;
    size_t whole = static_cast<size_t>(last_nl - buf.get()) + 1;
    fp.feed(buf.get(), whole, offset);
    // Moves the unfinished line to the front. With 10 bytes held and the last newline at index 6,
    // 7 bytes are fed, 3 remain and offset grows by 7, so it still names the file position of the
    // buffer's first byte.
    std::memmove(buf.get(), buf.get() + whole, have - whole);
    offset += whole;
    have -= whole;
  }
  ::close(fd);
  // The last line may have no newline at its end.
  if (have > 0) fp.feed(buf.get(), have, offset);
  // One huge line should not leave its buffer behind in a long-lived thread, so anything above 16
  // MiB is released.
  if (cap > 4 * PIECE) {
    buf.reset();
    cap = 0;
  }
  return fp.take();
}

}  // namespace usage_internal

// Runs a text through the same parser as a file, without touching the cache or the archive, and
// returns its sums by day and by model.
json _parse_usage_text(std::string_view text) {
  using namespace usage_internal;
  FileParser fp("text");
  std::string padded(text);
  // feed() needs readable padding behind the text; the length passed to it leaves that padding
  // out.
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  fp.feed(padded.data(), text.size(), 0);
  Parsed p = fp.take();
  json by_day = json::object();
  for (auto& d : p.days) by_day[d.day] = {{"in", 0}, {"out", 0}, {"cr", 0}, {"cw", 0}, {"msgs", d.msgs}, {"tools", d.tools},
                                          {"main", 0}, {"side", 0}, {"models", json::object()}};
  for (auto& r : p.resps) {
    // The slot is valid because record() stores only responses that have a day.
    json& d = by_day[p.days[r.slot].day];
    const char* names[] = {"in", "out", "cr", "cw"};
    json& m = d["models"][MODEL_NAMES[r.model]];
    for (int i = 0; i < 4; ++i) {
      d[names[i]] = d[names[i]].get<int64_t>() + r.c[i];
      m[names[i]] = (m.contains(names[i]) ? m[names[i]].get<int64_t>() : 0) + r.c[i];
    }
    const char* part = r.side ? "side" : "main";
    d[part] = d[part].get<int64_t>() + r.total();
  }
  return {{"by_day", by_day}, {"responses", p.resps.size()}};
}

// ---- the cache, the archive and the merged view ----------------------------------------

namespace usage_internal {

// Interned texts: days, projects and sessions are kept as small numbers.
class Names {
 public:
  // Returns the number of a text, giving a new one the next free number, so ids run from 0 without
  // gaps and can index plain vectors in build_view.
  uint32_t id(std::string_view s) {
    auto it = at_.find(std::string(s));
    if (it != at_.end()) return it->second;
    uint32_t n = static_cast<uint32_t>(names_.size());
    names_.emplace_back(s);
    at_.emplace(names_.back(), n);
    return n;
  }
  const std::string& operator[](uint32_t i) const { return names_[i]; }
  size_t size() const { return names_.size(); }
  void clear() {
    names_.clear();
    at_.clear();
  }

 private:
  // A deque does not move its elements when it grows at the end, so references returned by
  // operator[] survive later calls of id().
  std::deque<std::string> names_;
  std::unordered_map<std::string, uint32_t> at_;
};

// The best copy of one response ever seen, in memory and in the board database.
struct ArchRow {
  uint32_t day = 0, session = 0;  // Names ids; a session id names "<project>\n<session>"
  uint8_t model = OTHER, side = 0;
  uint32_t c[4] = {0, 0, 0, 0};
  int64_t total() const { return int64_t{c[0]} + c[1] + c[2] + c[3]; }
};

struct LineRow {
  uint32_t day;
  int64_t msgs, tools;
};
// A file's message and tool counts by day. They are replaced as a whole when the file is parsed
// again.
struct FileLines {
  uint32_t session;
  std::vector<LineRow> rows;
};

struct SessionName {
  std::string project, id;
};

// Grouped totals the reports read: sorted by day.
struct TokenGroup {
  // Positions in View::days and View::sessions, not Names ids. As the days are sorted, comparing
  // ranks compares dates.
  uint32_t day_rank, session;
  uint8_t model, side;
  int64_t c[4];
};
struct LineGroup {
  uint32_t day_rank, session;
  int64_t msgs, tools;
};
// Not changed once built. Readers hold it by shared pointer, so a report may go on with its view
// while a refresh puts a newer one in place.
struct View {
  std::vector<std::string> days;  // sorted
  std::vector<TokenGroup> tokens;  // by day rank
  std::vector<LineGroup> lines;    // by day rank
  std::vector<SessionName> sessions;
  int64_t total = 0;
};

struct FileStat {
  std::string path;
  int64_t mtime_ns = 0, size = 0;
};

// The parse stands for the file only while both time and size still match.
struct CacheEntry {
  int64_t mtime_ns = 0, size = 0;
  std::shared_ptr<const Parsed> parsed;
};

struct DirEntry {
  // -1 equals no real modification time here, so a folder seen for the first time is listed and
  // put under watch.
  int64_t mtime_ns = -1;
  std::vector<std::string> dirs, files;  // names
};

// Tells whether anything below the projects folder may have changed since the last walk: each
// folder is watched for changes of its entries and of its files. A folder that could not be
// watched (the system's limit) makes every look walk again.
class Watch {
 public:
  // Non-blocking, because drain() reads until nothing is left and must not wait there.
  Watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { complete_ = fd_ >= 0; }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Called from the walk's threads whenever a folder is listed.
  void add(const std::string& dir) {
    constexpr uint32_t MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    // Adding a folder that is already watched updates its watch, so repeated calls do no harm.
    // complete_ is atomic since several walking threads may clear it, and it is never set again
    // for this Watch.
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), MASK) < 0) complete_ = false;
  }
  bool complete() const { return complete_; }
  // Reads what is queued; true when something happened since the last call.
  bool drain() {
    // Without a working inotify descriptor the answer is "changed", which leads to a walk each
    // time.
    if (fd_ < 0) return true;
    // The events are not examined: a single one is reason enough to walk. Emptying the queue keeps
    // old events from triggering another walk later.
    alignas(inotify_event) char buf[16384];
    bool any = false;
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_;
  std::atomic<bool> complete_{false};
};

// Rows waiting for the writer, for one database file.
struct ArchiveBatch {
  // Fixed when the batch is made, so the rows reach the database they were computed for even if
  // the settings change before they are written.
  std::string db_path;
  // Holds texts rather than Names ids, because the writer thread does not take g_refresh_mu and
  // the name table may be cleared meanwhile.
  struct Row {
    uint64_t key;
    std::string day, model, project, session;
    uint32_t c[4];
    bool side;
  };
  std::vector<Row> rows;
  struct Lines {
    std::string path, project, session;
    std::vector<std::tuple<std::string, int64_t, int64_t>> days;
  };
  std::vector<Lines> lines;
};

// Never destroyed: the start-up aggregation may still run while the process exits.
std::mutex& _usage_lock = *new std::mutex();  // the cache map: one lookup or one store at a time
auto& _usage_cache = *new std::unordered_map<std::string, CacheEntry>();

// One refresh at a time: the walk, the parses, the archive and the view.
std::mutex& g_refresh_mu = *new std::mutex();
// Everything a refresh carries over to the next, guarded by g_refresh_mu. The listings and the
// watch must be dropped together: folders are watched only when listed, so a new Watch beside old
// listings would miss unchanged folders.
struct State {
  std::string projects_dir, db_path;
  bool loaded = false;
  DirEntry root;
  std::map<std::string, std::unordered_map<std::string, DirEntry>> trees;  // per project folder, by path
  Names names;
  std::unordered_map<uint64_t, ArchRow> archive;
  std::unordered_map<std::string, FileLines> lines;  // by path, files gone included
  std::vector<std::pair<std::string, std::shared_ptr<const Parsed>>> files;  // last walk, in order
  std::unique_ptr<Watch> watch;
  // Whether the last walk could open the projects folder. While it could not, every refresh walks
  // again.
  bool root_seen = false;
  double walked_at = -1;
  // The generation rises when the archive or the list of files changes. It starts ahead of
  // view_generation, so the first refresh builds a view.
  uint64_t generation = 1, view_generation = 0;
  std::shared_ptr<const View> view;
};
State& state() {
  static State* s = new State();  // outlives the writer thread at exit
  return *s;
}

std::atomic<uint64_t> g_parsed{0};
// Zero or less means that the number is chosen from the hardware.
std::atomic<int> g_threads{0};

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

// ---- the archive writer ----------------------------------------------------------------

class ArchiveWriter {
 public:
  // Hands a batch to the writer thread, which is started by the first batch that is not empty.
  // Callers do not wait for the database.
  void push(ArchiveBatch b) {
    if (b.rows.empty() && b.lines.empty()) return;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(b));
      if (!started_) {
        started_ = true;
        // A detached thread may hold this pointer because writer() never deletes the object.
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_all();
  }
  void flush() {
    std::unique_lock lk(mu_);
    // An empty queue is not enough: the batch being written has already left it, and busy_ stands
    // for that one.
    done_cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    for (;;) {
      ArchiveBatch b;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        b = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so flush() cannot find a moment when the queue is
        // empty and the batch seems done.
        busy_ = true;
      }
      // A batch that fails is reported and dropped, and the thread goes on with the next one.
      try {
        write(b);
      } catch (const std::exception& e) {
        std::cerr << "usage archive: " << e.what() << std::endl;
      }
      {
        std::lock_guard lk(mu_);
        busy_ = false;
      }
      done_cv_.notify_all();
    }
  }

  // Its own connection to the batch's file under the board lock: a test home or data folder
  // that changed meanwhile never gets another's rows, and the card list is not rebuilt for
  // rows it does not show.
  static void write(const ArchiveBatch& b) {
    std::lock_guard lk(_db_lock());
    // A missing file is left missing: opening it would be no use without the board's tables, so
    // the batch is skipped.
    if (::access(b.db_path.c_str(), F_OK) != 0) return;
    Db c(b.db_path);
    c.busy_timeout(15000);
    // The whole batch is one transaction, so a file's responses and its line counts are committed
    // together.
    c.begin();
    sqlite3* raw = c.raw();
    sqlite3_stmt* up = nullptr;
    // Overwrites the stored row without comparing. fold() has already chosen the better copy, so
    // the last row queued for a key is the one to keep.
    const char* UPSERT =
        "INSERT INTO usage_archive (key, day, model, project, session, input, output, cache_read, cache_write, side) "
        "VALUES (?,?,?,?,?,?,?,?,?,?) ON CONFLICT(key) DO UPDATE SET day=excluded.day, model=excluded.model, "
        "project=excluded.project, session=excluded.session, input=excluded.input, output=excluded.output, "
        "cache_read=excluded.cache_read, cache_write=excluded.cache_write, side=excluded.side";
    if (sqlite3_prepare_v2(raw, UPSERT, -1, &up, nullptr) != SQLITE_OK) throw DbError(sqlite3_errmsg(raw));
    for (auto& r : b.rows) {
      // SQLite integers are signed, so the key is stored with the same bits as a signed number and
      // cast back in load_archive.
      sqlite3_bind_int64(up, 1, static_cast<int64_t>(r.key));
      // SQLITE_STATIC avoids a copy; it is valid because the batch outlives the step that reads
      // the text.
      sqlite3_bind_text(up, 2, r.day.data(), static_cast<int>(r.day.size()), SQLITE_STATIC);
      sqlite3_bind_text(up, 3, r.model.data(), static_cast<int>(r.model.size()), SQLITE_STATIC);
      sqlite3_bind_text(up, 4, r.project.data(), static_cast<int>(r.project.size()), SQLITE_STATIC);
      sqlite3_bind_text(up, 5, r.session.data(), static_cast<int>(r.session.size()), SQLITE_STATIC);
      for (int i = 0; i < 4; ++i) sqlite3_bind_int64(up, 6 + i, r.c[i]);
      sqlite3_bind_int(up, 10, r.side ? 1 : 0);
      int rc = sqlite3_step(up);
      sqlite3_reset(up);
      if (rc != SQLITE_DONE) {
        sqlite3_finalize(up);
        throw DbError(sqlite3_errmsg(raw));
      }
    }
    sqlite3_finalize(up);
    for (auto& l : b.lines) {
      // Old rows go first, since a rewritten file may no longer have some of its days and an
      // insert alone would leave them behind.
      c.run("DELETE FROM usage_lines WHERE path=?", {l.path});
      for (auto& [day, msgs, tools] : l.days)
        c.run("INSERT INTO usage_lines (path, day, project, session, msgs, tools) VALUES (?,?,?,?,?,?)",
              {l.path, day, l.project, l.session, msgs, tools});
    }
    c.commit();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<ArchiveBatch> queue_;
  bool started_ = false, busy_ = false;
};

ArchiveWriter& writer() {
  static ArchiveWriter* w = new ArchiveWriter();  // its thread never ends
  return *w;
}

// ---- walking the projects folder ---------------------------------------------------------

int parse_threads() {
  int want = g_threads.load();
  // hardware_concurrency() may answer 0, which the lower bound turns into one thread; eight is the
  // upper bound.
  if (want <= 0) want = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return want;
}

// Runs fn(0..n-1) on the parse threads, `per_thread` items at least for each.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t per_thread) {
  // Rounds n / per_thread up: 10 items at 4 per thread allow at most 3 threads. One or none means
  // that the work runs right here.
  size_t threads = std::min<size_t>(static_cast<size_t>(parse_threads()), (n + per_thread - 1) / per_thread);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Shared counter: each fetch_add hands out one index, so no item runs twice and a thread held up
  // by a big item takes fewer of them. fn runs on several threads at once and must not write to
  // shared data without protection.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does its share too.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// Lists an open folder: sub-folders (not links to them) and ".jsonl" files, names with a
// leading "." left out.
void list_dir(int fd, DirEntry& e) {
  e.dirs.clear();
  e.files.clear();
  // closedir() also closes the descriptor it was given, and fd still belongs to the caller, so the
  // listing works on a duplicate.
  int own = ::dup(fd);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    if (own >= 0) ::close(own);
    return;
  }
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name.empty() || name[0] == '.') continue;
    unsigned char t = de->d_type;
    // Some file systems do not report the type with the name, so it is asked for separately,
    // without following links.
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (t == DT_DIR) e.dirs.emplace_back(name);
    else if ((t == DT_REG || t == DT_LNK) && ends_with(name, ".jsonl")) e.files.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no useful order; sorting makes the walk, and with it the numbering of sessions,
  // repeatable.
  std::sort(e.dirs.begin(), e.dirs.end());
  std::sort(e.files.begin(), e.files.end());
}

// Looks at an open folder: listed again only when its own time changed; its files' times and
// sizes, then its sub-folders, each opened from this one (one name to look up, not the whole path).
void walk_dir(int fd, const std::string& path, DirEntry& e, std::unordered_map<std::string, DirEntry>* tree,
              std::vector<FileStat>& out, int depth, Watch& watch) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  // A folder's time changes when entries come, go or are renamed, not when a file in it grows.
  // That is enough to reuse the listing, but the files themselves are checked below each time.
  if (e.mtime_ns != mtime_ns(st)) {
    e.mtime_ns = mtime_ns(st);
    watch.add(path);  // before the listing, so nothing added meanwhile goes unseen
    list_dir(fd, e);
  }
  for (auto& f : e.files) {
    struct stat fst;
    // Links are followed here, so a link counts with its target's time and size and only if that
    // is a regular file. A file removed since the listing is skipped.
    if (::fstatat(fd, f.c_str(), &fst, 0) != 0 || !S_ISREG(fst.st_mode)) continue;
    out.push_back({path + "/" + f, mtime_ns(fst), static_cast<int64_t>(fst.st_size)});
  }
  // The projects folder itself is walked without a tree, which yields just its own files; walk()
  // takes care of its sub-folders. The depth limit bounds the recursion.
  if (!tree || depth > 16) return;
  for (auto& d : e.dirs) {
    int sub = ::openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    std::string p = path + "/" + d;
    // The recursion inserts into the same map that holds this folder's entry. An unordered_map
    // keeps references to its elements valid when it grows, so e stays usable.
    walk_dir(sub, p, (*tree)[p], tree, out, depth + 1, watch);
    ::close(sub);
  }
}

// Every ".jsonl" below the projects folder with its time and size, in a fixed order (a
// folder's files, then its sub-folders, each by name); the project folders are walked in
// parallel, each by one thread.
std::vector<FileStat> walk(State& s) {
  std::vector<FileStat> out;
  int root = ::open(s.projects_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s.root_seen = root >= 0;
  if (root < 0) {
    s.root = DirEntry();
    s.trees.clear();
    return out;
  }
  Watch& watch = *s.watch;
  walk_dir(root, s.projects_dir, s.root, nullptr, out, 0, watch);
  std::vector<std::unordered_map<std::string, DirEntry>*> trees;
  // Takes over the listings of project folders that still exist and lets the others go, so a
  // folder that returns later is listed afresh.
  std::map<std::string, std::unordered_map<std::string, DirEntry>> kept;
  for (auto& d : s.root.dirs) {
    std::string p = s.projects_dir + "/" + d;
    auto it = s.trees.find(p);
    kept[p] = it != s.trees.end() ? std::move(it->second) : std::unordered_map<std::string, DirEntry>();
  }
  s.trees = std::move(kept);
  // The map is ordered by path and root.dirs by name under one common prefix, so trees[i] belongs
  // to root.dirs[i]. The parallel loop relies on that.
  for (auto& [p, t] : s.trees) trees.push_back(&t);
  // One result list for each project folder, so the threads never write to the same vector and the
  // final order does not depend on which finishes first.
  std::vector<std::vector<FileStat>> found(s.root.dirs.size());
  parallel_for(s.root.dirs.size(), [&](size_t i) {
    const std::string& name = s.root.dirs[i];
    int fd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::string p = s.projects_dir + "/" + name;
    walk_dir(fd, p, (*trees[i])[p], trees[i], found[i], 1, watch);
    ::close(fd);
  }, 1);
  ::close(root);
  for (auto& f : found)
    for (auto& x : f) out.push_back(std::move(x));
  return out;
}

// The project is the first folder below the projects folder; the session is the file's own
// name, or, for a sub-agent file below `<project>/<session>/`, that session.
SessionName session_of(const std::string& root, const std::string& path) {
  // With root "/p", "/p/app/s1.jsonl" gives project app and session s1, and
  // "/p/app/s1/sub/a.jsonl" gives the same pair, which credits the sub-agent's tokens to that
  // session.
  std::string_view rel(path);
  rel.remove_prefix(std::min(rel.size(), root.size() + 1));
  auto parts = split(rel, '/');
  auto stem = [](std::string n) { return ends_with(n, ".jsonl") ? n.substr(0, n.size() - 6) : n; };
  // A file lying directly in the projects folder has no project folder, so the projects folder's
  // own name stands in.
  if (parts.size() == 1) return {std::filesystem::path(root).filename().string(), stem(parts[0])};
  return {parts[0], stem(parts[1])};
}

void load_archive(State& s) {
  // Set before anything can fail, so an unreadable database is tried once and not at every
  // refresh.
  s.loaded = true;
  std::lock_guard lk(_db_lock());
  if (::access(s.db_path.c_str(), F_OK) != 0) return;
  try {
    Db c(s.db_path);
    c.busy_timeout(15000);
    sqlite3* raw = c.raw();
    sqlite3_stmt* st = nullptr;
    // The view points to memory of the current row, valid until the next step, so each use copies
    // it at once. NULL becomes an empty text.
    auto text = [&](int col) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
    };
    if (sqlite3_prepare_v2(raw,
                           "SELECT key, day, model, project, session, input, output, cache_read, cache_write, side "
                           "FROM usage_archive",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        ArchRow r;
        r.day = s.names.id(text(1));
        r.model = static_cast<uint8_t>(model_index_of_key(std::string(text(2))));
        // Must be joined exactly as in fold(), or a session read from the database and the same
        // one read from its file would get two ids.
        r.session = s.names.id(std::string(text(3)) + "\n" + std::string(text(4)));
        // Stored values are signed 64-bit and are clamped into the 32 bits that a count has in
        // memory.
        for (int i = 0; i < 4; ++i)
          r.c[i] = static_cast<uint32_t>(std::clamp<int64_t>(sqlite3_column_int64(st, 5 + i), 0, UINT32_MAX));
        r.side = sqlite3_column_int(st, 9) != 0;
        s.archive[static_cast<uint64_t>(sqlite3_column_int64(st, 0))] = r;
      }
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT path, day, project, session, msgs, tools FROM usage_lines", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // A path has one row for each day, and they gather under its single entry.
        FileLines& fl = s.lines[std::string(text(0))];
        fl.session = s.names.id(std::string(text(2)) + "\n" + std::string(text(3)));
        fl.rows.push_back({s.names.id(text(1)), sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5)});
      }
    }
    sqlite3_finalize(st);
  } catch (const std::exception& e) {
    std::cerr << "usage archive: " << e.what() << std::endl;
  }
}

// A newly parsed file joins the archive: each response keeps its best copy.
void fold(State& s, const std::string& path, const Parsed& p, ArchiveBatch& batch) {
  SessionName sn = session_of(s.projects_dir, path);
  uint32_t session = s.names.id(sn.project + "\n" + sn.id);
  std::vector<uint32_t> day_ids;
  // Translates the file's own slots into Names ids, which are shared by all files.
  for (auto& d : p.days) day_ids.push_back(s.names.id(d.day));
  for (auto& r : p.resps) {
    ArchRow row;
    row.day = day_ids[r.slot];
    row.session = session;
    row.model = r.model;
    row.side = r.side;
    std::copy(std::begin(r.c), std::end(r.c), row.c);
    auto [it, fresh] = s.archive.try_emplace(r.key, row);
    if (!fresh) {
      ArchRow& old = it->second;
      bool better = better_copy(row.total(), row.side, old.total(), old.side);
      if (!better && row.total() == old.total() && row.side == old.side) {
        // Equal copies (a resumed session's tail): the earlier day, then the smaller session name.
        const std::string &nd = s.names[row.day], &od_ = s.names[old.day];
        // With this tie-break the day and session of equal copies do not depend on the order in
        // which the files are folded.
        better = nd != od_ ? nd < od_ : s.names[row.session] < s.names[old.session];
      }
      // A response met again without improvement is not queued, so parsing a grown file again
      // writes only its new or better rows.
      if (!better) continue;
      old = row;
    }
    batch.rows.push_back({r.key, p.days[r.slot].day, MODEL_NAMES[r.model], sn.project, sn.id,
                          {r.c[0], r.c[1], r.c[2], r.c[3]}, r.side != 0});
  }
  FileLines& fl = s.lines[path];
  fl.session = session;
  // The parse covered the whole file, so its line counts replace the former ones; adding them
  // would count the older lines twice.
  fl.rows.clear();
  ArchiveBatch::Lines bl{path, sn.project, sn.id, {}};
  for (size_t i = 0; i < p.days.size(); ++i) {
    fl.rows.push_back({day_ids[i], p.days[i].msgs, p.days[i].tools});
    bl.days.emplace_back(p.days[i].day, p.days[i].msgs, p.days[i].tools);
  }
  // Queued even when the file has no days, so that the writer removes rows left from its earlier
  // content.
  batch.lines.push_back(std::move(bl));
}

std::shared_ptr<const View> build_view(State& s) {
  auto v = std::make_shared<View>();
  const size_t n_names = s.names.size();
  // Days and sessions share one id space in Names, so these two tables tell which ids serve as
  // which.
  std::vector<char> used(n_names, 0), is_session(n_names, 0);
  for (auto& [k, r] : s.archive) used[r.day] = 1, is_session[r.session] = 1;
  for (auto& [p, fl] : s.lines) {
    is_session[fl.session] = 1;
    for (auto& l : fl.rows) used[l.day] = 1;
  }
  std::vector<uint32_t> day_ids;
  for (uint32_t i = 0; i < n_names; ++i)
    if (used[i]) day_ids.push_back(i);
  std::sort(day_ids.begin(), day_ids.end(), [&](uint32_t a, uint32_t b) { return s.names[a] < s.names[b]; });
  // From Names id to position in the sorted day list.
  std::vector<uint32_t> rank(n_names, 0);
  for (uint32_t i = 0; i < day_ids.size(); ++i) {
    rank[day_ids[i]] = i;
    v->days.push_back(s.names[day_ids[i]]);
  }
  // Sessions are numbered as their files are visited, then those known from the archive
  // alone, by name.
  std::vector<int64_t> sess(n_names, -1);
  // Gives a session its position on first call and does nothing afterwards. The name is split at
  // the line feed that joined project and session.
  auto number = [&](uint32_t id) {
    if (sess[id] >= 0) return;
    sess[id] = static_cast<int64_t>(v->sessions.size());
    const std::string& n = s.names[id];
    size_t cut = n.find('\n');
    v->sessions.push_back({n.substr(0, cut), n.substr(cut + 1)});
  };
  // This order shows in the reports: their stable sorts leave sessions and projects with equal
  // tokens in the order numbered here.
  for (auto& [path, parsed] : s.files)
    if (auto it = s.lines.find(path); it != s.lines.end()) number(it->second.session);
  std::vector<uint32_t> rest;
  for (uint32_t i = 0; i < n_names; ++i)
    if (is_session[i] && sess[i] < 0) rest.push_back(i);
  std::sort(rest.begin(), rest.end(), [&](uint32_t a, uint32_t b) { return s.names[a] < s.names[b]; });
  for (uint32_t id : rest) number(id);
  // Groups keyed by (day rank, session, model, side) packed in one number, which sorts by day.
  auto pack = [](uint64_t day, uint64_t session, uint64_t model, uint64_t side) {
    // Side takes bit 0, model bits 1 and 2, session bits 3 to 39 and day the rest. Day 2, session
    // 5, model 1, side 1 has 40 + 2 + 1 = 43 below the day; 43 >> 3 is 5, (43 >> 1) & 3 is 1 and
    // 43 & 1 is 1.
    return day << 40 | session << 3 | model << 1 | side;
  };
  std::unordered_map<uint64_t, std::array<int64_t, 4>> groups;
  groups.reserve(s.archive.size() / 4 + 16);
  for (auto& [k, r] : s.archive) {
    auto& g = groups[pack(rank[r.day], static_cast<uint64_t>(sess[r.session]), r.model, r.side)];
    for (int i = 0; i < 4; ++i) g[i] += r.c[i];
    v->total += r.total();
  }
  std::vector<std::pair<uint64_t, std::array<int64_t, 4>>> sorted(groups.begin(), groups.end());
  // day_slice searches the groups by bisection, so they have to be in day order.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [key, g] : sorted)
    v->tokens.push_back({static_cast<uint32_t>(key >> 40), static_cast<uint32_t>((key >> 3) & ((1ULL << 37) - 1)),
                         static_cast<uint8_t>((key >> 1) & 3), static_cast<uint8_t>(key & 1), {g[0], g[1], g[2], g[3]}});
  std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> lg;
  for (auto& [p, fl] : s.lines) {
    for (auto& l : fl.rows) {
      // Messages and tool calls are not split by model or side, so both fields stay 0 in these
      // keys.
      auto& g = lg[pack(rank[l.day], static_cast<uint64_t>(sess[fl.session]), 0, 0)];
      g.first += l.msgs;
      g.second += l.tools;
    }
  }
  std::vector<std::pair<uint64_t, std::pair<int64_t, int64_t>>> lsorted(lg.begin(), lg.end());
  std::sort(lsorted.begin(), lsorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [key, g] : lsorted)
    v->lines.push_back({static_cast<uint32_t>(key >> 40), static_cast<uint32_t>((key >> 3) & ((1ULL << 37) - 1)), g.first,
                        g.second});
  return v;
}

// Brings the cache, the archive and the view up to date with the files as they are now.
std::shared_ptr<const View> refresh(std::vector<std::pair<std::string, std::shared_ptr<const Parsed>>>* files_out = nullptr) {
  std::lock_guard rl(g_refresh_mu);
  State& s = state();
  const Paths& p = paths();
  // Another projects folder or database makes everything remembered invalid. The parse cache must
  // go as well: its entries no longer hold their responses, so a fresh archive can get those only
  // by parsing the files again.
  if (s.projects_dir != p.PROJECTS_DIR || s.db_path != p.DB_PATH || !s.loaded) {
    s = State();
    s.projects_dir = p.PROJECTS_DIR;
    s.db_path = p.DB_PATH;
    std::lock_guard lk(_usage_lock);
    _usage_cache.clear();
  }
  if (!s.loaded) {
    // Loaded before any file is folded, so that new copies are compared with the best ones already
    // stored.
    load_archive(s);
    ++s.generation;
  }
  // Nothing happened below the projects folder: the last look stands. A walk at least every
  // half minute covers file systems whose changes are not reported.
  bool changed = !s.watch || s.watch->drain();
  if (!changed && s.watch->complete() && s.root_seen && s.view && mono_seconds() - s.walked_at < 30.0) {
    if (files_out) *files_out = s.files;
    return s.view;
  }
  if (!s.watch) s.watch = std::make_unique<Watch>();
  // Taken before the walk starts, so a slow walk does not lengthen the half minute.
  s.walked_at = mono_seconds();
  std::vector<FileStat> found = walk(s);
  // Runs parallel to found: the parse at i belongs to the file at i, whether it came from the
  // cache or is new.
  std::vector<std::shared_ptr<const Parsed>> got(found.size());
  std::vector<size_t> todo;
  {
    std::lock_guard lk(_usage_lock);
    for (size_t i = 0; i < found.size(); ++i) {
      auto it = _usage_cache.find(found[i].path);
      if (it != _usage_cache.end() && it->second.mtime_ns == found[i].mtime_ns && it->second.size == found[i].size)
        got[i] = it->second.parsed;
      else
        todo.push_back(i);
    }
  }
  if (!todo.empty()) {
    // Large files first, so the threads end together.
    std::sort(todo.begin(), todo.end(), [&](size_t a, size_t b) { return found[a].size > found[b].size; });
    std::vector<std::shared_ptr<Parsed>> fresh(found.size());
    // Each call writes only its own element of fresh, so the threads need no lock.
    parallel_for(todo.size(), [&](size_t k) {
      size_t i = todo[k];
      fresh[i] = std::make_shared<Parsed>(parse_file(found[i].path));
      g_parsed.fetch_add(1);
    }, 1);
    ArchiveBatch batch;
    batch.db_path = s.db_path;
    // Folding happens on this thread alone after all parses are done, because the archive and the
    // names have no lock of their own beyond g_refresh_mu.
    for (size_t i : todo) {
      fold(s, found[i].path, *fresh[i], batch);
      // The archive now holds the responses, so their memory is freed. It has to happen before the
      // parse is published in the cache, where it counts as read-only.
      fresh[i]->resps = {};
      fresh[i]->resps.shrink_to_fit();
      got[i] = fresh[i];
      std::lock_guard lk(_usage_lock);
      _usage_cache[found[i].path] = {found[i].mtime_ns, found[i].size, got[i]};
    }
    writer().push(std::move(batch));
    ++s.generation;
  }
  // Changed contents have already raised the generation; this catches files that were removed or
  // have moved in the order, which affects the numbering of sessions.
  bool same_files = s.files.size() == found.size();
  for (size_t i = 0; same_files && i < found.size(); ++i) same_files = s.files[i].first == found[i].path;
  if (!same_files) ++s.generation;
  s.files.clear();
  for (size_t i = 0; i < found.size(); ++i) s.files.emplace_back(found[i].path, got[i]);
  // With nothing new the former view is handed out again, even after a walk.
  if (!s.view || s.view_generation != s.generation) {
    s.view = build_view(s);
    s.view_generation = s.generation;
  }
  if (files_out) *files_out = s.files;
  return s.view;
}

// The slice of a view's groups whose days lie in [from, to].
template <typename G>
std::pair<size_t, size_t> day_slice(const View& v, const std::vector<G>& groups, const std::string& from,
                                    const std::string& to) {
  // Turns the dates into ranks and then finds those ranks in the groups; the result is a half-open
  // index range. With days 05-01, 05-03 and 05-04, the range 05-02 to 05-03 gives lo 1 and hi 2,
  // so only 05-03 is covered. Neither date has to be present.
  uint32_t lo = static_cast<uint32_t>(std::lower_bound(v.days.begin(), v.days.end(), from) - v.days.begin());
  uint32_t hi = static_cast<uint32_t>(std::upper_bound(v.days.begin(), v.days.end(), to) - v.days.begin());
  auto a = std::lower_bound(groups.begin(), groups.end(), lo, [](const G& g, uint32_t r) { return g.day_rank < r; });
  auto b = std::lower_bound(groups.begin(), groups.end(), hi, [](const G& g, uint32_t r) { return g.day_rank < r; });
  return {static_cast<size_t>(a - groups.begin()), static_cast<size_t>(b - groups.begin())};
}

// Per day in [from, to]: the sums of input and output, and of all four counts.
std::map<std::string, std::array<int64_t, 3>> per_day(const View& v, const std::string& from, const std::string& to) {
  std::map<std::string, std::array<int64_t, 3>> out;
  auto [a, b] = day_slice(v, v.tokens, from, to);
  for (size_t i = a; i < b; ++i) {
    const TokenGroup& g = v.tokens[i];
    auto& d = out[v.days[g.day_rank]];
    d[0] += g.c[0];
    d[1] += g.c[1];
    d[2] += g.c[0] + g.c[1] + g.c[2] + g.c[3];
  }
  auto [la, lb] = day_slice(v, v.lines, from, to);
  // A day with messages but no tokens gets an entry of zeros, while existing sums stay as they
  // are.
  for (size_t i = la; i < lb; ++i) out.try_emplace(v.days[v.lines[i].day_rank]);
  return out;
}

}  // namespace usage_internal

// ---- the reports ---------------------------------------------------------------------

namespace usage_internal {

json report_on(const View& v, const std::string& date_from, const std::string& date_to) {
  std::string from = date_from.empty() ? _kst_today() : date_from;
  std::string to = date_to.empty() ? _kst_today() : date_to;
  // Dates written as YYYY-MM-DD compare correctly as text, so a reversed range is simply turned
  // round.
  if (from > to) std::swap(from, to);
  TokenCounts all;
  int64_t main_t = 0, side_t = 0, msgs = 0, tools = 0;
  TokenCounts models[MODEL_KEYS];
  // Models in the order first met, which decides between models with equal totals in the stable
  // sort below.
  std::vector<int> model_order;
  std::vector<char> model_seen(MODEL_KEYS, 0);
  std::map<std::string, int64_t> days;
  struct Sess {
    int64_t tokens = 0, msgs = 0;
    int64_t by_model[MODEL_KEYS] = {0, 0, 0, 0};
    // The order in which a session's models were first met, -1 for one it did not use. It settles
    // ties for the session's main model.
    int first[MODEL_KEYS] = {-1, -1, -1, -1};
    int seen = 0;
  };
  std::vector<Sess> sess(v.sessions.size());
  auto [a, b] = day_slice(v, v.tokens, from, to);
  for (size_t i = a; i < b; ++i) {
    const TokenGroup& g = v.tokens[i];
    TokenCounts c{g.c[0], g.c[1], g.c[2], g.c[3]};
    int64_t t = c.total();
    all.in += c.in, all.out += c.out, all.cr += c.cr, all.cw += c.cw;
    (g.side ? side_t : main_t) += t;
    TokenCounts& m = models[g.model];
    m.in += c.in, m.out += c.out, m.cr += c.cr, m.cw += c.cw;
    if (!model_seen[g.model]) {
      model_seen[g.model] = 1;
      model_order.push_back(g.model);
    }
    days[v.days[g.day_rank]] += t;
    Sess& se = sess[g.session];
    se.tokens += t;
    se.by_model[g.model] += t;
    if (se.first[g.model] < 0) se.first[g.model] = se.seen++;
  }
  auto [la, lb] = day_slice(v, v.lines, from, to);
  for (size_t i = la; i < lb; ++i) {
    const LineGroup& g = v.lines[i];
    msgs += g.msgs;
    tools += g.tools;
    sess[g.session].msgs += g.msgs;
    days.try_emplace(v.days[g.day_rank], 0);  // a day of messages only is listed with 0 tokens
  }
  json by_model = json::array();
  double cost = 0;
  std::stable_sort(model_order.begin(), model_order.end(),
                   [&](int x, int y) { return models[x].total() > models[y].total(); });
  for (int m : model_order) {
    double c = cost_of(m, models[m]);
    // The total cost is the sum of the models' costs, as each has its own prices.
    cost += c;
    by_model.push_back({{"model", MODEL_NAMES[m]}, {"input", models[m].in}, {"output", models[m].out},
                        {"cache", models[m].cr + models[m].cw}, {"tokens", models[m].total()}, {"cost", c}});
  }
  struct Proj {
    std::string name;
    int64_t tokens = 0, sessions = 0;
  };
  std::vector<Proj> projects;
  std::map<std::string, size_t> proj_at;
  struct Top {
    size_t s;
    int64_t tokens;
  };
  std::vector<Top> tops;
  int64_t sessions = 0;
  for (size_t i = 0; i < sess.size(); ++i) {
    // A session with messages but no tokens in the range is left out of the session count, the
    // projects and the top list, though its messages are in the totals.
    if (sess[i].tokens == 0) continue;
    ++sessions;
    auto [it, fresh] = proj_at.try_emplace(v.sessions[i].project, projects.size());
    if (fresh) projects.push_back({v.sessions[i].project});
    projects[it->second].tokens += sess[i].tokens;
    projects[it->second].sessions += 1;
    tops.push_back({i, sess[i].tokens});
  }
  // Counted before the list is cut to eight, so the total covers all projects with tokens in the
  // range.
  int64_t n_projects = static_cast<int64_t>(projects.size());
  std::stable_sort(projects.begin(), projects.end(), [](const Proj& x, const Proj& y) { return x.tokens > y.tokens; });
  if (projects.size() > 8) projects.resize(8);
  json by_project = json::array();
  for (auto& p : projects) by_project.push_back({{"name", p.name}, {"tokens", p.tokens}, {"sessions", p.sessions}});
  std::stable_sort(tops.begin(), tops.end(), [](const Top& x, const Top& y) { return x.tokens > y.tokens; });
  if (tops.size() > 10) tops.resize(10);
  json top_sessions = json::array();
  for (auto& t : tops) {
    const Sess& se = sess[t.s];
    int best = OTHER;
    int64_t best_t = -1;
    int best_first = INT32_MAX;
    for (int m = 0; m < MODEL_KEYS; ++m) {
      if (se.first[m] < 0) continue;
      // Picks the model with the most tokens and, at a tie, the one met first: with opus and
      // sonnet at 50 each and sonnet first, sonnet is shown.
      if (se.by_model[m] > best_t || (se.by_model[m] == best_t && se.first[m] < best_first)) {
        best = m;
        best_t = se.by_model[m];
        best_first = se.first[m];
      }
    }
    top_sessions.push_back({{"project", v.sessions[t.s].project}, {"id", v.sessions[t.s].id}, {"tokens", t.tokens},
                            {"msgs", se.msgs}, {"model", MODEL_NAMES[best]}});
  }
  json by_day = json::array();
  for (auto& [d, t] : days) by_day.push_back({{"date", d}, {"tokens", t}});
  return {
      {"range", {{"from", from}, {"to", to}}},
      {"totals",
       {{"input", all.in}, {"output", all.out}, {"cache", all.cr + all.cw}, {"tokens", all.total()}, {"cost", cost},
        {"sessions", sessions}, {"projects", n_projects}, {"messages", msgs}, {"tool_calls", tools}}},
      {"main_tokens", main_t},
      {"side_tokens", side_t},
      {"by_model", by_model},
      {"by_project", by_project},
      {"by_day", by_day},
      {"top_sessions", top_sessions},
  };
}

// Compares today's input and output tokens with the average of the seven days before today, using
// the per-day sums.
json pace_on(const View& v) {
  std::string today = _kst_today();
  auto sums = per_day(v, _kst_day_offset(-7), today);
  json out = json::object();
  for (int kind = 0; kind < 2; ++kind) {
    int64_t now = sums.count(today) ? sums[today][kind] : 0;
    std::vector<int64_t> window;
    for (int back = 1; back <= 7; ++back) {
      auto it = sums.find(_kst_day_offset(-back));
      // Days without tokens are left out, so the average is over days of use. It also means that
      // the average is above zero and can be divided by.
      if (it != sums.end() && it->second[kind] > 0) window.push_back(it->second[kind]);
    }
    // These nulls remain when none of the seven days had tokens: there is then nothing to compare
    // with.
    json rec = {{"today", now}, {"avg", nullptr}, {"pct", nullptr}, {"days", 0}};
    if (!window.empty()) {
      double sum = 0;
      for (auto x : window) sum += static_cast<double>(x);
      double avg = sum / static_cast<double>(window.size());
      // nearbyint rounds halves to the even neighbour in the default rounding mode.
      rec["avg"] = static_cast<int64_t>(std::nearbyint(avg));
      // With 300 tokens today and two earlier days of 100 and 200, the average is 150, pct is 100
      // and days is 2. A negative pct means less than the average.
      rec["pct"] = static_cast<int64_t>(std::nearbyint((static_cast<double>(now) - avg) / avg * 100.0));
      rec["days"] = window.size();
    }
    out[kind == 0 ? "input" : "output"] = rec;
  }
  return out;
}

}  // namespace usage_internal

json aggregate_usage(const std::string& date_from, const std::string& date_to) {
  using namespace usage_internal;
  // The shared pointer returned by refresh() lives until the call is over, so the view cannot
  // vanish even if another thread refreshes meanwhile.
  return report_on(*refresh(), date_from, date_to);
}

json usage_pace() { return usage_internal::pace_on(*usage_internal::refresh()); }

json usage_report(const std::string& date_from, const std::string& date_to) {
  using namespace usage_internal;
  // Both parts are computed from one view, so the report and its pace agree with each other.
  auto view = refresh();
  json report = report_on(*view, date_from, date_to);
  report["pace"] = pace_on(*view);
  return report;
}

json usage_heatmap(int days) {
  using namespace usage_internal;
  // Today is one of the days: 7 starts six days back. Zero or a negative number is treated as 1.
  std::string from = _kst_day_offset(-(std::max(days, 1) - 1));
  std::string to = _kst_today();
  auto view = refresh();
  // The upper bound passed below, "\x7f", sorts after every digit and so lies behind any date
  // text.
  json out = json::array();
  // Days after today (a clock that was ahead) still count, as any day not before `from`.
  for (auto& [d, t] : per_day(*view, from, "\x7f")) out.push_back({{"date", d}, {"tokens", t[2]}});
  return {{"from", from}, {"to", to}, {"days", out}};
}

// Covers the whole archive, including responses whose files are gone.
int64_t usage_total_tokens() { return usage_internal::refresh()->total; }

void for_each_delegation_tally(const std::function<void(const FileDelegations&)>& fn) {
  using namespace usage_internal;
  // A copy of the list keeps the parses alive, and refresh() has released its lock before fn runs,
  // so fn may itself call functions that refresh. Only files found by the last walk are visited,
  // not removed ones.
  std::vector<std::pair<std::string, std::shared_ptr<const Parsed>>> files;
  refresh(&files);
  for (auto& [path, parsed] : files)
    if (parsed) fn(parsed->deleg);
}

void usage_archive_flush() { usage_internal::writer().flush(); }
uint64_t usage_files_parsed() { return usage_internal::g_parsed.load(); }
void set_usage_threads(int n) { usage_internal::g_threads = n; }

void reset_usage_cache() {
  using namespace usage_internal;
  // Comes first so that rows still queued are in the database before the archive in memory is
  // dropped; the next refresh reads them back from there.
  usage_archive_flush();
  // The refresh lock is taken before the cache lock, the same order as in refresh(), which rules
  // out a deadlock between the two.
  std::lock_guard rl(g_refresh_mu);
  state() = State();
  std::lock_guard lk(_usage_lock);
  _usage_cache.clear();
}

}  // namespace quillory
