// The training loop, written once and compiled once per code path: with the portable
// passes and, in translation units of their own where the whole loop is compiled for the
// instruction set, with the AVX2 and the AVX-512 passes. Internal to the kernel.
//
// The weights are copied into padded, aligned work matrices for the duration of the call
// and copied back at the end; the pass set's vector width (Passes::kLanes) decides the
// padding (see matrix_passes.h). A weight change is the outer
// product of two vectors, so the previous sample's change (the momentum term) is kept as
// its two factor vectors and its elements are recomputed, which gives the same bits as
// storing them.
//
// Passes per sample c, with x = sample c (a pass set with kFusesSigmoid computes each
// sigmoid layer from the sums of the product before it, in registers, instead of a
// separate pass over z1 and z3; the same operations on the same values):
//   [V1 update of c-1 fused with x.V1] -> y1 = sig -> y2 = y1.W1 -> y2.V2 -> y3 = sig
//   -> o = y3.W2 -> yitao = x - o, errorp[c]
//   -> [yitao.W2^T fused with the W2 update and the sigmoid's derivative] -> yitay3
//   -> [yitay3.V2^T fused with the V2 update] -> yitay2
//   -> [yitay2.W1^T fused with the W1 update and the sigmoid's derivative] -> yitay1
//   -> V1 update of c, fused with the next sample's x'.V1.
// All backward products use the weights before this sample's updates, and each update
// only needs this sample's vectors, so the fusion does not change any value.
#ifndef VIRO_KERNEL_TRAINING_LOOP_H_
#define VIRO_KERNEL_TRAINING_LOOP_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "kernel/cpu_dispatch.h"
#include "kernel/training_monitor.h"
#include "kernel/matrix_passes.h"
#include "kernel/pairwise_sum.h"
#include "kernel/training_kernel.h"

namespace viro::kernel::detail {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Size arithmetic on non-negative counts; a result that does not fit is reported the
// way an impossible allocation is.
inline std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0 || a > kInt64Max - b) throw std::bad_alloc();
  return a + b;
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) throw std::bad_alloc();
  if (a != 0 && b > kInt64Max / a) throw std::bad_alloc();
  return a * b;
}

inline std::int64_t round_up(std::int64_t n, std::int64_t multiple) {
  return checked_add(n, multiple - 1) / multiple * multiple;
}

constexpr std::size_t kWorkAlignment = 64;

struct AlignedFree {
  void operator()(double* p) const noexcept {
    ::operator delete(static_cast<void*>(p), std::align_val_t{kWorkAlignment});
  }
};

// Hands out 64-byte aligned, zero-filled pieces of one allocation. Offsets are planned
// first (reserve), then the block is allocated once (allocate) and resolved (at).
class WorkPlan {
 public:
  std::int64_t reserve(std::int64_t count) {
    const std::int64_t offset = total_;
    total_ = checked_add(total_, round_up(count, 8));
    return offset;
  }

  void allocate() {
    const std::int64_t bytes = checked_mul(total_, static_cast<std::int64_t>(sizeof(double)));
    if (static_cast<std::uint64_t>(bytes) >
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      throw std::bad_alloc();
    }
    const auto size = static_cast<std::size_t>(bytes);
    if (size == 0) return;
    block_.reset(static_cast<double*>(::operator new(size, std::align_val_t{kWorkAlignment})));
    std::memset(block_.get(), 0, size);
  }

  double* at(std::int64_t offset) const { return block_.get() + offset; }

 private:
  std::int64_t total_ = 0;
  std::unique_ptr<double, AlignedFree> block_;
};

// A weight matrix in its padded work layout (row-major, or panels of `lanes` rows), with
// its place in the caller's array.
struct WorkMatrix {
  Matrix m;
  std::int64_t height = 0;  // rows a panel; 0 for row-major
  double* user = nullptr;
  std::int64_t offset = 0;

  void plan(WorkPlan& plan, std::int64_t rows, std::int64_t cols, std::int64_t lanes,
            bool in_panels, double* user_data) {
    m.rows = rows;
    m.cols = cols;
    m.ld = round_up(cols, lanes);
    height = in_panels ? lanes : 0;
    user = user_data;
    offset = plan.reserve(checked_mul(round_up(rows, lanes), m.ld));
  }

  // Position of element (i, j) in the work layout.
  std::int64_t at(std::int64_t i, std::int64_t j) const {
    return height > 0 ? (i / height) * height * m.ld + height * j + i % height : i * m.ld + j;
  }

  void load(const WorkPlan& plan) {
    m.data = plan.at(offset);
    for (std::int64_t i = 0; i < m.rows; ++i) {
      for (std::int64_t j = 0; j < m.cols; ++j) m.data[at(i, j)] = user[i * m.cols + j];
    }
  }

  void store() const {
    for (std::int64_t i = 0; i < m.rows; ++i) {
      for (std::int64_t j = 0; j < m.cols; ++j) user[i * m.cols + j] = m.data[at(i, j)];
    }
  }
};

// The two factor vectors of a matrix's weight change, for this sample and the previous
// one (zero before the first sample).
struct Momentum {
  double* a[2] = {nullptr, nullptr};
  double* g[2] = {nullptr, nullptr};
  std::int64_t offsets[4] = {0, 0, 0, 0};

  void plan(WorkPlan& plan, std::int64_t rows, std::int64_t cols, std::int64_t lanes) {
    const std::int64_t a_len = round_up(rows, lanes);
    const std::int64_t g_len = round_up(cols, lanes);
    offsets[0] = plan.reserve(a_len);
    offsets[1] = plan.reserve(a_len);
    offsets[2] = plan.reserve(g_len);
    offsets[3] = plan.reserve(g_len);
  }

  void resolve(const WorkPlan& plan) {
    a[0] = plan.at(offsets[0]);
    a[1] = plan.at(offsets[1]);
    g[0] = plan.at(offsets[2]);
    g[1] = plan.at(offsets[3]);
  }

  OuterFactors factors(int cur) const { return {a[cur], g[cur], a[1 - cur], g[1 - cur]}; }
};

// A network's four weight matrices (V1, W1, V2, W2) in their work layout and their
// momentum terms, planned in one WorkPlan: plan(), then the plan's other buffers and
// allocate(), then load(); store() writes the weights back to the caller's arrays.
struct TrainingWeights {
  WorkMatrix v1, w1, v2, w2;
  Momentum dv1, dw1, dv2, dw2;

  void plan(WorkPlan& plan, const NetworkShape& shape, std::int64_t lanes,
            const WeightSet& weights) {
    const std::int64_t nn = shape.variables;
    const std::int64_t n0 = shape.mapping;
    const std::int64_t n1 = shape.bottleneck;
    const std::int64_t n2 = shape.demapping;
    v1.plan(plan, nn, n0, lanes, false, weights.v1);
    w1.plan(plan, n0, n1, lanes, true, weights.w1);
    v2.plan(plan, n1, n2, lanes, true, weights.v2);
    w2.plan(plan, n2, nn, lanes, true, weights.w2);
    dv1.plan(plan, nn, n0, lanes);
    dw1.plan(plan, n0, n1, lanes);
    dv2.plan(plan, n1, n2, lanes);
    dw2.plan(plan, n2, nn, lanes);
  }

  void load(const WorkPlan& plan) {
    v1.load(plan);
    w1.load(plan);
    v2.load(plan);
    w2.load(plan);
    dv1.resolve(plan);
    dw1.resolve(plan);
    dv2.resolve(plan);
    dw2.resolve(plan);
  }

  void store() const {
    v1.store();
    w1.store();
    v2.store();
    w2.store();
  }
};

inline void scale(double factor, const double* VIRO_RESTRICT x, std::int64_t n,
                  double* VIRO_RESTRICT out) {
  for (std::int64_t j = 0; j < n; ++j) out[j] = factor * x[j];
}

// Output error yitao = d - o, the sample's output row, errorp = 0.5*sum(yitao^2), and
// the row factor kLearningRate*d of the V1 update (d is the sample, input and target).
inline double output_error(const double* VIRO_RESTRICT d, const double* VIRO_RESTRICT o,
                           std::int64_t n, double* VIRO_RESTRICT yitao, double* VIRO_RESTRICT sq,
                           double* VIRO_RESTRICT out_row, double* VIRO_RESTRICT a_input) {
  for (std::int64_t k = 0; k < n; ++k) {
    const double e = d[k] - o[k];
    yitao[k] = e;
    sq[k] = e * e;
    out_row[k] = o[k];
    a_input[k] = kLearningRate * d[k];
  }
  return 0.5 * numpy_sum(sq, n);
}

// The change of the epoch error that a monitor is told of (NaN after the first epoch).
inline double epoch_change(const double* spe, std::int64_t count) {
  return count > 0 ? spe[count] - spe[count - 1] : std::numeric_limits<double>::quiet_NaN();
}

// The outputs of a training in which no epoch runs: those of an untrained network, all
// zero.
inline void clear_outputs(double* outputs, std::int64_t elements) {
  for (std::int64_t k = 0; k < elements; ++k) outputs[k] = 0.0;
}

// The end of epoch `count`, whose samples' errors are errorp[0..mm): its mean error into
// spe[count], the tolerance test and the monitor. Returns whether another epoch runs, and
// then counts this one.
inline bool finish_epoch(const double* errorp, std::int64_t mm, std::int64_t num_epochs,
                         double* spe, std::int64_t& count, TrainingMonitor* monitor,
                         TrainingReport& report) {
  spe[count] = numpy_sum(errorp, mm) / static_cast<double>(mm);
  bool go_on = !(count > 1 && std::fabs(spe[count] - spe[count - 1]) < kStopTolerance);
  if (monitor != nullptr &&
      !monitor->after_epoch(count + 1, spe[count], epoch_change(spe, count))) {
    report.stopped = true;
    go_on = false;
  }
  return go_on && ++count < num_epochs;
}

template <class Passes>
TrainingReport run_training(const NetworkShape& shape, std::int64_t num_epochs,
                            const double* samples, const WeightSet& weights, double* spe,
                            double* outputs, TrainingMonitor* monitor) {
  const std::int64_t mm = shape.samples;
  const std::int64_t nn = shape.variables;
  const std::int64_t n0 = shape.mapping;
  const std::int64_t n1 = shape.bottleneck;
  const std::int64_t n2 = shape.demapping;
  if (mm < 0 || nn < 0 || n0 < 0 || n1 < 0 || n2 < 0) throw std::bad_alloc();
  const std::int64_t sample_elements = checked_mul(mm, nn);

  TrainingReport report;
  if (num_epochs < 1) {
    clear_outputs(outputs, sample_elements);
    return report;
  }

  constexpr std::int64_t lanes = Passes::kLanes;
  WorkPlan plan;
  TrainingWeights network;
  network.plan(plan, shape, lanes, weights);
  auto& [v1, w1, v2, w2, dv1, dw1, dv2, dw2] = network;
  const std::int64_t p0 = round_up(n0, lanes);
  const std::int64_t p1 = round_up(n1, lanes);
  const std::int64_t p2 = round_up(n2, lanes);
  const std::int64_t pn = round_up(nn, lanes);
  const std::int64_t off_z1 = plan.reserve(p0);
  const std::int64_t off_y1 = plan.reserve(p0);
  const std::int64_t off_y2 = plan.reserve(p1);
  const std::int64_t off_z3 = plan.reserve(p2);
  const std::int64_t off_y3 = plan.reserve(p2);
  const std::int64_t off_o = plan.reserve(pn);
  const std::int64_t off_sq = plan.reserve(pn);
  const std::int64_t off_errorp = plan.reserve(mm);
  plan.allocate();

  network.load(plan);
  double* const z1 = plan.at(off_z1);
  double* const y1 = plan.at(off_y1);
  double* const y2 = plan.at(off_y2);
  double* const z3 = plan.at(off_z3);
  double* const y3 = plan.at(off_y3);
  double* const o = plan.at(off_o);
  double* const sq = plan.at(off_sq);
  double* const errorp = plan.at(off_errorp);

  std::int64_t count = 0;
  bool overflow = false;

  int cur = 0;  // which half of each Momentum holds this sample's factors
  if (mm > 0) {
    Passes::row_forward(v1.m, samples, z1);
    if constexpr (Passes::kFusesSigmoid) overflow |= Passes::sigmoid_layer(z1, n0, y1, dw1.a[cur]);
  }
  bool training = true;
  while (training) {
    for (std::int64_t c = 0; c < mm; ++c) {
      const double* x = samples + c * nn;

      // Forward pass from z1 = x.V1 (with a pass set that fuses the sigmoid into the
      // product before it, from y1 = sig(z1)); the row factors of the four updates on
      // the way.
      if constexpr (!Passes::kFusesSigmoid) {
        overflow |= Passes::sigmoid_layer(z1, n0, y1, dw1.a[cur]);
      }
      Passes::panel_forward(w1.m, y1, y2);
      scale(kLearningRate, y2, n1, dv2.a[cur]);
      if constexpr (Passes::kFusesSigmoid) {
        overflow |= Passes::panel_forward_sigmoid(v2.m, y2, n2, y3, dw2.a[cur]);
        errorp[c] = Passes::panel_forward_error(w2.m, y3, x, nn, dw2.g[cur], sq,
                                                outputs + c * nn, dv1.a[cur]);
      } else {
        Passes::panel_forward(v2.m, y2, z3);
        overflow |= Passes::sigmoid_layer(z3, n2, y3, dw2.a[cur]);
        Passes::panel_forward(w2.m, y3, o);
        errorp[c] = output_error(x, o, nn, dw2.g[cur], sq, outputs + c * nn, dv1.a[cur]);
      }

      // Backward pass, each product fused with its matrix's update; each one written
      // straight into the column factor of the matrix below.
      Passes::panel_backward_update(w2.m, dw2.factors(cur), y3, dv2.g[cur]);
      Passes::panel_backward_update(v2.m, dv2.factors(cur), nullptr, dw1.g[cur]);
      Passes::panel_backward_update(w1.m, dw1.factors(cur), y1, dv1.g[cur]);

      // The V1 update goes with the forward product of the sample that follows: the
      // next one in this epoch, the first one of the next epoch, or none at the end.
      const double* next = x + nn;
      if (c + 1 == mm) {
        training = finish_epoch(errorp, mm, num_epochs, spe, count, monitor, report);
        next = training ? samples : nullptr;
      }
      // Fused, the next sample's y1 and row factor of W1 (into the half that becomes its
      // own: this sample's W1 update has read it) come with it.
      if constexpr (Passes::kFusesSigmoid) {
        if (next != nullptr) {
          overflow |= Passes::row_update_forward_sigmoid(v1.m, dv1.factors(cur), next, n0, y1,
                                                         dw1.a[1 - cur]);
        } else {
          Passes::row_update_forward(v1.m, dv1.factors(cur), nullptr, z1);
        }
      } else {
        Passes::row_update_forward(v1.m, dv1.factors(cur), next, z1);
      }
      cur = 1 - cur;
    }
    // Without samples every epoch's mean error is 0.0/0.
    if (mm == 0) training = finish_epoch(errorp, mm, num_epochs, spe, count, monitor, report);
  }

  network.store();
  report.count = count;
  report.exp_overflowed = overflow;
  return report;
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_TRAINING_LOOP_H_
