#include "model/plain_arrays.h"

#include <utility>

#include "module/module_state.h"

namespace viro::model {
namespace {

// numpy's array flags (ndarraytypes.h).
constexpr int kCContiguous = 0x0001;
constexpr int kFContiguous = 0x0002;
constexpr int kAligned = 0x0100;

constexpr const char* kStatisticsFunctions[] = {"max",      "min",    "zeros", "sum",
                                                "power",    "tile",   "average",
                                                "multiply", "matrix", "mean",
                                                "std",      "abs"};

struct Numpy {
  py::object ndarray;
  py::object matrix;
  py::list functions;  // in the order of kStatisticsFunctions
};

// numpy's own objects, taken once from the numpy module itself and kept for the life of
// the process (never destroyed: static destructors may run after the interpreter).
const Numpy& numpy() {
  static const Numpy* loaded = [] {
    py::module_ module = py::module_::import("numpy");
    auto* result = new Numpy{module.attr("ndarray"), module.attr("matrix"), py::list()};
    for (const char* name : kStatisticsFunctions) result->functions.append(module.attr(name));
    return result;
  }();
  return *loaded;
}

}  // namespace

bool numpy_is_unchanged() {
  // Only the module namespace's own `np`: without one, numpy's path reports the
  // NameError where the name is used.
  PyObject* np = PyDict_GetItemWithError(module::globals().ptr(), py::str("np").ptr());
  if (np == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  const Numpy& original = numpy();
  std::size_t index = 0;
  for (const char* name : kStatisticsFunctions) {
    py::object current = py::getattr(np, name, py::none());
    if (!current.is(original.functions[index++])) return false;
  }
  return true;
}

std::optional<MatrixView> plain_matrix(py::handle value, ArrayKind kind, bool row_major_only,
                                       bool values_known_plain) {
  const Numpy& original = numpy();
  py::handle expected = kind == ArrayKind::kMatrix ? original.matrix : original.ndarray;
  if (!py::type::handle_of(value).is(expected)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(value);
  if (array.ndim() != 2 || !array.dtype().equal(py::dtype::of<double>())) return std::nullopt;
  const int flags = array.flags();
  if ((flags & kAligned) == 0) return std::nullopt;
  const bool c_order = (flags & kCContiguous) != 0;
  const bool f_order = (flags & kFContiguous) != 0;
  if (!c_order && (!f_order || row_major_only)) return std::nullopt;
  const std::int64_t rows = array.shape(0), cols = array.shape(1);
  if (rows < 1 || cols < 1) return std::nullopt;
  const auto* data = static_cast<const double*>(array.data());
  if (!values_known_plain) {
    bool plain;
    {
      py::gil_scoped_release unlocked;
      plain = plain_values(data, rows * cols);
    }
    if (!plain) return std::nullopt;
  }
  return MatrixView{data, rows, cols, !c_order};
}

py::array_t<double> new_array(std::int64_t rows) {
  return py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
}

py::array_t<double> new_array(std::int64_t rows, std::int64_t cols) {
  return py::array_t<double>(
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

py::object as_matrix(const py::array_t<double>& array) {
  return array.attr("view")(numpy().matrix);
}

OutputMatrix output(py::array_t<double>& array) {
  return OutputMatrix{array.mutable_data(), array.shape(0), array.shape(1)};
}

}  // namespace viro::model
