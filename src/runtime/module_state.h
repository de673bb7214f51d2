// The names a callable's body looks up: a module's namespace first, then the builtins
// module, with the builtins fixed when the module loads.
#ifndef VIRO_RUNTIME_MODULE_STATE_H_
#define VIRO_RUNTIME_MODULE_STATE_H_

#include <pybind11/pybind11.h>

#include <utility>

namespace viro::runtime {

namespace py = pybind11;

// The builtins the callables use without looking them up again.
struct FixedBuiltins {
  py::object object_type;
  py::object round;
  py::object range;
  py::object key_error;
};

// One module's look-up state. The module that owns the namespace makes one when its
// module object exists and keeps it for the life of the process; viro's companion
// extension makes one over each training run's own namespace.
class ModuleState {
 public:
  ModuleState(py::dict globals, py::module_ builtins);
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // Resolves `object`, `round`, `range` and `KeyError` from the builtins module, in this
  // order; a missing one raises NameError.
  void fix_builtins();

  // The namespace (the globals of every callable made over this state).
  py::dict globals() const { return globals_; }

  const FixedBuiltins& fixed_builtins() const { return fixed_; }

  // A module-level name as the callables see it at this moment: the namespace first,
  // then the builtins module. Raises NameError "name '<name>' is not defined".
  py::object global(const char* name) const;

  // Writes one value to standard output through the builtins' print, read on first use
  // and kept from then on (unless keep_print gave the print to use).
  void print_value(py::handle value);

  // The print every callable over this state uses from now on: a state over a training
  // run's own namespace keeps the one that namespace holds.
  void keep_print(py::object print) { print_ = std::move(print); }

 private:
  py::object builtin(const char* name) const;

  py::dict globals_;
  py::module_ builtins_;
  FixedBuiltins fixed_;
  py::object print_;
};

}  // namespace viro::runtime

#endif  // VIRO_RUNTIME_MODULE_STATE_H_
