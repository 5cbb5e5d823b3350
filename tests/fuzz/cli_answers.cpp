// What the claude tool and Anthropic's endpoints answer, read the way the program reads it
// (first byte: which answer): `auth status`, a line of the login's output, the keychain item,
// the usage windows, the token renewal, the model list and the release channel's text.
#include <algorithm>
#include <set>

#include "accounts/cli_setup.h"
#include "accounts/limits.h"
#include "accounts/models.h"
#include "fuzz_env.h"
#include "util/strings.h"

using namespace quillory;

namespace {

void check_auth(int code, const std::string& text) {
  json r = _read_auth_status(code, text);
  if (r.size() != 5 || !r["authed"].is_boolean()) fuzz::violation("auth status fields", r.dump());
  for (const char* k : {"email", "plan", "org", "method"})
    if (!r[k].is_string()) fuzz::violation("auth status field not text", k);
  std::string m = r["method"];
  if (m != "" && m != "api_key" && m != "subscription") fuzz::violation("unknown method", m);
  if (code != 0 && r["authed"].get<bool>()) fuzz::violation("a failed status counted as logged in");
}

void check_login_line(const std::string& line) {
  std::string url = _login_url_in(line);
  if (url.empty()) return;
  if (!starts_with(url, "https://") || url.size() <= 8) fuzz::violation("address without https://", url);
  if (line.find(url) == std::string::npos) fuzz::violation("address not from the line", url);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) fuzz::violation("blank or control character kept in the address", url);
  _asks_for_code(line);
}

void check_rows(const std::string& text) {
  json rows = _limit_rows(parse_json_or(text, nullptr));
  if (rows.size() > _LIMIT_FIELDS.size()) fuzz::violation("more rows than windows", rows.dump());
  size_t at = 0;
  for (auto& r : rows) {
    while (at < _LIMIT_FIELDS.size() && r["key"] != _LIMIT_FIELDS[at].key) ++at;
    if (at == _LIMIT_FIELDS.size()) fuzz::violation("rows out of table order", rows.dump());
    if (r["label"] != _LIMIT_FIELDS[at].label) fuzz::violation("wrong label", r.dump());
    ++at;
  }
}

void check_token(const std::string& text) {
  json old = {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 1}, {"keep", {1, 2}}};
  auto c = _renewed_credentials(old, text, 1'800'000'000'000LL);
  json a = parse_json_or(text, nullptr);
  bool usable = a.is_object() && a.contains("access_token") && a["access_token"].is_string();
  if (c.has_value() != usable) fuzz::violation("renewal taken or refused wrongly", text.substr(0, 200));
  if (!c) return;
  if ((*c)["accessToken"] != a["access_token"]) fuzz::violation("access token not the answer's");
  if ((*c)["keep"] != old["keep"]) fuzz::violation("other keys not kept");
  if (!(*c)["expiresAt"].is_number_integer() || !(*c)["refreshToken"].is_string()) fuzz::violation("expiry or refresh token", c->dump());
}

void check_models(const std::string& text) {
  json answer = parse_json_or(text, nullptr);
  json got = _models_from_answer(answer);
  std::set<std::string> fams;
  for (auto& f : got["families"]) {
    std::string s = f;
    if (s.empty() || !fams.insert(s).second) fuzz::violation("empty or repeated family", got.dump());
    for (char ch : s)
      if (ch < 'a' || ch > 'z') fuzz::violation("family not lower-case letters", s);
  }
  for (auto& [k, v] : got["arg"].items()) {
    if (!fams.count(k)) fuzz::violation("argument of an unlisted family", k);
    if (std::find(ALIASED.begin(), ALIASED.end(), k) != ALIASED.end()) fuzz::violation("argument of an aliased family", k);
    if (_family_of(v.get<std::string>()) != k) fuzz::violation("argument of another family", v.dump());
  }
  size_t listed = answer.is_object() && answer.contains("data") && answer["data"].is_array() ? answer["data"].size() : 0;
  if (got["ids"].size() > listed) fuzz::violation("more ids than models");
}

void check_release(const std::string& text) {
  std::string v = _first_version(text);
  if (v.empty()) return;
  if (text.find(v) == std::string::npos) fuzz::violation("version not from the text", v);
  auto t = _ver_tuple(v);
  if (t.size() != 3 && !t.empty()) fuzz::violation("not three numbers", v);
  if (split(v, '.').size() != 3) fuzz::violation("not three pieces", v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: check_auth(data[0] & 8 ? 1 : 0, text); break;
    case 1: check_login_line(text); break;
    case 2: _creds_from_keychain_text(text); break;
    case 3: check_rows(text); break;
    case 4: check_token(text); break;
    case 5: check_models(text); break;
    case 6: check_release(text); break;
  }
  return 0;
}
