#include "acquisition/isnumber.h"

namespace viro::acquisition {

namespace py = pybind11;

py::object isnumber(module::CallFrame& frame, const module::Arguments& args) {
  frame.at(180);
  for (py::handle item : args[0]) {
    frame.at(181);
    py::object digits = item.attr("replace")("-", "").attr("isdigit")();
    if (!py::bool_(digits)) {
      frame.at(182);
      return py::bool_(false);
    }
    frame.at(180);
  }
  frame.at(183);
  return py::bool_(true);
}

}  // namespace viro::acquisition
