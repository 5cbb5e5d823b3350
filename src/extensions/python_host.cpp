// The one owner of the embedded interpreter. pybind11 and Python.h are included here only.
#include "extensions/python_host.h"

#include <pybind11/embed.h>

#include <atomic>
#include <mutex>

#ifndef QUILLORY_PY_HOME
#define QUILLORY_PY_HOME "/usr"
#endif

namespace py = pybind11;

namespace quillory {

// Holds its own reference to the module (a plain pointer: pybind11's types are hidden).
class PyPlugin {
 public:
  PyPlugin(std::string name, py::object module) : name_(std::move(name)), module_(module.release().ptr()) {}
  ~PyPlugin() {
    py::gil_scoped_acquire gil;
    py::object mod = py::reinterpret_steal<py::object>(module_);
    try {
      py::dict modules = py::module_::import("sys").attr("modules");
      py::str key(name_);
      if (modules.contains(key) && py::object(modules[key]).is(mod)) PyDict_DelItem(modules.ptr(), key.ptr());
    } catch (const py::error_already_set&) {
    }
  }
  py::object module() { return py::reinterpret_borrow<py::object>(module_); }

 private:
  std::string name_;
  PyObject* module_;
};

namespace {

std::once_flag g_once;
std::atomic<bool> g_ready{false};
std::string g_error;

std::string status_text(const PyStatus& st, const char* what) {
  std::string out = what;
  if (st.func) out += std::string(" (") + st.func + ")";
  if (st.err_msg) out += std::string(": ") + st.err_msg;
  return out;
}

void start_interpreter() {
  // Every object on the C heap: a sanitizer follows pointers there, not in pymalloc's arenas,
  // and plug-ins are small enough that the faster allocator buys nothing.
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  pre.utf8_mode = 1;
  PyStatus st = Py_PreInitialize(&pre);
  if (PyStatus_Exception(st)) {
    g_error = status_text(st, "python pre-initialisation failed");
    return;
  }
  // Isolated: no PYTHON* variables, no user site, no signal handlers (the server takes
  // SIGINT/SIGTERM itself). The home is the prefix the library was built for, so the
  // standard library is the one that matches it, not that of whatever `python3` is on PATH.
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.write_bytecode = 0;  // no __pycache__ inside feature folders
  config.site_import = 1;     // the system's packages stay importable
  st = PyConfig_SetBytesString(&config, &config.home, QUILLORY_PY_HOME);
  if (!PyStatus_Exception(st)) st = PyConfig_SetBytesString(&config, &config.program_name, "quillory");
  if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(st)) {
    g_error = status_text(st, "python initialisation failed");
    return;
  }
  // pybind11's own records (the thread state key behind gil_scoped_acquire) are made on
  // their first use; made here, while one thread holds the lock, two requests that take the
  // lock for the first time at once do not both make them.
  py::detail::get_internals();
  // The starting thread gives the interpreter lock up for good; every call takes it.
  PyEval_SaveThread();
  g_ready = true;
}

py::object to_python(const json& v) {
  return py::module_::import("json").attr("loads")(dump_json(v));
}

// str() of the raised exception; its type's name when str() itself fails. Never throws.
std::string error_text(const py::error_already_set& e) {
  try {
    return py::str(e.value()).cast<std::string>();
  } catch (...) {
    return Py_TYPE(e.value().ptr())->tp_name;
  }
}

}  // namespace

bool python_ready(std::string* error) {
  std::call_once(g_once, start_interpreter);
  if (!g_ready && error) *error = g_error;
  return g_ready;
}

bool python_started() { return g_ready; }

std::shared_ptr<PyPlugin> py_load_plugin(const std::string& name, const std::string& path, std::string* error) {
  if (!python_ready(error)) return nullptr;
  py::gil_scoped_acquire gil;
  try {
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_file_location")(name, path);
    if (spec.is_none()) {
      if (error) *error = "cannot load " + path;
      return nullptr;
    }
    py::object mod = util.attr("module_from_spec")(spec);
    py::dict modules = py::module_::import("sys").attr("modules");
    modules[py::str(name)] = mod;
    try {
      spec.attr("loader").attr("exec_module")(mod);
    } catch (...) {
      if (modules.contains(name) && py::object(modules[py::str(name)]).is(mod))
        PyDict_DelItemString(modules.ptr(), name.c_str());
      throw;
    }
    return std::make_shared<PyPlugin>(name, std::move(mod));
  } catch (const py::error_already_set& e) {
    if (error) *error = error_text(e);
    return nullptr;
  } catch (const std::exception& e) {  // pybind11's own (a cast that failed)
    if (error) *error = e.what();
    return nullptr;
  }
}

std::optional<std::pair<int, json>> py_call_handler(PyPlugin& plugin, const char* fn, const std::string& method,
                                                    const std::string& subpath, const json& payload,
                                                    const json& query) {
  std::string failure;
  {
    py::gil_scoped_acquire gil;
    try {
      py::object mod = plugin.module();
      if (!py::hasattr(mod, fn)) return std::nullopt;
      py::object handler = mod.attr(fn);
      if (!PyCallable_Check(handler.ptr())) return std::nullopt;
      py::object answer = handler(method, subpath, to_python(payload), to_python(query));
      if (!(py::isinstance<py::tuple>(answer) || py::isinstance<py::list>(answer)) || py::len(answer) != 2)
        throw PluginError("handle must return (status, object)");
      py::sequence pair = answer.cast<py::sequence>();
      py::object code = pair[0];
      if (!py::isinstance<py::int_>(code) || py::isinstance<py::bool_>(code))
        throw PluginError("status is not an integer");
      int overflow = 0;
      long long status = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
      if (overflow || status < 100 || status > 599)
        throw PluginError("status out of range: " + py::str(code).cast<std::string>());
      // ASCII text: a lone surrogate stays an escape, which the parser below refuses.
      py::object text = py::module_::import("json").attr("dumps")(pair[1], py::arg("allow_nan") = false);
      json body = parse_json_or(text.cast<std::string>(), json(json::value_t::discarded));
      if (body.is_discarded()) throw PluginError("answer is not JSON");
      return std::make_pair(static_cast<int>(status), std::move(body));
    } catch (const py::error_already_set& e) {
      failure = error_text(e);
    } catch (const PluginError&) {
      throw;
    } catch (const std::exception& e) {  // pybind11's own (a cast that failed)
      failure = e.what();
    }
  }
  throw PluginError(failure);
}

}  // namespace quillory
