#include "companion/observed_call.h"

#include <utility>

namespace viro::companion {

ObservedCall::ObservedCall(py::object function, py::object before, py::object after)
    : function_(std::move(function)), before_(std::move(before)), after_(std::move(after)) {}

py::object ObservedCall::call(const py::args& args, const py::kwargs& kwargs) const {
  if (!before_.is_none()) before_(*args, **kwargs);
  py::object result = function_(*args, **kwargs);
  if (!after_.is_none()) after_(result);
  return result;
}

}  // namespace viro::companion
