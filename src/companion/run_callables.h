// VIRO_Train's callables over a namespace the caller gives: the module's own bodies,
// definitions and line tables, so the same results, traceback entries and messages,
// with every module-level name looked up in that namespace (then the builtins) instead
// of the module's. A training run made this way changes nothing in VIRO_Train.
#ifndef VIRO_COMPANION_RUN_CALLABLES_H_
#define VIRO_COMPANION_RUN_CALLABLES_H_

#include <pybind11/pybind11.h>

namespace viro::companion {

namespace py = pybind11;

// {"VIRO", "cur_viro", "isnumber", "clearmain"}: new function objects of the module's own
// function type over `namespace_`. They print through the `print` that `namespace_`
// (or else the builtins) holds now. Raises RuntimeError when VIRO_Train, built with this
// extension, is not loaded (its function type does not exist yet).
py::dict callables_over(py::dict namespace_);

}  // namespace viro::companion

#endif  // VIRO_COMPANION_RUN_CALLABLES_H_
