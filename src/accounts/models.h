#pragma once
#include <string>
#include <vector>

#include "util/json.h"

namespace quillory {

// Families the CLI maps to its current model by name: they never get an argument entry.
extern const std::vector<std::string> ALIASED;
extern const std::vector<std::string> _BASE_MODELS;

// The run of lower-case ASCII letters after a leading "claude-"; "" when there is none.
std::string _family_of(const std::string& id);
// {families, arg, ids} of a model list answer (its `data`).
json _models_from_answer(const json& answer);

// {families, arg, ids} for the logged-in account, or {error}.
json discover_models();
// Puts found families and arguments in force and into the settings' models_cache.
void _apply_models(const json& found);
// {ok, families, new} or {ok: false, error}.
json refresh_models();

// The first run of three dot-separated decimal numbers in `text`, or "".
std::string _first_version(const std::string& text);
// The installed CLI's version from `claude --version`, or "".
std::string _cli_version();
// The same, kept for a while: GET /api/config asks for it on every poll.
std::string cli_version_cached();
// The newest release from the release channel, or "".
std::string _cli_latest();

// {cli: {installed, latest, has_update}, models: {has_new, new}, has}.
json update_check();
// `claude update`: {ok, version, output} or {ok: false, error}.
json update_cli();
// The updater's time limit (300 s; tests shorten it).
void set_update_cli_timeout(double seconds);

}  // namespace quillory
