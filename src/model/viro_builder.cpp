#include "model/viro_builder.h"

namespace viro::model {

namespace py = pybind11;

py::object viro(module::CallFrame& frame, const module::Arguments&) {
  frame.at(38);
  throw py::value_error("VIRO: model building is not part of this build yet");
}

}  // namespace viro::model
