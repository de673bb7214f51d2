// A call watched by two hooks that leaves tracebacks as the watched function's own: a
// callable of native code adds no frame, so an exception passing through it reads
// exactly as it would without the watch (a training run's error document is the one a
// host gets).
#ifndef VIRO_COMPANION_OBSERVED_CALL_H_
#define VIRO_COMPANION_OBSERVED_CALL_H_

#include <pybind11/pybind11.h>

namespace viro::companion {

namespace py = pybind11;

class ObservedCall {
 public:
  // `before` (None: no hook) is called with the call's arguments before `function`,
  // `after` (None: no hook) with its result; an exception of either ends the call.
  // When `function` raises and `again_if` (None: no hook) called with the exception
  // returns true, the call (`before` included) is made once more, and its outcome is
  // the call's.
  ObservedCall(py::object function, py::object before, py::object after,
               py::object again_if);

  py::object call(const py::args& args, const py::kwargs& kwargs) const;

 private:
  py::object function_;
  py::object before_;
  py::object after_;
  py::object again_if_;

  py::object watched(const py::args& args, const py::kwargs& kwargs) const;
};

}  // namespace viro::companion

#endif  // VIRO_COMPANION_OBSERVED_CALL_H_
