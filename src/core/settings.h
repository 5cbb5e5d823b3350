#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

inline constexpr const char* APP_VERSION = "2.9.0";
inline constexpr int MIN_PW_LEN = 10;
extern const std::vector<std::string> EFFORTS;
extern const std::vector<std::string> PERM_MODES;  // "edits", "std", "full"
bool is_effort(const std::string& e);
bool is_perm_mode(const std::string& m);

// Paths fixed at start-up.
struct Paths {
  std::string HOME, BASE, STATIC, DATA_DIR, UPLOADS_DIR, DB_PATH, CONFIG_PATH;
  std::string CUSTOM_SEED, CUSTOM_DIR, PROJECTS_DIR;
  int PORT = 8787;
  bool packaged = false;
};
const Paths& paths();

// The global run settings; readers take a copy at the moment they need it.
struct RunSettings {
  std::string DEFAULT_MODEL = "sonnet";
  std::vector<std::string> MODELS;
  std::map<std::string, std::string> MODEL_ARGS;  // family -> the CLI's --model value
  std::string DEFAULT_EFFORT = "high";
  int TIMEOUT = 0;
  int CONCURRENCY = 0;
  std::string PERMMODE = "std";
  bool SELFDEV = false;
  bool PET_ENABLED = false;
};
RunSettings run_settings();
std::string WORKDIR();
std::string AGENTS_DIR();
std::string CLAUDE_BIN();
void set_claude_bin(const std::string& bin);
// Replaces the model families (the base four when empty) and the model argument table whole.
void set_model_families(const std::vector<std::string>& families, const std::map<std::string, std::string>& args);

// The settings record: one in-memory copy of console_config.json. Every read-change-save
// goes through settings_update, which holds one mutex for the record and its file.
json settings_snapshot();
json setting(const std::string& key, const json& def = nullptr);
void settings_update(const std::function<void(json& record)>& change);
json _load_config();
bool _save_config(const json& record);

std::string _hash_pw(const std::string& password, std::optional<std::string> salt_hex = std::nullopt);
bool _verify_pw(const std::string& password, const std::string& stored);

void set_workdir(const std::string& path);
// Called after every change of the working folder (the engine installs its file-lock hooks
// there); set once at start-up, before any request is served.
void on_workdir_change(std::function<void(const std::string&)> fn);
json set_default_model(const json& m);
json set_default_effort(const json& e);
json set_timeout(const json& v);
json set_concurrency(const json& n);
json set_permmode(const json& m);
json set_selfdev(const json& on);
// The pet switch (settings key `pet`); core/pet's set_pet is the operation.
void set_pet_enabled(bool on);

std::string _find_claude();
// Whether the claude tool was found (CLAUDE_BIN is then a path to an executable file, not the
// bare name a run would fail with).
bool claude_found();
// Where _find_claude looks, in its order, for the start-up banner.
std::vector<std::string> claude_search_places();
// Puts the usual install folders of the CLI in front of PATH.
void widen_path();

// Start-up steps on their own, so they can run against any folders.
// Copies each shipped feature folder into custom_dir: a missing one whole; an installed one
// gets its plain files refreshed, except meta.json, which holds the user's on/off choice.
void _seed_custom_features(const std::string& seed_dir, const std::string& custom_dir);
// Deletes feature folders of older versions that no longer exist.
void _remove_retired_features(const std::string& custom_dir);
// Moves console.db and console_config.json kept beside the program by older versions into
// the data folder, each only when the old file exists and the new one does not.
void _move_old_files(const std::string& base, const std::string& db_path, const std::string& config_path);

// The data folder holds every prompt and result: the folder and the program's folders in it
// are made 0700 and its files in it 0600 (links are left as they are).
void tighten_data_dir(const std::string& dir);
// Removes the temporary files of atomic saves of the program's own files (".NAME.tmpDIGITS") a crash
// during a save left in `dir`; called once the program knows it is the only copy. Returns how many.
int remove_stale_temp_files(const std::string& dir);

// Start-up steps that run when the program loads: paths, legacy data, seeding, settings,
// run settings and CLI lookup. Reads the environment; safe to call again (tests do).
void startup();

}  // namespace quillory
