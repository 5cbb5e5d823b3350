#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillory {

// Token accounting from the CLI's own transcripts below `~/.claude/projects`. Days are
// calendar days in the fixed zone UTC+9 (`_KST`), whatever the machine's zone.

inline constexpr int _KST_OFFSET_S = 9 * 3600;

std::string _kst_today();
// The UTC+9 date of the day `delta` days from today.
std::string _kst_day_offset(int delta);
// The UTC+9 date of a transcript timestamp: its first 19 characters read as UTC
// YYYY-MM-DDTHH:MM:SS; when they do not parse, the first 10 characters as they stand.
std::string _kst_day(std::string_view ts);

struct TokenCounts {
  int64_t in = 0, out = 0, cr = 0, cw = 0;
  int64_t total() const { return in + out + cr + cw; }
};

// "opus", "sonnet", "haiku" or "other": the first family word found in the lowered identifier.
std::string _model_key(std::string_view model);
// US dollars at the key's prices per million tokens (`other` for an unknown key).
double _cost(const std::string& model_key, const TokenCounts& counts);

// The usage report over [from, to] (empty = today; swapped when reversed).
json aggregate_usage(const std::string& date_from = "", const std::string& date_to = "");
json usage_heatmap(int days = 371);
// The report of aggregate_usage with the key `pace` holding usage_pace(), from one look at the files.
json usage_report(const std::string& date_from, const std::string& date_to);
json usage_pace();

// Experience: every token over all days, after de-duplication, the archive included.
int64_t usage_total_tokens();

// One transcript's delegations (tool_use "Task"/"Agent" with a subagent_type), kept in the
// usage cache with the file's parse. `day` is empty for a record without a timestamp.
struct DelegationCount {
  std::string day, name;
  int64_t count = 0;
  std::vector<std::string> cwds;  // the records' working folders
};
struct FileDelegations {
  std::vector<DelegationCount> counts;  // in the order each (day, name) was first met
};
// Calls `fn` with each transcript's tally, in scan order, through the cache.
void for_each_delegation_tally(const std::function<void(const FileDelegations&)>& fn);

// Writes archive rows still queued (the writer runs on a thread of its own); returns when done.
void usage_archive_flush();
// How many transcript files have been parsed since start (a file read from the cache is not).
uint64_t usage_files_parsed();
// Forgets the cache and the archive held in memory, as a restart would (tests, benchmarks).
void reset_usage_cache();
// Parse threads for changed files; 0 = chosen from the machine (benchmarks compare).
void set_usage_threads(int n);

// One file's parse, for the fuzz target and tests: the per-day totals as JSON.
json _parse_usage_text(std::string_view text);

}  // namespace quillory
