#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/json.h"

namespace quillory {

// The embedded Python interpreter of custom features' server parts. Nothing Python-typed
// leaves this module: a loaded module is an opaque handle, values cross as JSON.
class PyPlugin;

// Raised by a plug-in's function; what() is the Python error's text (str of the exception).
struct PluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts the interpreter on first use (once per process). False when it cannot start;
// `error` then says why.
bool python_ready(std::string* error = nullptr);
// Whether the interpreter has been started (for tests: nothing starts it before a request).
bool python_started();

// Loads the file at `path` as a module called `name`, running its top-level code once.
// nullptr when it fails to load; `error` then holds the Python error's text.
std::shared_ptr<PyPlugin> py_load_plugin(const std::string& name, const std::string& path,
                                         std::string* error = nullptr);

// Calls `fn(method, subpath, payload, query)` of the module. nullopt when it has no callable
// `fn`. The answer must be a pair (status code, JSON-ready object); an exception raised by the
// function, an answer of another shape, or an object JSON cannot hold throws PluginError.
std::optional<std::pair<int, json>> py_call_handler(PyPlugin& plugin, const char* fn, const std::string& method,
                                                    const std::string& subpath, const json& payload,
                                                    const json& query);

}  // namespace quillory
