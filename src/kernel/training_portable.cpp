// The training loop on matrix passes in plain C++: the reference implementation, and
// the one used where AVX2 is not available. Each result element is the same chain of
// roundings as in the AVX2 and AVX-512 passes.
#include <limits>

#include "kernel/matrix_passes.h"
#include "kernel/strict_exp.h"
#include "kernel/training_loop.h"

namespace viro::kernel::detail {
namespace {

constexpr std::int64_t kPanel = 4;  // rows a panel, the pass set's width

inline double updated(double w, double a, double g, double ap, double gp) {
  return (w + a * g) + 0.5 * (ap * gp);
}

void row_forward(const Matrix& m, const double* in, double* out) {
  for (std::int64_t j = 0; j < m.ld; ++j) out[j] = -0.0;
  for (std::int64_t i = 0; i < m.rows; ++i) {
    const double x = in[i];
    const double* row = m.data + i * m.ld;
    for (std::int64_t j = 0; j < m.ld; ++j) out[j] += x * row[j];
  }
}

void row_update_forward(const Matrix& m, const OuterFactors& f, const double* next,
                        double* out) {
  if (next != nullptr) {
    for (std::int64_t j = 0; j < m.ld; ++j) out[j] = -0.0;
  }
  for (std::int64_t i = 0; i < m.rows; ++i) {
    double* row = m.data + i * m.ld;
    const double a = f.a[i];
    const double ap = f.ap[i];
    for (std::int64_t j = 0; j < m.ld; ++j) row[j] = updated(row[j], a, f.g[j], ap, f.gp[j]);
    if (next != nullptr) {
      const double x = next[i];
      for (std::int64_t j = 0; j < m.ld; ++j) out[j] += x * row[j];
    }
  }
}

void panel_forward(const Matrix& m, const double* in, double* out) {
  for (std::int64_t j = 0; j < m.ld; ++j) out[j] = -0.0;
  for (std::int64_t i = 0; i < m.rows; ++i) {
    const double x = in[i];
    const double* lane = m.data + (i / kPanel) * kPanel * m.ld + i % kPanel;
    for (std::int64_t j = 0; j < m.ld; ++j) out[j] += x * lane[kPanel * j];
  }
}

void panel_backward_update(const Matrix& m, const OuterFactors& f, const double* y,
                           double* out) {
  const std::int64_t panels = (m.rows + kPanel - 1) / kPanel;
  for (std::int64_t p = 0; p < panels; ++p) {
    double* panel = m.data + p * kPanel * m.ld;
    const double* a = f.a + kPanel * p;
    const double* ap = f.ap + kPanel * p;
    double s[kPanel];
    for (double& sum : s) sum = -0.0;
    for (std::int64_t j = 0; j < m.cols; ++j) {
      const double g = f.g[j];
      const double gp = f.gp[j];
      double* column = panel + kPanel * j;
      for (std::int64_t r = 0; r < kPanel; ++r) {
        s[r] += g * column[r];
        column[r] = updated(column[r], a[r], g, ap[r], gp);
      }
    }
    for (std::int64_t r = 0; r < kPanel; ++r) {
      const std::int64_t i = kPanel * p + r;
      if (y == nullptr) {
        out[i] = s[r];
      } else {
        out[i] = i < m.rows ? (s[r] * y[i]) * (1.0 - y[i]) : 0.0;
      }
    }
  }
}

bool sigmoid_layer(const double* z, std::int64_t n, double* y, double* a) {
  constexpr double kMaxFinite = std::numeric_limits<double>::max();
  bool overflowed = false;
  for (std::int64_t j = 0; j < n; ++j) {
    const double e = strict_exp(-z[j]);
    overflowed |= e > kMaxFinite && -z[j] <= kMaxFinite;
    y[j] = 1.0 / (1.0 + e);
    a[j] = kLearningRate * y[j];
  }
  return overflowed;
}

struct PortablePasses {
  static constexpr std::int64_t kLanes = kPanel;
  static constexpr bool kFusesSigmoid = false;
  static void row_forward(const Matrix& m, const double* in, double* out) {
    detail::row_forward(m, in, out);
  }
  static void row_update_forward(const Matrix& m, const OuterFactors& f, const double* next,
                                 double* out) {
    detail::row_update_forward(m, f, next, out);
  }
  static void panel_forward(const Matrix& m, const double* in, double* out) {
    detail::panel_forward(m, in, out);
  }
  static void panel_backward_update(const Matrix& m, const OuterFactors& f, const double* y,
                                    double* out) {
    detail::panel_backward_update(m, f, y, out);
  }
  static bool sigmoid_layer(const double* z, std::int64_t n, double* y, double* a) {
    return detail::sigmoid_layer(z, n, y, a);
  }
};

}  // namespace

TrainingReport train_portable(const NetworkShape& shape, std::int64_t num_epochs,
                              const double* samples, const WeightSet& weights, double* spe,
                              double* outputs, TrainingMonitor* monitor) {
  return run_training<PortablePasses>(shape, num_epochs, samples, weights, spe, outputs,
                                      monitor);
}

}  // namespace viro::kernel::detail
