#include "model/column_statistics.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "kernel/pairwise_sum.h"
#include "model/float_events.h"

namespace viro::model {
namespace {

// Element access with the layout fixed at compile time, so that the loops below
// vectorise.
struct RowMajor {
  const double* data;
  std::int64_t rows, cols;
  double operator()(std::int64_t i, std::int64_t j) const { return data[i * cols + j]; }
};

struct ColumnMajor {
  const double* data;
  std::int64_t rows, cols;
  double operator()(std::int64_t i, std::int64_t j) const { return data[j * rows + i]; }
};

template <typename Body>
void with_layout(const MatrixView& x, Body&& body) {
  if (x.column_major) {
    body(ColumnMajor{x.data, x.rows, x.cols});
  } else {
    body(RowMajor{x.data, x.rows, x.cols});
  }
}

std::vector<double> sized(std::int64_t count) {
  return std::vector<double>(static_cast<std::size_t>(count));
}

// Per-column sums of term(i, j) over the rows, ordered as numpy's add reduction along
// axis 0 orders them for an array laid out with contiguous columns or not.
template <typename Term>
void column_sums(std::int64_t rows, std::int64_t cols, bool contiguous_columns, Term term,
                 double* sums) {
  if (contiguous_columns) {
    std::vector<double> column = sized(rows);
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) column[i] = term(i, j);
      sums[j] = kernel::numpy_sum(column.data(), rows);
    }
    return;
  }
  std::vector<double> acc(static_cast<std::size_t>(cols), 0.0);
  double* a = acc.data();
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) a[j] += term(i, j);
  }
  for (std::int64_t j = 0; j < cols; ++j) sums[j] = a[j];
}

// The element-wise results the fit and residual reductions run over combine operands
// in C order (or one in C and one in Fortran order), and numpy allocates them in C
// order: their columns are contiguous only when there is a single one.
bool element_wise_result_has_contiguous_columns(std::int64_t cols) { return cols == 1; }

// Per-column (max + min) + 0 and (max - min) + 0: the vectors numpy spreads over the
// matrix by adding a zero matrix.
void offsets_and_ranges(std::int64_t cols, const double* maximum, const double* minimum,
                        std::vector<double>& offset, std::vector<double>& range) {
  offset = sized(cols);
  range = sized(cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    offset[j] = (maximum[j] + minimum[j]) + 0.0;
    range[j] = (maximum[j] - minimum[j]) + 0.0;
  }
}

double larger(double a, double b) { return a > b ? a : b; }
double smaller(double a, double b) { return a < b ? a : b; }

}  // namespace

bool plain_values(const double* data, std::int64_t count) {
  // Compared as two 32-bit halves, which vectorises on every x86-64: an exponent of all
  // ones (infinity, NaN), or the sign bit alone (-0.0).
  std::uint32_t special = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    const auto high = static_cast<std::uint32_t>(bits >> 32);
    const auto low = static_cast<std::uint32_t>(bits);
    special |= static_cast<std::uint32_t>((high & 0x7ff00000u) == 0x7ff00000u) |
               (static_cast<std::uint32_t>(high == 0x80000000u) &
                static_cast<std::uint32_t>(low == 0u));
  }
  return special == 0;
}

void column_ranges(const MatrixView& x, double* maximum, double* minimum) {
  // Maxima and minima of finite values are exact, whatever the order of comparison.
  with_layout(x, [&](auto at) {
    std::vector<double> high = sized(x.cols), low = sized(x.cols);
    double* h = high.data();
    double* l = low.data();
    for (std::int64_t j = 0; j < x.cols; ++j) h[j] = l[j] = at(0, j);
    for (std::int64_t i = 1; i < x.rows; ++i) {
      for (std::int64_t j = 0; j < x.cols; ++j) {
        const double v = at(i, j);
        h[j] = larger(v, h[j]);
        l[j] = smaller(v, l[j]);
      }
    }
    for (std::int64_t j = 0; j < x.cols; ++j) {
      maximum[j] = h[j];
      minimum[j] = l[j];
    }
  });
}

bool scale_columns(const MatrixView& x, const double* maximum, const double* minimum,
                   OutputMatrix mdata) {
  FloatEventWatch watch;
  std::vector<double> offset, range;
  offsets_and_ranges(x.cols, maximum, minimum, offset, range);
  const double* b = offset.data();
  const double* r = range.data();
  with_layout(x, [&](auto at) {
    for (std::int64_t i = 0; i < x.rows; ++i) {
      double* out = mdata.data + i * x.cols;
      for (std::int64_t j = 0; j < x.cols; ++j) out[j] = (2.0 * at(i, j) - b[j]) / r[j];
    }
  });
  return watch.clean();
}

bool fit_measure(const MatrixView& mdata, const MatrixView& recon, double* r2) {
  FloatEventWatch watch;
  const std::int64_t rows = mdata.rows, cols = mdata.cols;
  const bool contiguous = element_wise_result_has_contiguous_columns(cols);
  const RowMajor rec{recon.data, rows, cols};
  std::vector<double> mean = sized(cols), residual = sized(cols), spread = sized(cols);
  with_layout(mdata, [&](auto md) {
    column_sums(rows, cols, mdata.contiguous_columns(), md, mean.data());
    for (std::int64_t j = 0; j < cols; ++j) mean[j] /= static_cast<double>(rows);
    column_sums(rows, cols, contiguous,
                [&](std::int64_t i, std::int64_t j) {
                  const double d = md(i, j) - rec(i, j);
                  return d * d;
                },
                residual.data());
  });
  const double* m = mean.data();
  column_sums(rows, cols, contiguous,
              [&](std::int64_t i, std::int64_t j) {
                const double d = m[j] - rec(i, j);
                return d * d;
              },
              spread.data());
  for (std::int64_t j = 0; j < cols; ++j) r2[j] = 1.0 - residual[j] / spread[j];
  return watch.clean();
}

bool to_engineering_units(const MatrixView& recon, const double* maximum,
                          const double* minimum, OutputMatrix restored) {
  FloatEventWatch watch;
  std::vector<double> offset, range;
  offsets_and_ranges(recon.cols, maximum, minimum, offset, range);
  const double* b = offset.data();
  const double* r = range.data();
  const RowMajor rec{recon.data, recon.rows, recon.cols};
  for (std::int64_t i = 0; i < recon.rows; ++i) {
    double* out = restored.data + i * recon.cols;
    for (std::int64_t j = 0; j < recon.cols; ++j) out[j] = (rec(i, j) * r[j] + b[j]) / 2.0;
  }
  return watch.clean();
}

bool column_moments(const MatrixView& x, double* mean, double* deviation) {
  FloatEventWatch watch;
  const double rows = static_cast<double>(x.rows);
  with_layout(x, [&](auto at) {
    column_sums(x.rows, x.cols, x.contiguous_columns(), at, mean);
    for (std::int64_t j = 0; j < x.cols; ++j) mean[j] /= rows;
    // x - mean keeps the layout of x.
    column_sums(x.rows, x.cols, x.contiguous_columns(),
                [&](std::int64_t i, std::int64_t j) {
                  const double d = at(i, j) - mean[j];
                  return d * d;
                },
                deviation);
  });
  for (std::int64_t j = 0; j < x.cols; ++j) deviation[j] = std::sqrt(deviation[j] / rows);
  return watch.clean();
}

bool residual_moments(const MatrixView& x, const MatrixView& restored, double* abs_max,
                      double* abs_min, double* abs_mean, double* deviation) {
  FloatEventWatch watch;
  const std::int64_t rows = x.rows, cols = x.cols;
  const double count = static_cast<double>(rows);
  const bool contiguous = element_wise_result_has_contiguous_columns(cols);
  const RowMajor rest{restored.data, rows, cols};
  with_layout(x, [&](auto at) {
    auto residual = [&](std::int64_t i, std::int64_t j) { return at(i, j) - rest(i, j); };
    auto magnitude = [&](std::int64_t i, std::int64_t j) { return std::fabs(residual(i, j)); };
    std::vector<double> high = sized(cols), low = sized(cols), mean = sized(cols);
    double* h = high.data();
    double* l = low.data();
    for (std::int64_t j = 0; j < cols; ++j) h[j] = l[j] = magnitude(0, j);
    if (contiguous) {
      for (std::int64_t i = 1; i < rows; ++i) {
        h[0] = larger(magnitude(i, 0), h[0]);
        l[0] = smaller(magnitude(i, 0), l[0]);
      }
      column_sums(rows, cols, true, magnitude, abs_mean);
      column_sums(rows, cols, true, residual, mean.data());
    } else {
      // One pass for the extremes and both sums; each sum still adds the rows in order.
      double* s = abs_mean;
      double* r = mean.data();
      for (std::int64_t j = 0; j < cols; ++j) s[j] = r[j] = 0.0;
      for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < cols; ++j) {
          const double d = residual(i, j);
          const double v = std::fabs(d);
          h[j] = larger(v, h[j]);
          l[j] = smaller(v, l[j]);
          s[j] += v;
          r[j] += d;
        }
      }
    }
    for (std::int64_t j = 0; j < cols; ++j) {
      abs_max[j] = h[j];
      abs_min[j] = l[j];
      abs_mean[j] /= count;
      mean[j] /= count;
    }
    const double* m = mean.data();
    column_sums(rows, cols, contiguous,
                [&](std::int64_t i, std::int64_t j) {
                  const double d = residual(i, j) - m[j];
                  return d * d;
                },
                deviation);
  });
  for (std::int64_t j = 0; j < cols; ++j) deviation[j] = std::sqrt(deviation[j] / count);
  return watch.clean();
}

}  // namespace viro::model
