#include "companion/observed_call.h"

#include <utility>

namespace viro::companion {

ObservedCall::ObservedCall(py::object function, py::object before, py::object after,
                           py::object again_if)
    : function_(std::move(function)),
      before_(std::move(before)),
      after_(std::move(after)),
      again_if_(std::move(again_if)) {}

py::object ObservedCall::call(const py::args& args, const py::kwargs& kwargs) const {
  if (again_if_.is_none()) return watched(args, kwargs);
  try {
    return watched(args, kwargs);
  } catch (py::error_already_set& error) {
    if (!again_if_(error.value()).cast<bool>()) throw;
  }
  return watched(args, kwargs);
}

py::object ObservedCall::watched(const py::args& args, const py::kwargs& kwargs) const {
  if (!before_.is_none()) before_(*args, **kwargs);
  py::object result = function_(*args, **kwargs);
  if (!after_.is_none()) after_(result);
  return result;
}

}  // namespace viro::companion
