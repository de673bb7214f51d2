// When the model's column statistics may be computed natively instead of through
// numpy: the module's `np` still has numpy's own functions, and the arrays are plain
// float64 numpy arrays of finite values. Also the arrays the native steps fill.
#ifndef VIRO_MODEL_PLAIN_ARRAYS_H_
#define VIRO_MODEL_PLAIN_ARRAYS_H_

#include <cstdint>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "model/column_statistics.h"

namespace viro::model {

namespace py = pybind11;

enum class ArrayKind { kArray, kMatrix };

// True when every numpy function the statistics call (max, min, zeros, sum, power,
// tile, average, multiply, matrix, mean, std, abs), looked up on the module's `np` now,
// is the object numpy itself has under that name. A host that substitutes any of them
// gets them called.
bool numpy_is_unchanged();

// A view of `value` when it is exactly an ndarray (or exactly a numpy.matrix) of two
// dimensions, at least one row and one column, float64 in native byte order, aligned,
// C- or Fortran-contiguous, with finite values and no negative zero; otherwise nothing.
// With `row_major_only`, Fortran-ordered arrays (other than single rows or columns)
// give nothing too. `values_known_plain` skips the scan of the values, for an array a
// clean native step has just written. The view lives as long as `value`.
std::optional<MatrixView> plain_matrix(py::handle value, ArrayKind kind,
                                       bool row_major_only = false,
                                       bool values_known_plain = false);

// A new C-ordered float64 array, allocated by numpy (so a failure is numpy's
// MemoryError).
py::array_t<double> new_array(std::int64_t rows);
py::array_t<double> new_array(std::int64_t rows, std::int64_t cols);

// The same data seen as a numpy.matrix.
py::object as_matrix(const py::array_t<double>& array);

// The data of a two-dimensional C-ordered array, for a native step to write.
OutputMatrix output(py::array_t<double>& array);

}  // namespace viro::model

#endif  // VIRO_MODEL_PLAIN_ARRAYS_H_
