#pragma once
#include <string>

namespace quillory {

// The base address of an outside service: the settings key when it holds a non-empty text,
// else the built-in default (no trailing slash). Read at each call, so a change needs no
// restart. Keys: oauth_usage_base, oauth_token_base, models_base, cli_release_base,
// cli_install_base, tunnel_domain, cloudflared_download_base, app_update_base, feedback_url,
// lan_probe_ip; and two values sent with the CLI's OAuth requests: oauth_client_id, user_agent.
std::string service_base(const std::string& key);
// service_base(key) followed by `path` (which begins with "/").
std::string service_url(const std::string& key, const std::string& path);

}  // namespace quillory
