// The training loop on matrix passes with AVX2 intrinsics (4 doubles per register),
// compiled for AVX2 throughout. Only plain vector multiplies and adds are used, each
// lane doing exactly the scalar operation of the portable passes, so both paths give
// the same bits.
//
// Register blocks are spelled out with index sequences rather than loops over small
// arrays, so that the compiler keeps every accumulator in a register.
//
//  * Row-major forward products keep a block of up to 12 column vectors of sums (8 when
//    fused with the update) in registers while walking down the rows; every sum keeps
//    its ascending row order and the block's independent sums hide the add latency.
//  * Panel forward products: a panel's 4x4 block (4 rows, 4 columns) is multiplied by
//    the panel's 4 inputs and transposed, so that the 4 rows' terms are added one after
//    the other to a register of 4 column sums; up to 4 column blocks are interleaved.
//  * Panel backward products: a panel column is a register of 4 rows, so the row sums
//    are plain vector accumulations over the columns, two panels interleaved, fused with
//    the panels' update.
//  * Sigmoid layers: four units at a time with the kernel's exponential on four lanes.
#include <cstddef>
#include <limits>
#include <utility>

#include "kernel/cpu_dispatch.h"
#include "kernel/matrix_passes.h"
#include "kernel/strict_exp_avx2.h"
#include "kernel/training_loop.h"

#if VIRO_KERNEL_HAVE_AVX2

namespace viro::kernel::detail {
namespace {

using Vec = __m256d;

constexpr int kMaxRowBlock = 12;    // accumulators of a row-major forward block
constexpr int kMaxUpdateBlock = 8;  // accumulators of a fused update and forward block
constexpr int kMaxPanelBlocks = 4;  // 4-column blocks interleaved in a panel forward

// (m + a*g) + 0.5*(ap*gp)
VIRO_TARGET_AVX2 inline Vec updated(Vec m, Vec a, Vec g, Vec ap, Vec gp) {
  const Vec half = _mm256_set1_pd(0.5);
  return _mm256_add_pd(_mm256_add_pd(m, _mm256_mul_pd(a, g)),
                       _mm256_mul_pd(half, _mm256_mul_pd(ap, gp)));
}

// Updates the 4 row-major elements at `at` (row factors broadcast in a, ap) and returns
// the new values.
VIRO_TARGET_AVX2 inline Vec update_at(double* at, Vec a, const double* g, Vec ap,
                                      const double* gp) {
  const Vec w = updated(_mm256_load_pd(at), a, _mm256_load_pd(g), ap, _mm256_load_pd(gp));
  _mm256_store_pd(at, w);
  return w;
}

// Runs body(first, std::make_index_sequence<n>{}) over `total` blocks in groups of n =
// kMax blocks, then one group of the remaining total % kMax (kMax at most 12).
template <std::size_t kMax, typename Body>
VIRO_TARGET_AVX2 inline void for_block_groups(std::int64_t total, const Body& body) {
  static_assert(kMax >= 1 && kMax <= 12, "groups of 1 to 12 blocks");
  std::int64_t first = 0;
  for (; first + static_cast<std::int64_t>(kMax) <= total; first += kMax) {
    body(first, std::make_index_sequence<kMax>{});
  }
  switch (total - first) {
    case 1: if constexpr (kMax > 1) body(first, std::make_index_sequence<1>{}); break;
    case 2: if constexpr (kMax > 2) body(first, std::make_index_sequence<2>{}); break;
    case 3: if constexpr (kMax > 3) body(first, std::make_index_sequence<3>{}); break;
    case 4: if constexpr (kMax > 4) body(first, std::make_index_sequence<4>{}); break;
    case 5: if constexpr (kMax > 5) body(first, std::make_index_sequence<5>{}); break;
    case 6: if constexpr (kMax > 6) body(first, std::make_index_sequence<6>{}); break;
    case 7: if constexpr (kMax > 7) body(first, std::make_index_sequence<7>{}); break;
    case 8: if constexpr (kMax > 8) body(first, std::make_index_sequence<8>{}); break;
    case 9: if constexpr (kMax > 9) body(first, std::make_index_sequence<9>{}); break;
    case 10: if constexpr (kMax > 10) body(first, std::make_index_sequence<10>{}); break;
    case 11: if constexpr (kMax > 11) body(first, std::make_index_sequence<11>{}); break;
    default: break;
  }
}

// --- row-major passes -------------------------------------------------------------

template <std::size_t... V>
VIRO_TARGET_AVX2 void row_forward_block(std::index_sequence<V...>, const double* m,
                                        std::int64_t ld, std::int64_t rows, const double* in,
                                        double* out) {
  Vec acc[sizeof...(V)] = {((void)V, _mm256_set1_pd(-0.0))...};
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec x = _mm256_broadcast_sd(in + i);
    const double* row = m + i * ld;
    ((acc[V] = _mm256_add_pd(acc[V], _mm256_mul_pd(x, _mm256_load_pd(row + 4 * V)))), ...);
  }
  (_mm256_store_pd(out + 4 * V, acc[V]), ...);
}

template <std::size_t... V>
VIRO_TARGET_AVX2 void row_update_forward_block(std::index_sequence<V...>, double* m,
                                               std::int64_t ld, std::int64_t rows,
                                               const double* a, const double* ap,
                                               const double* g, const double* gp,
                                               const double* next, double* out) {
  Vec acc[sizeof...(V)] = {((void)V, _mm256_set1_pd(-0.0))...};
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec ai = _mm256_broadcast_sd(a + i);
    const Vec api = _mm256_broadcast_sd(ap + i);
    const Vec x = _mm256_broadcast_sd(next + i);
    double* row = m + i * ld;
    ((acc[V] = _mm256_add_pd(
          acc[V], _mm256_mul_pd(x, update_at(row + 4 * V, ai, g + 4 * V, api, gp + 4 * V)))),
     ...);
  }
  (_mm256_store_pd(out + 4 * V, acc[V]), ...);
}

struct RowForwardBlock {
  const double* m;
  std::int64_t ld;
  std::int64_t rows;
  const double* in;
  double* out;
  template <std::size_t... V>
  VIRO_TARGET_AVX2 void operator()(std::int64_t first, std::index_sequence<V...> seq) const {
    row_forward_block(seq, m + 4 * first, ld, rows, in, out + 4 * first);
  }
};

VIRO_TARGET_AVX2 void row_forward(const Matrix& m, const double* in, double* out) {
  for_block_groups<kMaxRowBlock>(m.ld / 4, RowForwardBlock{m.data, m.ld, m.rows, in, out});
}

struct RowUpdateForwardBlock {
  double* m;
  std::int64_t ld;
  std::int64_t rows;
  const double* a;
  const double* ap;
  const double* g;
  const double* gp;
  const double* next;
  double* out;
  template <std::size_t... V>
  VIRO_TARGET_AVX2 void operator()(std::int64_t first, std::index_sequence<V...> seq) const {
    const std::int64_t col = 4 * first;
    row_update_forward_block(seq, m + col, ld, rows, a, ap, g + col, gp + col, next, out + col);
  }
};

VIRO_TARGET_AVX2 void row_update(double* data, std::int64_t ld, std::int64_t rows,
                                 const OuterFactors& f) {
  const double* const a = f.a;
  const double* const ap = f.ap;
  const double* const g = f.g;
  const double* const gp = f.gp;
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec ai = _mm256_broadcast_sd(a + i);
    const Vec api = _mm256_broadcast_sd(ap + i);
    double* row = data + i * ld;
    for (std::int64_t j = 0; j < ld; j += 4) update_at(row + j, ai, g + j, api, gp + j);
  }
}

VIRO_TARGET_AVX2 void row_update_forward(const Matrix& m, const OuterFactors& f,
                                         const double* next, double* out) {
  double* const data = m.data;
  const std::int64_t ld = m.ld;
  const std::int64_t rows = m.rows;
  if (next == nullptr) {
    row_update(data, ld, rows, f);
    return;
  }
  for_block_groups<kMaxUpdateBlock>(
      ld / 4, RowUpdateForwardBlock{data, ld, rows, f.a, f.ap, f.g, f.gp, next, out});
}

// Lanes below `count` set (all of them from 4 on, none at 0 or below).
VIRO_TARGET_AVX2 inline Vec first_lanes(std::int64_t count) {
  return _mm256_castsi256_pd(
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)));
}

// (s*y)*(1-y) in the lanes below `real`, 0 in the others.
VIRO_TARGET_AVX2 inline Vec sigmoid_error(Vec s, const double* y, std::int64_t real) {
  const Vec yv = _mm256_load_pd(y);
  const Vec g = _mm256_mul_pd(_mm256_mul_pd(s, yv), _mm256_sub_pd(_mm256_set1_pd(1.0), yv));
  return _mm256_and_pd(g, first_lanes(real));
}

// --- panel passes -----------------------------------------------------------------

// acc += T0, += T1, ... += T(K-1), where Tr = (q0[r], q1[r], q2[r], q3[r]): with qk the
// products of column k for the panel's four rows, Tr holds row r's terms of the four
// column sums, added in row order.
template <int K>
VIRO_TARGET_AVX2 inline Vec add_rows_transposed(Vec acc, Vec q0, Vec q1, Vec q2, Vec q3) {
  const Vec t0 = _mm256_unpacklo_pd(q0, q1);  // q0[0] q1[0] q0[2] q1[2]
  const Vec t1 = _mm256_unpackhi_pd(q0, q1);  // q0[1] q1[1] q0[3] q1[3]
  const Vec t2 = _mm256_unpacklo_pd(q2, q3);  // q2[0] q3[0] q2[2] q3[2]
  const Vec t3 = _mm256_unpackhi_pd(q2, q3);  // q2[1] q3[1] q2[3] q3[3]
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x20));
  if constexpr (K > 1) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x20));
  if constexpr (K > 2) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x31));
  if constexpr (K > 3) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x31));
  return acc;
}

// One 4x4 block (16 doubles at `block`) of one panel into the sums of its 4 columns.
template <int K>
VIRO_TARGET_AVX2 inline Vec panel_block_forward(Vec acc, const double* block, Vec x) {
  return add_rows_transposed<K>(acc, _mm256_mul_pd(x, _mm256_load_pd(block)),
                                _mm256_mul_pd(x, _mm256_load_pd(block + 4)),
                                _mm256_mul_pd(x, _mm256_load_pd(block + 8)),
                                _mm256_mul_pd(x, _mm256_load_pd(block + 12)));
}

// Column blocks B... (4 columns each, from `m`) over all panels.
template <std::size_t... B>
VIRO_TARGET_AVX2 void panel_forward_group(std::index_sequence<B...>, const double* m,
                                          std::int64_t panel_stride, std::int64_t rows,
                                          const double* in, double* out) {
  Vec acc[sizeof...(B)] = {((void)B, _mm256_set1_pd(-0.0))...};
  const std::int64_t full = rows / 4;
  std::int64_t p = 0;
  for (; p < full; ++p) {
    const Vec x = _mm256_load_pd(in + 4 * p);
    const double* panel = m + p * panel_stride;
    ((acc[B] = panel_block_forward<4>(acc[B], panel + 16 * B, x)), ...);
  }
  if (rows % 4 != 0) {
    // The last panel is partly padding: only its real rows are added.
    const Vec x = _mm256_load_pd(in + 4 * p);
    const double* panel = m + p * panel_stride;
    switch (rows % 4) {
      case 1:
        ((acc[B] = panel_block_forward<1>(acc[B], panel + 16 * B, x)), ...);
        break;
      case 2:
        ((acc[B] = panel_block_forward<2>(acc[B], panel + 16 * B, x)), ...);
        break;
      default:
        ((acc[B] = panel_block_forward<3>(acc[B], panel + 16 * B, x)), ...);
        break;
    }
  }
  (_mm256_store_pd(out + 4 * B, acc[B]), ...);
}

struct PanelForwardGroup {
  const double* m;
  std::int64_t panel_stride;
  std::int64_t rows;
  const double* in;
  double* out;
  template <std::size_t... B>
  VIRO_TARGET_AVX2 void operator()(std::int64_t first, std::index_sequence<B...> seq) const {
    panel_forward_group(seq, m + 16 * first, panel_stride, rows, in, out + 4 * first);
  }
};

VIRO_TARGET_AVX2 void panel_forward(const Matrix& m, const double* in, double* out) {
  for_block_groups<kMaxPanelBlocks>(m.ld / 4,
                                    PanelForwardGroup{m.data, 4 * m.ld, m.rows, in, out});
}

// Backward product and update of one panel column (4 rows at `at`).
VIRO_TARGET_AVX2 inline Vec panel_column_backward(Vec acc, double* at, Vec g, Vec gp, Vec a,
                                                  Vec ap) {
  const Vec w = _mm256_load_pd(at);
  _mm256_store_pd(at, updated(w, a, g, ap, gp));
  return _mm256_add_pd(acc, _mm256_mul_pd(g, w));
}

// Panels P... (from `m`, with their row factors from a and ap) over the real columns;
// with y, the sigmoid's error of the `rows` real rows from the first panel on.
template <std::size_t... P>
VIRO_TARGET_AVX2 void panel_backward_group(std::index_sequence<P...>, double* m,
                                           std::int64_t panel_stride, std::int64_t cols,
                                           const double* a, const double* ap, const double* g,
                                           const double* gp, const double* y,
                                           std::int64_t rows, double* out) {
  Vec acc[sizeof...(P)] = {((void)P, _mm256_set1_pd(-0.0))...};
  const Vec av[sizeof...(P)] = {_mm256_load_pd(a + 4 * P)...};
  const Vec apv[sizeof...(P)] = {_mm256_load_pd(ap + 4 * P)...};
  for (std::int64_t j = 0; j < cols; ++j) {
    const Vec gj = _mm256_broadcast_sd(g + j);
    const Vec gpj = _mm256_broadcast_sd(gp + j);
    ((acc[P] = panel_column_backward(acc[P], m + P * panel_stride + 4 * j, gj, gpj, av[P],
                                     apv[P])),
     ...);
  }
  if (y != nullptr) {
    (_mm256_store_pd(out + 4 * P,
                     sigmoid_error(acc[P], y + 4 * P, rows - 4 * static_cast<std::int64_t>(P))),
     ...);
  } else {
    (_mm256_store_pd(out + 4 * P, acc[P]), ...);
  }
}

VIRO_TARGET_AVX2 void panel_backward_update(const Matrix& m, const OuterFactors& f,
                                            const double* y, double* out) {
  double* const data = m.data;
  const std::int64_t stride = 4 * m.ld;
  const std::int64_t cols = m.cols;
  const double* const a = f.a;
  const double* const ap = f.ap;
  const double* const g = f.g;
  const double* const gp = f.gp;
  const std::int64_t panels = (m.rows + 3) / 4;
  std::int64_t p = 0;
  for (; p + 2 <= panels; p += 2) {
    panel_backward_group(std::make_index_sequence<2>{}, data + p * stride, stride, cols,
                         a + 4 * p, ap + 4 * p, g, gp, y == nullptr ? nullptr : y + 4 * p,
                         m.rows - 4 * p, out + 4 * p);
  }
  if (p < panels) {
    panel_backward_group(std::make_index_sequence<1>{}, data + p * stride, stride, cols,
                         a + 4 * p, ap + 4 * p, g, gp, y == nullptr ? nullptr : y + 4 * p,
                         m.rows - 4 * p, out + 4 * p);
  }
}

// --- sigmoid layers ---------------------------------------------------------------

VIRO_TARGET_AVX2 bool sigmoid_layer(const double* z, std::int64_t n, double* y, double* a) {
  const Vec one = _mm256_set1_pd(1.0);
  const Vec rate = _mm256_set1_pd(kLearningRate);
  const Vec max_finite = _mm256_set1_pd(std::numeric_limits<double>::max());
  const Vec sign = _mm256_set1_pd(-0.0);
  Vec overflowed = _mm256_setzero_pd();
  for (std::int64_t j = 0; j < n; j += 4) {
    const Vec minus_z = _mm256_xor_pd(_mm256_load_pd(z + j), sign);
    const Vec e = strict_exp_avx2(minus_z);
    const Vec yj = _mm256_div_pd(one, _mm256_add_pd(one, e));
    const Vec aj = _mm256_mul_pd(rate, yj);
    // Whole vectors, padding lanes 0: the passes that read them get the stored vector
    // forwarded.
    const Vec real = first_lanes(n - j);
    _mm256_store_pd(y + j, _mm256_and_pd(yj, real));
    _mm256_store_pd(a + j, _mm256_and_pd(aj, real));
    overflowed = _mm256_or_pd(
        overflowed, _mm256_and_pd(real, _mm256_and_pd(_mm256_cmp_pd(e, max_finite, _CMP_GT_OQ),
                                                      _mm256_cmp_pd(minus_z, max_finite,
                                                                    _CMP_LE_OQ))));
  }
  return _mm256_movemask_pd(overflowed) != 0;
}

struct Avx2Passes {
  static constexpr std::int64_t kLanes = 4;
  static constexpr bool kFusesSigmoid = false;
  VIRO_TARGET_AVX2 static void row_forward(const Matrix& m, const double* in, double* out) {
    detail::row_forward(m, in, out);
  }
  VIRO_TARGET_AVX2 static void row_update_forward(const Matrix& m, const OuterFactors& f,
                                                  const double* next, double* out) {
    detail::row_update_forward(m, f, next, out);
  }
  VIRO_TARGET_AVX2 static void panel_forward(const Matrix& m, const double* in, double* out) {
    detail::panel_forward(m, in, out);
  }
  VIRO_TARGET_AVX2 static void panel_backward_update(const Matrix& m, const OuterFactors& f,
                                                     const double* y, double* out) {
    detail::panel_backward_update(m, f, y, out);
  }
  VIRO_TARGET_AVX2 static bool sigmoid_layer(const double* z, std::int64_t n, double* y,
                                             double* a) {
    return detail::sigmoid_layer(z, n, y, a);
  }
};

}  // namespace

VIRO_TARGET_AVX2_ROOT TrainingReport train_avx2(const NetworkShape& shape,
                                                std::int64_t num_epochs, const double* samples,
                                                const WeightSet& weights, double* spe,
                                                double* outputs,
                                                TrainingMonitor* monitor) {
  return run_training<Avx2Passes>(shape, num_epochs, samples, weights, spe, outputs, monitor);
}

bool avx2_built() { return true; }

}  // namespace viro::kernel::detail

#else  // !VIRO_KERNEL_HAVE_AVX2

namespace viro::kernel::detail {

TrainingReport train_avx2(const NetworkShape& shape, std::int64_t num_epochs,
                          const double* samples, const WeightSet& weights, double* spe,
                          double* outputs, TrainingMonitor* monitor) {
  return train_portable(shape, num_epochs, samples, weights, spe, outputs, monitor);
}

bool avx2_built() { return false; }

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_HAVE_AVX2
