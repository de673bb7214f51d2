#include "module/module_state.h"

#include <utility>

namespace viro::module {
namespace {

// Held for the life of the process and never destroyed: the objects belong to an
// interpreter that may already be finalising when static destructors would run.
struct State {
  py::dict globals;
  py::module_ builtins;
  FixedBuiltins fixed;
  py::object print;
};

State& state() {
  static State* s = new State();
  return *s;
}

[[noreturn]] void raise_name_error(const char* name) {
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::object builtin(const char* name) {
  PyObject* value = PyObject_GetAttrString(state().builtins.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_name_error(name);
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

void attach_namespace(py::dict module_globals, py::module_ builtins) {
  State& s = state();
  s.globals = std::move(module_globals);
  s.builtins = std::move(builtins);
  s.fixed = FixedBuiltins{};
  s.print = py::object();
}

void fix_builtins() {
  FixedBuiltins fixed;
  fixed.object_type = builtin("object");
  fixed.round = builtin("round");
  fixed.range = builtin("range");
  fixed.key_error = builtin("KeyError");
  state().fixed = std::move(fixed);
}

py::dict globals() { return state().globals; }

const FixedBuiltins& fixed_builtins() { return state().fixed; }

py::object global(const char* name) {
  py::str key(name);
  PyObject* value = PyDict_GetItemWithError(state().globals.ptr(), key.ptr());
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  return builtin(name);
}

void print_value(py::handle value) {
  State& s = state();
  if (!s.print) s.print = builtin("print");
  s.print(value);
}

}  // namespace viro::module
