#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/json.h"

namespace quillory {

// Custom features: folders in the custom features folder, each with meta.json and optionally
// a page script (feature.js) and a Python server part (backend.py).

// The custom features folder: CUSTOM_DIR, unless a test put another one in its place.
std::string custom_dir();
void set_custom_dir_for_tests(const std::string& dir);

// Guards the loaded server parts and each read-change-write of meta.json (a link, a switch).
std::mutex& _custom_lock();

// The folder of a feature id: a bare folder name directly inside the custom features folder
// that exists as a folder; nullopt for every other id.
std::optional<std::string> custom_feature_dir(const std::string& id);

// The parsed meta.json of a feature, or nullopt when missing, unreadable or not an object.
std::optional<ojson> _custom_meta(const std::string& id);
json list_custom();
json link_session_to_custom(const std::string& session_id);
json custom_toggle(const std::string& id);
json custom_delete(const std::string& id);
std::string custom_bundle_js();

// The rules text of the chat's custom mode, with the program's and the features' folders.
std::string CUSTOM_RULES();

class PyPlugin;  // extensions/python_host.h

// The loaded server part of the id, loading it when it is not loaded yet and may be; nullptr
// when there is none to load.
std::shared_ptr<PyPlugin> _load_custom_backend(const std::string& id);
// The server part's answer to one request: (status, object), or nullopt when the feature has
// none to give (disabled, missing, failing to load, or without `handle`).
std::optional<std::pair<int, json>> custom_backend_dispatch(const std::string& id, const std::string& method,
                                                            const std::string& subpath, const json& payload,
                                                            const json& query);

}  // namespace quillory
