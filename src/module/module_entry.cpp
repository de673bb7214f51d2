// PyInit_VIRO_Train and the load sequence.
#include <pybind11/pybind11.h>

#include <string>

#include "module/error_translation.h"
#include "module/module_state.h"
#include "module/native_function.h"
#include "module/traceback_entry.h"
#include "module/version_check.h"
#include "module/viro_module.h"

namespace viro::module {
namespace {

constexpr const char kModuleDoc[] =
    "\n"
    "Created on 2021-5-3\n"
    "PCA source code\n"
    "Author: the VIRO_Train developers\n";

constexpr int kApiVersion = 1013;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "VIRO_Train",  // m_name
    kModuleDoc,    // m_doc
    -1,            // m_size: no per-module state
    nullptr,       // m_methods: the callables are function objects in the namespace
    nullptr, nullptr, nullptr, nullptr,
};

// The line the load sequence has reached, reported by its traceback entry on failure.
struct LoadProgress {
  int line = 1;
  bool entered_in_sys_modules = false;
};

// Warns when the running interpreter is not the release the module was built for.
// Returns false when issuing the warning raised.
bool check_runtime_release() {
  const PythonRelease built_for{PY_MAJOR_VERSION, PY_MINOR_VERSION};
  auto warning = release_mismatch_warning(built_for, Py_GetVersion());
  if (!warning) return true;
  return PyErr_WarnEx(nullptr, warning->c_str(), 1) == 0;
}

py::object import_name(const char* name, py::list fromlist) {
  py::dict locals;
  PyObject* module = PyImport_ImportModuleLevelObject(py::str(name).ptr(), globals().ptr(),
                                                      locals.ptr(), fromlist.ptr(), 0);
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(module);
}

// `from <module> import <attribute>`: the attribute of the imported module.
py::object import_from(const char* module_name, const char* attribute) {
  py::list fromlist;
  fromlist.append(attribute);
  py::object module = import_name(module_name, fromlist);
  PyObject* value = PyObject_GetAttrString(module.ptr(), attribute);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(attribute).ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

void bind(py::module_& module, const char* name, py::handle value) {
  module.attr(name) = value;
}

// The class Model: bases (object,), metaclass type, a namespace prepared by the
// metaclass holding __module__, __qualname__ and __init__.
py::object make_model_class(LoadProgress& progress) {
  progress.line = 27;
  py::tuple bases = py::make_tuple(fixed_builtins().object_type);
  py::object metaclass = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(Py_TYPE(fixed_builtins().object_type.ptr())));
  py::object namespace_ = py::hasattr(metaclass, "__prepare__")
                              ? metaclass.attr("__prepare__")("Model", bases)
                              : py::dict();
  namespace_["__module__"] = "VIRO_Train";
  namespace_["__qualname__"] = "Model";
  progress.line = 28;
  py::object init = make_function(model_init_callable());
  namespace_["__init__"] = init;
  progress.line = 27;
  return metaclass("Model", bases, namespace_);
}

void run_load_sequence(py::module_& module, LoadProgress& progress) {
  progress.line = 1;
  py::module_ builtins = py::reinterpret_borrow<py::module_>(PyImport_AddModule("builtins"));
  if (!builtins) throw py::error_already_set();
  bind(module, "__builtins__", builtins);
  attach_namespace(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())), builtins);
  py::dict sys_modules = py::module_::import("sys").attr("modules");
  if (!sys_modules.contains("VIRO_Train")) {
    sys_modules["VIRO_Train"] = module;
    progress.entered_in_sys_modules = true;
  }
  fix_builtins();
  register_function_type();

  progress.line = 12;
  {
    py::list star;
    star.append("*");
    bind(module, "plt", import_name("matplotlib.pyplot", star));
  }
  progress.line = 13;
  bind(module, "jit", import_from("numba", "jit"));
  struct PlainImport {
    int line;
    const char* module;
    const char* bound_as;
  };
  static const PlainImport first_imports[] = {{14, "time", "time"},
                                              {15, "numpy", "np"},
                                              {16, "traceback", "traceback"}};
  for (const auto& item : first_imports) {
    progress.line = item.line;
    bind(module, item.bound_as, import_name(item.module, py::list()));
  }
  progress.line = 17;
  bind(module, "smote", import_from("smote", "smote"));
  static const PlainImport other_imports[] = {
      {18, "config", "config"},     {19, "json", "json"},       {20, "sys", "sys"},
      {21, "requests", "requests"}, {22, "datetime", "datetime"}, {23, "jenkspy", "jenkspy"},
      {24, "xlrd", "xlrd"},         {25, "VIRO_Fit", "VIRO_Fit"}};
  for (const auto& item : other_imports) {
    progress.line = item.line;
    bind(module, item.bound_as, import_name(item.module, py::list()));
  }

  py::object model = make_model_class(progress);
  bind(module, "Model", model);

  progress.line = kViroFirstLine;
  bind(module, "VIRO", make_function(viro_callable()));

  // numba's decorator is obtained as the module always has, so that a missing or
  // broken numba still fails the load here; the kernel itself is native code, which
  // numba cannot compile, and is bound as it is.
  progress.line = 114;
  py::object jit = global("jit");
  py::dict options;
  options["nopython"] = true;
  options["cache"] = true;
  jit(**options);
  progress.line = kCurViroFirstLine;
  bind(module, "cur_viro", make_function(cur_viro_callable()));

  progress.line = kIsnumberFirstLine;
  bind(module, "isnumber", make_function(isnumber_callable()));
  progress.line = kClearmainFirstLine;
  bind(module, "clearmain", make_function(clearmain_callable()));
  progress.line = 1;
  bind(module, "__test__", py::dict());
}

}  // namespace
}  // namespace viro::module

extern "C" PYBIND11_EXPORT PyObject* PyInit_VIRO_Train() {
  namespace vm = viro::module;
  if (!vm::check_runtime_release()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init VIRO_Train");
    return nullptr;
  }
  PyObject* created = PyModule_Create2(&vm::module_definition, vm::kApiVersion);
  if (created == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init VIRO_Train");
    return nullptr;
  }
  auto module = pybind11::reinterpret_steal<pybind11::module_>(created);
  vm::LoadProgress progress;
  try {
    vm::run_load_sequence(module, progress);
  } catch (...) {
    vm::restore_as_python_error();
    vm::add_traceback_entry("init VIRO_Train", progress.line);
    if (progress.entered_in_sys_modules) {
      // A failed load leaves no half-made module behind: the next import starts over.
      pybind11::error_scope pending;
      PyObject* modules = PySys_GetObject("modules");
      if (modules != nullptr && PyDict_DelItemString(modules, "VIRO_Train") != 0) PyErr_Clear();
    }
    return nullptr;
  }
  return module.release().ptr();
}
