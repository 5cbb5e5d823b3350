#include "core/services.h"

#include <map>

#include "core/settings.h"

namespace quillory {
namespace {

// The real addresses; tests point the keys at stand-ins on loopback.
const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> d = {
      {"oauth_usage_base", "https://api.anthropic.com"},
      {"oauth_token_base", "https://console.anthropic.com"},
      {"models_base", "https://api.anthropic.com"},
      // The release storage the CLI's own installer downloads from.
      {"cli_release_base", "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819"},
      {"cli_install_base", "https://claude.ai"},
      {"tunnel_domain", "trycloudflare.com"},
      {"cloudflared_download_base", "https://github.com"},
      // No update server exists yet: the check fails quietly and offers nothing.
      {"app_update_base", "https://updates.quillory.invalid"},
      {"feedback_url", "https://feedback.quillory.invalid/submit"},
      {"lan_probe_ip", "8.8.8.8"},
      // Not addresses, but values the CLI's own requests carry, settable the same way.
      {"oauth_client_id", "9d1c250a-e61b-44d9-88ed-5944d1962f5e"},
      {"user_agent", "claude-code/2.1.110"},
  };
  return d;
}

}  // namespace

std::string service_base(const std::string& key) {
  json v = setting(key);
  if (v.is_string() && !v.get<std::string>().empty()) {
    std::string s = v.get<std::string>();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  auto it = defaults().find(key);
  return it == defaults().end() ? "" : it->second;
}

std::string service_url(const std::string& key, const std::string& path) { return service_base(key) + path; }

}  // namespace quillory
