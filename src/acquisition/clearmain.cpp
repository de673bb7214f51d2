#include "acquisition/clearmain.h"

namespace viro::acquisition {

namespace py = pybind11;

py::object clearmain(module::CallFrame& frame, const module::Arguments&) {
  frame.at(190);
  throw py::value_error("clearmain: training runs are not part of this build yet");
}

}  // namespace viro::acquisition
