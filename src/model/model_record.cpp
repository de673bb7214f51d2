#include "model/model_record.h"

namespace viro::model {

namespace py = pybind11;

py::object model_init(module::CallFrame& frame, const module::Arguments& args) {
  py::handle self = args[0];
  frame.at(29);
  self.attr("v1") = py::list();
  frame.at(30);
  self.attr("v2") = py::list();
  frame.at(31);
  self.attr("w1") = py::list();
  frame.at(32);
  self.attr("w2") = py::list();
  frame.at(33);
  self.attr("sigma") = py::int_(0);
  frame.at(34);
  self.attr("maxdata") = py::int_(0);
  frame.at(35);
  self.attr("mindata") = py::int_(0);
  return py::none();
}

}  // namespace viro::model
