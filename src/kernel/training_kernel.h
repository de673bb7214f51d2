// Online back-propagation training of the five-layer auto-associative network.
//
// Plain C++: no Python, no numpy. Every value is computed with the same sequence of
// IEEE double roundings as the reference numpy rendering of the training loop (dot
// products summed in ascending index order starting from -0.0, numpy's pairwise sum for
// the error sums, element-wise operations in the stated order), so results agree with
// numpy up to the summation order of the BLAS numpy happens to link.
#ifndef VIRO_KERNEL_TRAINING_KERNEL_H_
#define VIRO_KERNEL_TRAINING_KERNEL_H_

#include <cstdint>

namespace viro::kernel {

class TrainingMonitor;

// Layer widths of the network. Input and output layers are `variables` wide.
struct NetworkShape {
  std::int64_t samples = 0;     // rows of the sample matrix used for training (mm)
  std::int64_t variables = 0;   // sensor points: input and output width (nn)
  std::int64_t mapping = 0;     // Nodes[0], sigmoid
  std::int64_t bottleneck = 0;  // Nodes[1], linear
  std::int64_t demapping = 0;   // Nodes[2], sigmoid
};

// The four weight matrices, row-major, element [i][j] from unit i of the lower layer to
// unit j of the upper one. They hold the initial weights on entry and are trained in
// place.
struct WeightSet {
  double* v1 = nullptr;  // variables  x mapping
  double* w1 = nullptr;  // mapping    x bottleneck
  double* v2 = nullptr;  // bottleneck x demapping
  double* w2 = nullptr;  // demapping  x variables
};

struct TrainingReport {
  // Index of the epoch after which the tolerance test stopped training, or num_epochs
  // when the epoch limit was reached first (0 when no epoch ran).
  std::int64_t count = 0;
  // Some sigmoid's exp overflowed to infinity (its activation became 0.0).
  bool exp_overflowed = false;
  // The monitor stopped the training before its end; the results are incomplete.
  bool stopped = false;
};

constexpr double kLearningRate = 0.001;
constexpr double kMomentum = 0.5;
constexpr double kStopTolerance = 1e-07;

// Trains for at most `num_epochs` epochs (none when it is below 1).
//   samples:  shape.samples x shape.variables, row-major, read only; each row is both
//             input and target.
//   spe:      num_epochs + 1 entries; entry k receives the mean sample error of epoch k.
//             Entries of epochs that do not run are left as they are.
//   outputs:  shape.samples x shape.variables; row c receives the network output of
//             sample c from its forward pass in the last epoch that ran.
//   monitor:  nullptr, or told of every finished epoch and asked whether to go on
//             (see training_monitor.h); it changes none of the results.
// Throws std::bad_alloc when the work buffers cannot be allocated; nothing else.
TrainingReport train(const NetworkShape& shape, std::int64_t num_epochs,
                     const double* samples, const WeightSet& weights, double* spe,
                     double* outputs, TrainingMonitor* monitor = nullptr);

}  // namespace viro::kernel

#endif  // VIRO_KERNEL_TRAINING_KERNEL_H_
