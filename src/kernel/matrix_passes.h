// Work layouts of the weight matrices, shared by the portable, the AVX2 and the AVX-512
// passes.
//
// Internal to the kernel. A pass set fixes its vector width kLanes (L, 4 or 8 doubles),
// which is the padding of both storage layouts (zero padding):
//
//  * row-major (V1, which has no backward product): row i at data + i*ld, ld =
//    round_up(cols, L).
//  * panels of L rows (W1, V2, W2): rows L*p..L*p+L-1 form panel p, stored column after
//    column, so element (i, j) is at data + (i/L)*L*ld + L*j + i%L, ld = round_up(cols, L);
//    storage for round_up(rows, L) rows. A panel column is one vector of L doubles, which
//    makes the backward product (sums along rows) a plain vector accumulation.
//
// So a row holds at most L - 1 padding columns and a panel matrix at most L - 1 padding
// rows. Vector arguments of the passes are 64-byte aligned and have room for the padded
// lengths (a multiple of L). The passes may compute padding lanes, but no padding lane
// ever reaches a real result: every sum runs over real rows (forward) or real columns
// (backward) only. Padding lanes of the vectors the passes write are 0 where stated, so
// that the padding of the matrices stays 0.
//
// A pass set is a class with the two widths and these static functions, where updating
// means
//   m[i][j] = (m[i][j] + a[i]*g[j]) + 0.5*(ap[i]*gp[j])
// and dot products are summed in ascending index order starting from -0.0 (so the
// first term itself, -0.0 + t being t exactly: no add before it on the chain):
//
//   row_forward(m, in, out)                  row-major: out[j] = sum_i in[i]*m[i][j]
//                                            over the real rows, for all ld columns;
//   row_update_forward(m, f, next, out)      row-major: updates the real rows of m; then,
//                                            when next is not null, out = next.m with
//                                            the updated m (the next sample's forward
//                                            product);
//   panel_forward(m, in, out)                panels: out[j] = sum_i in[i]*m[i][j] over
//                                            the real rows, for all ld columns;
//   panel_backward_update(m, f, y, out)      panels: s[i] = sum_j g[j]*m[i][j] over
//                                            the real columns with m before the update;
//                                            then updates the real columns. This is the
//                                            backward product g.m^T fused with the
//                                            matrix's own update, whose column factor is
//                                            the same g. out[i] = s[i] for all padded
//                                            rows when y is null; otherwise the error at
//                                            the sigmoid layer below,
//                                            out[i] = (s[i]*y[i])*(1-y[i]), for the real
//                                            rows and 0 for the padding;
//   sigmoid_layer(z, n, y, a)                y[j] = 1/(1+e), e = strict_exp(-z[j]), and
//                                            a[j] = kLearningRate*y[j] for the n real
//                                            entries, 0 for the padding; returns whether
//                                            some e overflowed (an infinite e of a
//                                            finite -z[j]).
//
// A pass set with kFusesSigmoid true also has these, each a product whose sums go
// straight on to the step that follows it, with the same operations as the two passes
// one after the other (the training loop calls them instead of those):
//   row_update_forward_sigmoid(m, f, next, n, y, a)   row_update_forward with next not
//                                            null, then sigmoid_layer of its out;
//   panel_forward_sigmoid(m, in, n, y, a)    panel_forward, then sigmoid_layer of its out;
//   panel_forward_error(m, in, d, n, yitao, sq, out_row, a_input)
//                                            panel_forward into o, then the output error
//                                            (training_loop.h's output_error), returning
//                                            errorp; yitao, sq and a_input 0 beyond n.
#ifndef VIRO_KERNEL_MATRIX_PASSES_H_
#define VIRO_KERNEL_MATRIX_PASSES_H_

#include <cstdint>

#include "kernel/training_kernel.h"

namespace viro::kernel::detail {

struct Matrix {
  double* data = nullptr;
  std::int64_t rows = 0;  // real rows
  std::int64_t cols = 0;  // real columns
  std::int64_t ld = 0;    // round_up(cols, kLanes)
};

// The factors of this step's weight change a (x) g and of the previous step's ap (x) gp.
// a and ap have one entry per (padded) row, g and gp one per (padded) column.
struct OuterFactors {
  const double* a = nullptr;
  const double* g = nullptr;
  const double* ap = nullptr;
  const double* gp = nullptr;
};

// The training loop on the portable passes.
TrainingReport train_portable(const NetworkShape& shape, std::int64_t num_epochs,
                              const double* samples, const WeightSet& weights, double* spe,
                              double* outputs, TrainingMonitor* monitor);

// The training loop on the AVX2 passes, compiled for AVX2 throughout. Only to be called
// when avx2_built() is true and the processor supports AVX2.
TrainingReport train_avx2(const NetworkShape& shape, std::int64_t num_epochs,
                          const double* samples, const WeightSet& weights, double* spe,
                          double* outputs, TrainingMonitor* monitor);

// Whether train_avx2 and train_avx512 are built for this target.
bool avx2_built();

// The training loop on the AVX-512 passes, compiled for AVX-512F throughout. Only to be
// called when avx2_built() is true and the processor supports AVX-512F.
TrainingReport train_avx512(const NetworkShape& shape, std::int64_t num_epochs,
                            const double* samples, const WeightSet& weights, double* spe,
                            double* outputs, TrainingMonitor* monitor);

// Whether train_avx512_small takes networks of this shape: every layer at most 8 wide.
bool fits_avx512_small(const NetworkShape& shape);

// The training loop for networks that fit (fits_avx512_small), every layer's vector in
// one AVX-512 register; compiled for AVX-512F throughout. Only to be called when
// avx2_built() is true and the processor supports AVX-512F.
TrainingReport train_avx512_small(const NetworkShape& shape, std::int64_t num_epochs,
                                  const double* samples, const WeightSet& weights, double* spe,
                                  double* outputs, TrainingMonitor* monitor);

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_MATRIX_PASSES_H_
