// Process-wide objects the load creates once and every call shares: the module's
// namespace, the builtins module and the builtins fixed at load.
#ifndef VIRO_MODULE_MODULE_STATE_H_
#define VIRO_MODULE_MODULE_STATE_H_

#include <pybind11/pybind11.h>

namespace viro::module {

namespace py = pybind11;

// The builtins the callables use without looking them up again.
struct FixedBuiltins {
  py::object object_type;
  py::object round;
  py::object range;
  py::object key_error;
};

// Binds the namespace and builtins that later look-ups use. Called by the load
// sequence as soon as the module object exists.
void attach_namespace(py::dict globals, py::module_ builtins);

// Resolves `object`, `round`, `range` and `KeyError` from the builtins module, in this
// order; a missing one raises NameError.
void fix_builtins();

// The module namespace (the globals of every callable).
py::dict globals();

const FixedBuiltins& fixed_builtins();

// A module-level name as the callables see it at this moment: the module namespace
// first, then the builtins module. Raises NameError "name '<name>' is not defined".
py::object global(const char* name);

// Writes one value to standard output through the builtins' print, read on first use
// and kept from then on.
void print_value(py::handle value);

}  // namespace viro::module

#endif  // VIRO_MODULE_MODULE_STATE_H_
