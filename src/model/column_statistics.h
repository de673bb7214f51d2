// The model's per-column arithmetic on float64 matrices, done in C++ with numpy's own
// order of operations so that every value is bit for bit the one numpy gives:
//
//  - element-wise steps are the same sequence of IEEE roundings (no contraction into
//    fused multiply-adds);
//  - a sum along axis 0 (np.sum, np.mean, np.std) is, as numpy's add reduction orders it,
//    0.0 + the pairwise sum of each column when the columns are contiguous in memory
//    (column-major, or a single column), otherwise 0.0 + row 0 + row 1 + ... per column;
//  - a mean divides that sum by the row count, a standard deviation is
//    sqrt(sum((x - mean) * (x - mean)) / rows).
//
// Each step reports whether it ran clean: without an invalid operation, a division by
// zero, an overflow or an underflow. Those are exactly the events numpy would warn about
// (or raise, under np.seterr), so a caller that gets `false` redoes the step with numpy
// and lets numpy report them. The steps expect finite inputs without negative zeros
// (see `plain_values`); the caller checks that first. Plain C++, no Python.
#ifndef VIRO_MODEL_COLUMN_STATISTICS_H_
#define VIRO_MODEL_COLUMN_STATISTICS_H_

#include <cstdint>

namespace viro::model {

// A read-only rows x cols float64 matrix; element (i, j) is data[i * cols + j] when
// row-major, data[j * rows + i] when column-major.
struct MatrixView {
  const double* data;
  std::int64_t rows;
  std::int64_t cols;
  bool column_major;

  double at(std::int64_t i, std::int64_t j) const {
    return column_major ? data[j * rows + i] : data[i * cols + j];
  }
  // Whether numpy's axis-0 reduction of an array laid out like this one walks each
  // column in one contiguous piece (and so sums it pairwise).
  bool contiguous_columns() const { return column_major || cols == 1; }
};

// Row-major output buffer of rows x cols.
struct OutputMatrix {
  double* data;
  std::int64_t rows;
  std::int64_t cols;
};

// True when all `count` values are finite and none is -0.0.
bool plain_values(const double* data, std::int64_t count);

// np.max(x, axis=0) and np.min(x, axis=0). Exact; always clean on plain values.
void column_ranges(const MatrixView& x, double* maximum, double* minimum);

// mdata = (2 * x - (max + min + 0)) / (max - min + 0), written row-major.
bool scale_columns(const MatrixView& x, const double* maximum, const double* minimum,
                   OutputMatrix mdata);

// r2 = 1 - sum((mdata - recon)^2, axis=0) / sum((mean(mdata, axis=0) - recon)^2, axis=0),
// both matrices row-major.
bool fit_measure(const MatrixView& mdata, const MatrixView& recon, double* r2);

// (recon * (max - min + 0) + (max + min + 0)) / 2, written row-major.
bool to_engineering_units(const MatrixView& recon, const double* maximum,
                          const double* minimum, OutputMatrix restored);

// np.mean(x, axis=0) and np.std(x, axis=0).
bool column_moments(const MatrixView& x, double* mean, double* deviation);

// For residual = x - restored (numpy lays it out row-major): max, min and mean of
// abs(residual) along axis 0, and the standard deviation of residual along axis 0.
bool residual_moments(const MatrixView& x, const MatrixView& restored, double* abs_max,
                      double* abs_min, double* abs_mean, double* deviation);

}  // namespace viro::model

#endif  // VIRO_MODEL_COLUMN_STATISTICS_H_
