// The module's own function type. Each callable of the module is an instance: it looks
// like a plain function to introspection (names, docstring, code object, globals,
// defaults), binds as a method when found on a class, binds its arguments by the
// module's calling conventions, runs its body with a call frame, and marks every
// exception leaving it with a traceback entry "VIRO_Train.<qualified name>" at the line
// the body had reached.
#ifndef VIRO_RUNTIME_NATIVE_FUNCTION_H_
#define VIRO_RUNTIME_NATIVE_FUNCTION_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "runtime/call_frame.h"
#include "runtime/module_state.h"

namespace viro::runtime {

namespace py = pybind11;

enum class Binding {
  kSingleArgument,      // exactly one positional argument, no keywords
  kPositionalOrKeyword  // every parameter by position or by its name
};

struct CallableDefinition {
  const char* name;
  const char* qualname;
  std::vector<const char*> parameters;
  Binding binding;
  int first_line;   // reported by binding errors, and where the body starts
  const char* doc;  // nullptr: no docstring
  Body body;
};

// Creates the function type; safe to call again.
void register_function_type();

// Whether the function type exists in this process: registered here, or by another
// extension built from these sources (VIRO_Train, once loaded) whose type pybind11 shares.
bool function_type_registered();

// A new function object for `definition` (which must live as long as the process) whose
// body looks its names up in `state`; the function keeps `state` alive. The function type
// must be registered.
py::object make_function(const CallableDefinition& definition,
                         std::shared_ptr<ModuleState> state);

}  // namespace viro::runtime

#endif  // VIRO_RUNTIME_NATIVE_FUNCTION_H_
