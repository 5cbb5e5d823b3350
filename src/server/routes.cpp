// The route index. Every route of the program is one row here, in the order it is tested.
#include "server/account_routes.h"
#include "server/agent_routes.h"
#include "server/approval_routes.h"
#include "server/artifact_routes.h"
#include "server/asset_routes.h"
#include "server/card_routes.h"
#include "server/cli_routes.h"
#include "server/chat_routes.h"
#include "server/config_routes.h"
#include "server/custom_routes.h"
#include "server/desktop_routes.h"
#include "server/connected_routes.h"
#include "server/file_routes.h"
#include "server/access.h"
#include "server/http.h"
#include "server/review_routes.h"
#include "server/session_routes.h"
#include "server/schedule_routes.h"
#include "server/static_files.h"
#include "server/usage_routes.h"
#include "server/task_routes.h"
#include "server/tunnel_routes.h"
#include "server/workdir_routes.h"
#include "server/update_routes.h"

namespace quillory {

const std::vector<Route>& get_routes() {
  static const std::vector<Route> table = {
      {Match::Exact, "/", "", false, route_main_page},
      {Match::Exact, "/index.html", "", false, route_main_page},
      {Match::Exact, "/pet", "", false, route_pet_page},
      {Match::Prefix, "/static/", "", false, route_static},
      {Match::Exact, "/custom/bundle.js", "", false, route_custom_bundle},
      {Match::Exact, "/api/custom", "", false, route_list_custom},
      {Match::Prefix, "/api/x/", "", false, route_custom_x},
      {Match::Exact, "/api/tunnel", "", false, route_get_tunnel},
      {Match::Exact, "/api/tunnel/qr", "", false, route_tunnel_qr},
      {Match::Exact, "/view", "", false, route_view},
      {Match::Exact, "/api/artifacts", "", false, route_artifacts},
      {Match::Exact, "/api/filetext", "", false, route_filetext},
      {Match::Exact, "/api/xlsx", "", false, route_xlsx},
      {Match::Exact, "/api/checkclaude", "", false, route_checkclaude},
      {Match::Exact, "/api/workdir/scan", "", false, route_workdir_scan},
      {Match::Exact, "/api/browse", "", false, route_browse},
      {Match::Exact, "/api/files", "", false, route_files},
      {Match::Exact, "/api/card-search", "", false, route_card_search},
      {Match::Exact, "/api/commands", "", false, route_commands},
      {Match::Exact, "/api/cards", "", false, route_list_cards},
      {Match::PrefixDigits, "/api/cards/", "", false, route_get_card},
      {Match::Exact, "/api/config", "", false, route_get_config},
      {Match::Exact, "/api/agents", "", false, route_list_agents},
      {Match::Exact, "/api/agents/global", "", false, route_list_global_agents},
      {Match::Exact, "/api/agents/hidden", "", false, route_list_hidden_agents},
      {Match::Exact, "/api/events", "", false, route_get_events},
      {Match::PrefixSuffix, "/api/cards/", "/conversation", false, route_card_conversation},
      {Match::Exact, "/api/sessions", "", false, route_list_sessions},
      {Match::Prefix, "/api/session-account/", "", false, route_session_account},
      {Match::Prefix, "/api/session/", "", false, route_read_session},
      {Match::Exact, "/api/assets", "", false, route_assets},
      {Match::Exact, "/api/asset", "", false, route_asset},
      {Match::Exact, "/api/connected", "", false, route_connected},
      {Match::Exact, "/api/connected/scan", "", false, route_connected_scan},
      {Match::Exact, "/api/agent/stats", "", false, route_agent_stats},
      {Match::Exact, "/api/usage", "", false, route_usage},
      {Match::Exact, "/api/usage/heatmap", "", false, route_usage_heatmap},
      {Match::Exact, "/api/office/level", "", false, route_office_level},
      {Match::Exact, "/api/schedules", "", false, route_list_schedules},
      {Match::Exact, "/api/schedules/calendar", "", false, route_schedule_calendar},
      {Match::Exact, "/api/categories", "", false, route_list_categories},
      {Match::Exact, "/api/tasks", "", false, route_list_tasks},
      {Match::Exact, "/api/timeline", "", false, route_timeline},
      {Match::Exact, "/api/preflight", "", false, route_preflight},
      {Match::Exact, "/api/login-url", "", false, route_login_url},
      {Match::Exact, "/api/limits", "", false, route_limits},
      {Match::Exact, "/api/update/check", "", false, route_update_check},
      {Match::Exact, "/api/app-update/status", "", false, route_app_update_status},
      {Match::Exact, "/api/app-update/progress", "", false, route_app_update_progress},
      {Match::Exact, "/api/release-notes", "", false, route_release_notes},
  };
  return table;
}

const std::vector<Route>& post_routes() {
  static const std::vector<Route> table = {
      // Tested before the access check: a caller logs in here.
      {Match::Exact, "/api/login", "", false, route_login, true},
      {Match::Exact, "/api/access-password", "", true, route_access_password},
      {Match::Exact, "/api/remote-hosts", "", true, route_set_remote_hosts},
      {Match::Exact, "/api/tunnel", "", true, route_set_tunnel},
      {Match::Exact, "/api/cloudflared-install", "", true, route_cloudflared_install},
      {Match::Exact, "/api/cards", "", false, route_create_card},
      // The claude tool is installed and logged in only from this computer.
      {Match::Exact, "/api/claude-login-code", "", true, route_claude_login_code},
      {Match::Exact, "/api/claude-install", "", true, route_claude_install},
      {Match::Exact, "/api/claude-login", "", true, route_claude_login},
      {Match::Exact, "/api/claude-logout", "", true, route_claude_logout},
      {Match::Exact, "/api/account/confirm", "", false, route_account_confirm},
      {Match::Exact, "/api/models/refresh", "", false, route_models_refresh},
      {Match::Exact, "/api/update/cli", "", false, route_update_cli},
      {Match::Exact, "/api/app-update/install", "", false, route_app_update_install},
      {Match::Exact, "/api/app-update/download", "", false, route_app_update_download},
      {Match::Exact, "/api/feedback", "", false, route_feedback},
      {Match::Exact, "/api/i18n-missing", "", false, route_i18n_missing},
      {Match::Exact, "/api/language", "", false, route_set_language},
      {Match::Exact, "/api/selfdev", "", false, route_set_selfdev},
      {Match::Exact, "/api/pet", "", false, route_set_pet},
      {Match::Exact, "/api/pet/focus", "", false, route_pet_focus},
      {Match::Exact, "/api/pet/dismiss", "", false, route_pet_dismiss},
      {Match::Exact, "/api/notify", "", false, route_notify},
      {Match::Exact, "/api/notify-cards", "", false, route_set_notify_cards},
      {Match::Exact, "/api/restart", "", false, route_restart},
      {Match::Exact, "/api/permmode", "", false, route_set_permmode},
      {Match::Exact, "/api/model", "", false, route_set_model},
      {Match::Exact, "/api/effort", "", false, route_set_effort},
      {Match::Exact, "/api/timeout", "", false, route_set_timeout},
      {Match::Exact, "/api/filelock", "", false, route_set_filelock},
      {Match::Exact, "/api/concurrency", "", false, route_set_concurrency},
      {Match::Exact, "/api/mkdir", "", false, route_mkdir},
      {Match::Exact, "/api/setup", "", false, route_setup},
      {Match::Exact, "/api/workdir/recent/remove", "", false, route_workdir_recent_remove},
      {Match::Exact, "/api/cards/clear-done", "", false, route_clear_done},
      {Match::Exact, "/api/artifacts/edit", "", false, route_artifact_edit},
      {Match::Exact, "/api/artifacts/backup", "", false, route_artifact_backup},
      {Match::Exact, "/api/artifacts/undo", "", false, route_artifact_undo},
      {Match::Exact, "/api/upload", "", false, route_upload, false, UPLOAD_BODY_LIMIT},
      {Match::Exact, "/api/clipboard-image", "", false, route_clipboard_image},
      {Match::Exact, "/api/reveal", "", false, route_reveal},
      {Match::Exact, "/api/open-workdir", "", false, route_open_workdir},
      {Match::Exact, "/api/pickfolder", "", false, route_pickfolder},
      {Match::Exact, "/api/openfile", "", false, route_openfile},
      {Match::Exact, "/api/copy", "", false, route_copy},
      {Match::Exact, "/api/copytext", "", false, route_copytext},
      {Match::PrefixSuffix, "/api/cards/", "/purge", false, route_card_purge},
      {Match::PrefixSuffix, "/api/cards/", "/remove", false, route_card_remove},
      {Match::PrefixSuffix, "/api/cards/", "/stop", false, route_card_stop},
      {Match::PrefixSuffix, "/api/cards/", "/chat", false, route_card_chat},
      {Match::PrefixSuffix, "/api/cards/", "/done", false, route_card_done},
      {Match::PrefixSuffix, "/api/cards/", "/task", false, route_card_task},
      {Match::PrefixSuffix, "/api/cards/", "/depends", false, route_card_depends},
      {Match::PrefixSuffix, "/api/cards/", "/move", false, route_card_move},
      {Match::PrefixSuffix, "/api/cards/", "/answer", false, route_card_answer},
      {Match::PrefixSuffix, "/api/cards/", "/compact", false, route_card_compact},
      {Match::PrefixSuffix, "/api/cards/", "/apply-fs", false, route_card_apply_fs},
      {Match::PrefixSuffix, "/api/cards/", "/apply-vault", false, route_card_apply_vault},
      // Keys are typed into the vault only on this computer.
      {Match::Exact, "/api/connected/key", "", true, route_connected_key},
      {Match::Exact, "/api/connected/import", "", false, route_connected_import},
      {Match::PrefixSuffix, "/api/connected/key/", "/delete", false, route_connected_key_delete},
      {Match::PrefixSuffix, "/api/connected/mcp/", "/delete", false, route_connected_mcp_delete},
      {Match::Exact, "/api/connected/mcp/auth", "", false, route_connected_mcp_auth},
      {Match::Exact, "/api/sessions/hide", "", false, route_hide_session},
      {Match::PrefixSuffix, "/api/session/", "/continue", false, route_continue_session},
      {Match::Exact, "/api/schedules", "", false, route_add_schedule},
      {Match::Prefix, "/api/schedules/", "", false, route_schedule_action},
      {Match::Exact, "/api/categories", "", false, route_create_category},
      {Match::PrefixSuffix, "/api/categories/", "/edit", false, route_edit_category},
      {Match::PrefixSuffix, "/api/categories/", "/delete", false, route_delete_category},
      {Match::Exact, "/api/tasks", "", false, route_create_task},
      {Match::PrefixSuffix, "/api/tasks/", "/edit", false, route_edit_task},
      {Match::PrefixSuffix, "/api/tasks/", "/complete", false, route_complete_task},
      {Match::PrefixSuffix, "/api/tasks/", "/reopen", false, route_reopen_task},
      {Match::PrefixSuffix, "/api/tasks/", "/delete", false, route_delete_task},
      {Match::Exact, "/api/main-agent", "", false, route_main_agent},
      {Match::Exact, "/api/learn", "", false, route_learn},
      {Match::Exact, "/api/agents/create", "", false, route_create_agent},
      {Match::Exact, "/api/cards/agent_create", "", false, route_agent_create_card},
      {Match::Exact, "/api/cards/agent_refine", "", false, route_agent_refine_card},
      {Match::Exact, "/api/cards/agent_apply", "", false, route_agent_apply},
      // Before the /api/agents/{slug} rows, the last of which takes every other path.
      {Match::Exact, "/api/agents/share", "", false, route_share_agent},
      {Match::Exact, "/api/agents/hide", "", false, route_hide_agent},
      {Match::PrefixSuffix, "/api/agents/", "/delete", false, route_delete_agent},
      {Match::PrefixSuffix, "/api/agents/", "/refine", false, route_refine_agent},
      {Match::Prefix, "/api/agents/", "", false, route_save_agent},
      {Match::Exact, "/api/chat", "", false, route_chat},
      {Match::Exact, "/api/workdir/organize", "", false, route_workdir_organize},
      {Match::Exact, "/api/workdir/import-env", "", false, route_workdir_import_env},
      {Match::Exact, "/api/custom/link", "", false, route_custom_link},
      {Match::PrefixSuffix, "/api/custom/", "/toggle", false, route_custom_toggle},
      {Match::PrefixSuffix, "/api/custom/", "/delete", false, route_custom_delete},
      {Match::Prefix, "/api/x/", "", false, route_custom_x},
  };
  return table;
}

const std::vector<Route>& ma_get_routes() {
  static const std::vector<Route> table = {
      {Match::Exact, "/api/ma/accounts", "", false, route_ma_accounts},
      {Match::Prefix, "/api/ma/limits/", "", false, route_ma_limits},
      // Before /api/ma/mcp/{id}, which takes every other path under it.
      {Match::Exact, "/api/ma/mcp/login-status", "", false, route_ma_mcp_login_status},
      {Match::Prefix, "/api/ma/mcp/", "", false, route_ma_mcp_list},
  };
  return table;
}

const std::vector<Route>& ma_post_routes() {
  static const std::vector<Route> table = {
      {Match::Exact, "/api/ma/accounts", "", false, route_ma_add},
      {Match::Exact, "/api/ma/active", "", false, route_ma_active},
      {Match::Exact, "/api/ma/alias", "", false, route_ma_alias},
      {Match::PrefixSuffix, "/api/ma/accounts/", "/remove", false, route_ma_remove},
      {Match::Exact, "/api/ma/login", "", true, route_ma_login},
      // Before the /api/ma/mcp/{id}/... rows.
      {Match::Exact, "/api/ma/mcp/login-input", "", true, route_ma_mcp_login_input},
      {Match::PrefixSuffix, "/api/ma/mcp/", "/add", false, route_ma_mcp_add},
      {Match::PrefixSuffix, "/api/ma/mcp/", "/login", true, route_ma_mcp_login},
      {Match::PrefixSuffix, "/api/ma/mcp/", "/remove", false, route_ma_mcp_remove},
  };
  return table;
}

}  // namespace quillory
