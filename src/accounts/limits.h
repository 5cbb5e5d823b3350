#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace quillory {

inline constexpr const char* _KEYCHAIN_SERVICE = "Claude Code-credentials";

// The limit windows shown, in order: key in the usage answer and its label.
struct LimitField {
  const char* key;
  const char* label;
};
extern const std::vector<LimitField> _LIMIT_FIELDS;

// The keychain item's login object (its claudeAiOauth, else the whole object), or none.
std::optional<json> _read_keychain_creds();
// The same from the item's text.
std::optional<json> _creds_from_keychain_text(const std::string& text);
// (accessToken, expiresAt or 0) of a login object, none without a token.
std::pair<std::optional<std::string>, long long> _oauth_pair(const json& oauth);
// The lock of the limits caches (each read and store, never a fetch).
std::mutex& _limits_mutex();
// ~/.claude/.credentials.json.
std::string _credentials_path();
// (access token, expiry in milliseconds or 0): the keychain first, then the credentials file.
std::pair<std::optional<std::string>, long long> _oauth_token();
// A renewed (or still valid) access token from the credentials file, or none.
std::optional<std::string> _refresh_oauth();
// The credentials file's object after a token answer: the new token, refresh token (the old
// one when the answer has none) and expiry (`now_ms` + expires_in, an hour when absent); none
// when the answer is not JSON or has no access_token.
std::optional<json> _renewed_credentials(const json& creds, const std::string& answer, long long now_ms);

// One GET of the usage endpoint. `failed`: no answer (network, time-out; `status` 0) or a
// body that is not JSON.
struct UsageRaw {
  int status = 0;
  bool failed = false;
  json body;
};
UsageRaw _fetch_usage_raw(const std::string& token);
// The same GET of any endpoint that takes the CLI's OAuth token (`extra` headers added).
UsageRaw _oauth_get(const std::string& url, const std::string& token,
                    const std::vector<std::pair<std::string, std::string>>& extra = {});
// The rows of a usage answer, in the order of _LIMIT_FIELDS, only windows holding an object.
json _limit_rows(const json& answer);

// Runs `claude auth status` (CLAUDE_CONFIG_DIR = config_dir when it is an existing folder) so
// the CLI renews an expired token itself; every outcome is ignored.
void _ma_auth_nudge(const std::string& config_dir = "");

// {limits: [{key, label, utilization, resets_at}], fetched_at} (60 s cache), or {error}.
json fetch_limits();

// Forgets the cache and the renewal cool-down (tests).
void reset_limits_state();

}  // namespace quillory
