#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/json.h"

namespace quillory {

// The update information of a version document, for a system whose entry is `entry` ("win",
// "mac" or "linux"); `previous` is what an earlier check stored (a document naming no newer
// version keeps its url, sha256 and dmg_url). Reads outside input: wrong types count as absent.
json _update_info_from(const json& doc, const json& previous, const std::string& entry);

// The body of a version document read as _check_app_update does: nullopt when it is not a
// JSON object, else the new update information.
std::optional<json> _read_version_document(std::string_view body, const json& previous, const std::string& entry);
// The names files get from the document's texts: the installer in the data folder
// ("update_<version>.exe" or ".dmg") and the simple download in ~/Downloads.
std::string _update_file_name(const std::string& latest, const std::string& entry);
std::string _download_name(const std::string& entry, const std::string& url, const std::string& latest);

// One check against the version document; never throws. False when it failed (nothing kept).
bool _check_app_update();
// Whether the checker's hourly look should check: the last-check file missing, not a number,
// or a day old.
bool _app_update_due();

// The checker: a first check `first_delay_s` after the start, then a look every `look_s`.
// Stopped (and joined) by stop_app_update_checker.
void start_app_update_checker(double first_delay_s = 5, double look_s = 3600);
void stop_app_update_checker();

// The update information ({available: false} before any check) and the download state.
json app_update_info();
json app_download_state();
// What the page asks for: the update information with the running version (`current`) and
// whether this system installs by itself (`auto_install`; Linux only downloads).
json app_update_status();

// Lower-case hex SHA-256 of a file, read in 1 MiB pieces; "" when it cannot be read.
std::string _sha256_file(const std::string& path);

// Both report through the download state only.
void _do_app_update_install();
void _do_app_update_download();
// The routes' starts: {error: "no_update"} without a newer version; else the work goes to a
// thread of its own: {ok: true} / {status: "started"}, or {status: "already_downloading"}.
json start_app_update_install();
json start_app_update_download();
// Whether a simple download is still running (its thread has not finished).
bool app_simple_download_running();

// {current, versions (static/release_notes.json), update}.
json release_notes_payload();

// The system's side of an update, replaced by tests: the document's entry, the install step
// of a verified file, showing a finished simple download, ending the program.
struct AppUpdatePlatform {
  std::string entry;
  std::function<AppUpdateStep(const std::string& file)> install;
  std::function<void(const std::string& path)> show;
  std::function<void(double seconds)> quit;
};
// Empty members keep the system's own.
void set_app_update_platform(AppUpdatePlatform p);
// Forgets the update information and the download state (tests).
void reset_app_update_state();

}  // namespace quillory
