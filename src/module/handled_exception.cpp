#include "module/handled_exception.h"

#include <utility>

#include "module/error_translation.h"
#include "module/module_state.h"

namespace viro::module {
namespace {

// Makes an exception the one being handled (what sys.exc_info() reports) for the life
// of the scope, then puts back the one that was being handled before.
class ExceptionBeingHandled {
 public:
  ExceptionBeingHandled(py::object type, py::object value, py::object trace) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_trace_);
    PyErr_SetExcInfo(type.release().ptr(), value.release().ptr(), trace.release().ptr());
  }
  ~ExceptionBeingHandled() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_trace_); }
  ExceptionBeingHandled(const ExceptionBeingHandled&) = delete;
  ExceptionBeingHandled& operator=(const ExceptionBeingHandled&) = delete;

 private:
  // Owned references, handed back to the interpreter by the destructor.
  PyObject* saved_type_ = nullptr;
  PyObject* saved_value_ = nullptr;
  PyObject* saved_trace_ = nullptr;
};

}  // namespace

py::object exception_traceback_text(const CallableDefinition& definition, int line) {
  restore_as_python_error();
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  mark_pending_exception(definition, line);

  PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_trace = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_trace);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_trace);
  auto type = py::reinterpret_steal<py::object>(raw_type);
  auto value = py::reinterpret_steal<py::object>(raw_value);
  auto trace = py::reinterpret_steal<py::object>(raw_trace);
  if (trace && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) {
    throw py::error_already_set();
  }
  ExceptionBeingHandled handling(std::move(type), std::move(value), std::move(trace));
  return global("traceback").attr("format_exc")();
}

}  // namespace viro::module
