// The module's own function type. Each callable of the module is an instance: it looks
// like a plain function to introspection (names, docstring, code object, globals,
// defaults), binds as a method when found on a class, binds its arguments by the
// module's calling conventions, and marks every exception leaving it with a traceback
// entry "VIRO_Train.<qualified name>" at the line the body had reached.
#ifndef VIRO_MODULE_NATIVE_FUNCTION_H_
#define VIRO_MODULE_NATIVE_FUNCTION_H_

#include <pybind11/pybind11.h>

#include <vector>

namespace viro::module {

namespace py = pybind11;

enum class Binding {
  kSingleArgument,      // exactly one positional argument, no keywords
  kPositionalOrKeyword  // every parameter by position or by its name
};

// Where a running body is: the line its traceback entry reports.
class CallFrame {
 public:
  explicit CallFrame(int first_line) : line_(first_line) {}
  void at(int line) { line_ = line; }
  int line() const { return line_; }

 private:
  int line_;
};

// The bound parameters, in parameter order.
using Arguments = std::vector<py::object>;
using Body = py::object (*)(CallFrame& frame, const Arguments& args);

struct CallableDefinition {
  const char* name;
  const char* qualname;
  std::vector<const char*> parameters;
  Binding binding;
  int first_line;
  const char* doc;  // nullptr: no docstring
  Body body;
};

// Registers the function type; safe to call again.
void register_function_type();

// A new function object for `definition`, which must live as long as the process.
py::object make_function(const CallableDefinition& definition);

// Marks the pending exception with the entry of `definition` at `line`: for a callable's
// own exception handler, before it inspects the exception.
void mark_pending_exception(const CallableDefinition& definition, int line);

}  // namespace viro::module

#endif  // VIRO_MODULE_NATIVE_FUNCTION_H_
