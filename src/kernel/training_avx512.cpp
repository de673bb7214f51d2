// The training loop on matrix passes with AVX-512F intrinsics (8 doubles per register),
// compiled for AVX-512 throughout. As in the AVX2 passes, only plain vector multiplies
// and adds are used, each lane doing exactly the scalar operation of the portable
// passes, so every path gives the same bits.
//
// The layouts are 8 wide: rows padded to 8 columns, panels of 8 rows.
//
//  * Row-major forward products keep a block of up to 12 column vectors of sums (8 when
//    fused with the update, with the block's 16 vectors of column factors) in registers
//    while walking down the rows.
//  * Panel forward products: a panel's 8x8 block (8 rows, 8 columns) is multiplied by the
//    panel's 8 inputs and transposed, so that the 8 rows' terms are added one after the
//    other to a register of 8 column sums; up to 4 column blocks are interleaved.
//  * Panel backward products: a panel column is a register of 8 rows, so the row sums are
//    plain vector accumulations over the columns, two panels interleaved, fused with the
//    panels' update.
//  * Sigmoid layers: eight units at a time with the kernel's exponential on eight lanes
//    (its table read by eight 16-byte loads rather than two gathers: 5 % faster at
//    5000x20 and 2000x50), computed from the registers of sums that the product before
//    them leaves (the product's epilogue), as is the output layer's error from the last
//    forward product: no pass of their own, whose input would come back through memory
//    (a store and a load on this chain cost some 10-13 cycles on the processor measured).
//  * Networks whose hidden layers are at most 16 units wide take the forward pass in
//    registers from one product to the next (forward_chain): 4-5 % faster at 5000x20
//    [15, 5, 15]. There W2's second panel is updated in the loop of V2's backward product,
//    whose chain of adds has room for the work, rather than in W2's own.
#include <cstddef>
#include <limits>
#include <utility>

#include "kernel/cpu_dispatch.h"
#include "kernel/matrix_passes.h"
#include "kernel/pairwise_sum.h"
#include "kernel/strict_exp_avx512.h"
#include "kernel/training_loop.h"

#if VIRO_KERNEL_HAVE_AVX2

namespace viro::kernel::detail {
namespace {

using Vec = __m512d;

constexpr std::int64_t kWidth = 8;
constexpr int kMaxRowBlock = 12;    // accumulators of a row-major forward block
constexpr int kMaxUpdateBlock = 8;  // accumulators of a fused update and forward block
constexpr int kMaxPanelBlocks = 4;  // 8-column blocks interleaved in a panel forward

// (m + a*g) + 0.5*(ap*gp)
VIRO_TARGET_AVX512 inline Vec updated(Vec m, Vec a, Vec g, Vec ap, Vec gp) {
  const Vec half = _mm512_set1_pd(0.5);
  return _mm512_add_pd(_mm512_add_pd(m, _mm512_mul_pd(a, g)),
                       _mm512_mul_pd(half, _mm512_mul_pd(ap, gp)));
}

// Updates the 8 row-major elements at `at` (row factors broadcast in a, ap; column
// factors g, gp) and returns the new values.
VIRO_TARGET_AVX512 inline Vec updated_at(double* at, Vec a, Vec g, Vec ap, Vec gp) {
  const Vec w = updated(_mm512_load_pd(at), a, g, ap, gp);
  _mm512_store_pd(at, w);
  return w;
}

// The same with the column factors loaded from g and gp.
VIRO_TARGET_AVX512 inline Vec update_at(double* at, Vec a, const double* g, Vec ap,
                                        const double* gp) {
  return updated_at(at, a, _mm512_load_pd(g), ap, _mm512_load_pd(gp));
}

// Runs body(first, std::make_index_sequence<n>{}) over `total` blocks in groups of n =
// kMax blocks, then one group of the remaining total % kMax (kMax at most 12).
template <std::size_t kMax, typename Body>
VIRO_TARGET_AVX512 inline void for_block_groups(std::int64_t total, const Body& body) {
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

// Lanes below `count` set (all of them from 8 on, none at 0 or below).
VIRO_TARGET_AVX512 inline __mmask8 first_lanes(std::int64_t count) {
  if (count >= kWidth) return static_cast<__mmask8>(0xff);
  if (count <= 0) return 0;
  return static_cast<__mmask8>((1u << count) - 1u);
}

// The sigmoid of eight units z (sigmoid_layer's arithmetic): y = 1/(1+e),
// e = strict_exp(-z), and a = kLearningRate*y in the lanes below `real`, 0 in the others;
// the real lanes whose e overflowed (of a finite -z) into `overflowed`.
VIRO_TARGET_AVX512 inline Vec sigmoid_vector(Vec z, std::int64_t real, double* y, double* a,
                                             __mmask8& overflowed) {
  const Vec one = _mm512_set1_pd(1.0);
  const Vec max_finite = _mm512_set1_pd(std::numeric_limits<double>::max());
  const Vec e = strict_exp_of_negated_avx512<TableLookup::kLoads>(z);
  // Whole vectors, padding lanes 0 (by the division's mask, the last step of y's chain):
  // the passes that read them get the stored vector forwarded.
  const __mmask8 lanes = first_lanes(real);
  const Vec y_real = _mm512_maskz_div_pd(lanes, one, _mm512_add_pd(one, e));
  _mm512_store_pd(y, y_real);
  _mm512_store_pd(a, _mm512_mul_pd(_mm512_set1_pd(kLearningRate), y_real));
  overflowed = static_cast<__mmask8>(
      overflowed | (_mm512_mask_cmp_pd_mask(lanes, e, max_finite, _CMP_GT_OQ) &
                    _mm512_cmp_pd_mask(z, _mm512_set1_pd(-std::numeric_limits<double>::max()),
                                       _CMP_GE_OQ)));
  return y_real;
}

// What a forward product does with each vector of eight sums, at `col` (the index of
// its first column): stores it, or (SigmoidOut) stores the sigmoid layer's y and a of
// it, so that the sums go on in registers rather than through memory.
struct StoreOut {
  double* out;
  VIRO_TARGET_AVX512 void operator()(Vec sums, std::int64_t col) const {
    _mm512_store_pd(out + col, sums);
  }
};

struct SigmoidOut {
  std::int64_t n;  // real units
  double* y;
  double* a;
  __mmask8* overflowed;
  VIRO_TARGET_AVX512 void operator()(Vec sums, std::int64_t col) const {
    sigmoid_vector(sums, n - col, y + col, a + col, *overflowed);
  }
};

// SigmoidOut that also keeps each y vector in keep[col / 8], for the next product to take
// from registers (the block's columns known at compile time).
struct SigmoidKeep {
  std::int64_t n;
  double* y;
  double* a;
  __mmask8* overflowed;
  Vec* keep;
  VIRO_TARGET_AVX512 void operator()(Vec sums, std::int64_t col) const {
    keep[col / kWidth] = sigmoid_vector(sums, n - col, y + col, a + col, *overflowed);
  }
};

// The output layer's error (output_error's arithmetic): e = d - o into yitao and e*e into
// sq in the lanes below n (0 in the others), o into the output row's real lanes and
// kLearningRate*d into a_input (0 beyond n).
struct ErrorOut {
  const double* d;
  std::int64_t n;
  double* yitao;
  double* sq;
  double* out_row;
  double* a_input;
  VIRO_TARGET_AVX512 void operator()(Vec o, std::int64_t col) const {
    const __mmask8 lanes = first_lanes(n - col);
    const Vec dv = _mm512_maskz_loadu_pd(lanes, d + col);
    const Vec e = _mm512_sub_pd(dv, o);
    _mm512_store_pd(yitao + col, _mm512_maskz_mov_pd(lanes, e));
    _mm512_store_pd(sq + col, _mm512_maskz_mul_pd(lanes, e, e));
    _mm512_mask_storeu_pd(out_row + col, lanes, o);
    _mm512_store_pd(a_input + col, _mm512_maskz_mul_pd(lanes, _mm512_set1_pd(kLearningRate), dv));
  }
};

// --- row-major passes -------------------------------------------------------------

template <std::size_t... V>
VIRO_TARGET_AVX512 void row_forward_block(std::index_sequence<V...>, const double* m,
                                          std::int64_t ld, std::int64_t rows, const double* in,
                                          double* out) {
  Vec acc[sizeof...(V)] = {((void)V, _mm512_set1_pd(-0.0))...};
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec x = _mm512_set1_pd(in[i]);
    const double* row = m + i * ld;
    ((acc[V] = _mm512_add_pd(acc[V], _mm512_mul_pd(x, _mm512_load_pd(row + kWidth * V)))), ...);
  }
  (_mm512_store_pd(out + kWidth * V, acc[V]), ...);
}

template <typename Out, std::size_t... V>
VIRO_TARGET_AVX512 void row_update_forward_block(std::index_sequence<V...>, double* m,
                                                 std::int64_t ld, std::int64_t rows,
                                                 const double* a, const double* ap,
                                                 const double* g, const double* gp,
                                                 const double* next, const Out& out,
                                                 std::int64_t col,
                                                 const Vec* g_kept = nullptr) {
  Vec acc[sizeof...(V)] = {((void)V, _mm512_set1_pd(-0.0))...};
  // The block's column factors in registers for all rows (the stores to m could alias
  // them, so the compiler would load them again for every row); g's, when g_kept is not
  // null, from the registers the product before left them in (g_kept[V] is g's vector V).
  const Vec gv[sizeof...(V)] = {
      (g_kept != nullptr ? g_kept[V] : _mm512_load_pd(g + kWidth * V))...};
  const Vec gpv[sizeof...(V)] = {_mm512_load_pd(gp + kWidth * V)...};
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec ai = _mm512_set1_pd(a[i]);
    const Vec api = _mm512_set1_pd(ap[i]);
    const Vec x = _mm512_set1_pd(next[i]);
    double* row = m + i * ld;
    ((acc[V] = _mm512_add_pd(acc[V], _mm512_mul_pd(x, updated_at(row + kWidth * V, ai, gv[V],
                                                                 api, gpv[V])))),
     ...);
  }
  (out(acc[V], col + kWidth * static_cast<std::int64_t>(V)), ...);
}

struct RowForwardBlock {
  const double* m;
  std::int64_t ld;
  std::int64_t rows;
  const double* in;
  double* out;
  template <std::size_t... V>
  VIRO_TARGET_AVX512 void operator()(std::int64_t first, std::index_sequence<V...> seq) const {
    row_forward_block(seq, m + kWidth * first, ld, rows, in, out + kWidth * first);
  }
};

VIRO_TARGET_AVX512 void row_forward(const Matrix& m, const double* in, double* out) {
  for_block_groups<kMaxRowBlock>(m.ld / kWidth, RowForwardBlock{m.data, m.ld, m.rows, in, out});
}

template <typename Out>
struct RowUpdateForwardBlock {
  double* m;
  std::int64_t ld;
  std::int64_t rows;
  const double* a;
  const double* ap;
  const double* g;
  const double* gp;
  const double* next;
  Out out;
  template <std::size_t... V>
  VIRO_TARGET_AVX512 void operator()(std::int64_t first, std::index_sequence<V...> seq) const {
    const std::int64_t col = kWidth * first;
    row_update_forward_block(seq, m + col, ld, rows, a, ap, g + col, gp + col, next, out, col);
  }
};

VIRO_TARGET_AVX512 void row_update(double* data, std::int64_t ld, std::int64_t rows,
                                   const OuterFactors& f) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const Vec ai = _mm512_set1_pd(f.a[i]);
    const Vec api = _mm512_set1_pd(f.ap[i]);
    double* row = data + i * ld;
    for (std::int64_t j = 0; j < ld; j += kWidth) update_at(row + j, ai, f.g + j, api, f.gp + j);
  }
}

template <typename Out>
VIRO_TARGET_AVX512 void row_update_forward_to(const Matrix& m, const OuterFactors& f,
                                              const double* next, const Out& out) {
  if (next == nullptr) {
    row_update(m.data, m.ld, m.rows, f);
    return;
  }
  for_block_groups<kMaxUpdateBlock>(
      m.ld / kWidth,
      RowUpdateForwardBlock<Out>{m.data, m.ld, m.rows, f.a, f.ap, f.g, f.gp, next, out});
}

VIRO_TARGET_AVX512 void row_update_forward(const Matrix& m, const OuterFactors& f,
                                           const double* next, double* out) {
  row_update_forward_to(m, f, next, StoreOut{out});
}

VIRO_TARGET_AVX512 bool row_update_forward_sigmoid(const Matrix& m, const OuterFactors& f,
                                                   const double* next, std::int64_t n,
                                                   double* y, double* a) {
  __mmask8 overflowed = 0;
  row_update_forward_to(m, f, next, SigmoidOut{n, y, a, &overflowed});
  return overflowed != 0;
}

// (s*y)*(1-y) in the lanes below `real`, 0 in the others.
VIRO_TARGET_AVX512 inline Vec sigmoid_error(Vec s, const double* y, std::int64_t real) {
  const Vec yv = _mm512_load_pd(y);
  return _mm512_maskz_mul_pd(first_lanes(real), _mm512_mul_pd(s, yv),
                             _mm512_sub_pd(_mm512_set1_pd(1.0), yv));
}

// --- panel passes -----------------------------------------------------------------

// acc += T0, += T1, ... += T(K-1), where Tr = (q0[r], ..., q7[r]): with qc the products of
// column c for the panel's eight rows, Tr holds row r's terms of the eight column sums,
// added in row order. (Named vectors rather than arrays: in the larger loops the compiler
// kept arrays of them in memory.)
template <int K>
VIRO_TARGET_AVX512 inline Vec add_rows_transposed(Vec acc, Vec q0, Vec q1, Vec q2, Vec q3,
                                                  Vec q4, Vec q5, Vec q6, Vec q7) {
  // Pairs of columns: t0 = (q0[0] q1[0] q0[2] q1[2] ...), t1 the odd rows; t2, t3 of q2
  // and q3, and so on.
  const Vec t0 = _mm512_unpacklo_pd(q0, q1);
  const Vec t1 = _mm512_unpackhi_pd(q0, q1);
  const Vec t2 = _mm512_unpacklo_pd(q2, q3);
  const Vec t3 = _mm512_unpackhi_pd(q2, q3);
  const Vec t4 = _mm512_unpacklo_pd(q4, q5);
  const Vec t5 = _mm512_unpackhi_pd(q4, q5);
  const Vec t6 = _mm512_unpacklo_pd(q6, q7);
  const Vec t7 = _mm512_unpackhi_pd(q6, q7);
  // Quadruples of columns, by 128-bit lanes (vshuff64x2 throughout, which is faster here
  // than the two-source vpermt2pd): u(4b + s) holds rows s (lanes 0 and 2) and s+4
  // (lanes 1 and 3) of columns 4b..4b+3, each lane a pair of columns.
  const Vec u0 = _mm512_shuffle_f64x2(t0, t2, 0x88);
  const Vec u1 = _mm512_shuffle_f64x2(t1, t3, 0x88);
  const Vec u2 = _mm512_shuffle_f64x2(t0, t2, 0xdd);
  const Vec u3 = _mm512_shuffle_f64x2(t1, t3, 0xdd);
  const Vec u4 = _mm512_shuffle_f64x2(t4, t6, 0x88);
  const Vec u5 = _mm512_shuffle_f64x2(t5, t7, 0x88);
  const Vec u6 = _mm512_shuffle_f64x2(t4, t6, 0xdd);
  const Vec u7 = _mm512_shuffle_f64x2(t5, t7, 0xdd);
  // Row r < 4: the even 128-bit lanes of u(r) and u(4+r); row r + 4: their odd ones.
  acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u0, u4, 0x88));
  if constexpr (K > 1) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u1, u5, 0x88));
  if constexpr (K > 2) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u2, u6, 0x88));
  if constexpr (K > 3) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u3, u7, 0x88));
  if constexpr (K > 4) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u0, u4, 0xdd));
  if constexpr (K > 5) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u1, u5, 0xdd));
  if constexpr (K > 6) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u2, u6, 0xdd));
  if constexpr (K > 7) acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(u3, u7, 0xdd));
  return acc;
}

// One 8x8 block (64 doubles at `block`) of one panel into the sums of its 8 columns.
template <int K>
VIRO_TARGET_AVX512 inline Vec panel_block_forward(Vec acc, const double* block, Vec x) {
  return add_rows_transposed<K>(
      acc, _mm512_mul_pd(x, _mm512_load_pd(block)), _mm512_mul_pd(x, _mm512_load_pd(block + 8)),
      _mm512_mul_pd(x, _mm512_load_pd(block + 16)), _mm512_mul_pd(x, _mm512_load_pd(block + 24)),
      _mm512_mul_pd(x, _mm512_load_pd(block + 32)), _mm512_mul_pd(x, _mm512_load_pd(block + 40)),
      _mm512_mul_pd(x, _mm512_load_pd(block + 48)), _mm512_mul_pd(x, _mm512_load_pd(block + 56)));
}

// The last, partly padded panel of a block group: only its `real` rows are added.
template <std::size_t... B>
VIRO_TARGET_AVX512 inline void add_last_panel(std::index_sequence<B...>, Vec (&acc)[sizeof...(B)],
                                              const double* panel, Vec x, std::int64_t real) {
  switch (real) {
    case 1: ((acc[B] = panel_block_forward<1>(acc[B], panel + 64 * B, x)), ...); break;
    case 2: ((acc[B] = panel_block_forward<2>(acc[B], panel + 64 * B, x)), ...); break;
    case 3: ((acc[B] = panel_block_forward<3>(acc[B], panel + 64 * B, x)), ...); break;
    case 4: ((acc[B] = panel_block_forward<4>(acc[B], panel + 64 * B, x)), ...); break;
    case 5: ((acc[B] = panel_block_forward<5>(acc[B], panel + 64 * B, x)), ...); break;
    case 6: ((acc[B] = panel_block_forward<6>(acc[B], panel + 64 * B, x)), ...); break;
    default: ((acc[B] = panel_block_forward<7>(acc[B], panel + 64 * B, x)), ...); break;
  }
}

// Column blocks B... (8 columns each, from `m`) over all panels.
template <typename Out, std::size_t... B>
VIRO_TARGET_AVX512 void panel_forward_group(std::index_sequence<B...> seq, const double* m,
                                            std::int64_t panel_stride, std::int64_t rows,
                                            const double* in, const Out& out,
                                            std::int64_t col) {
  Vec acc[sizeof...(B)] = {((void)B, _mm512_set1_pd(-0.0))...};
  const std::int64_t full = rows / kWidth;
  std::int64_t p = 0;
  for (; p < full; ++p) {
    const Vec x = _mm512_load_pd(in + kWidth * p);
    const double* panel = m + p * panel_stride;
    ((acc[B] = panel_block_forward<8>(acc[B], panel + 64 * B, x)), ...);
  }
  if (rows % kWidth != 0) {
    add_last_panel(seq, acc, m + p * panel_stride, _mm512_load_pd(in + kWidth * p),
                   rows % kWidth);
  }
  (out(acc[B], col + kWidth * static_cast<std::int64_t>(B)), ...);
}

template <typename Out>
struct PanelForwardGroup {
  const double* m;
  std::int64_t panel_stride;
  std::int64_t rows;
  const double* in;
  Out out;
  template <std::size_t... B>
  VIRO_TARGET_AVX512 void operator()(std::int64_t first, std::index_sequence<B...> seq) const {
    panel_forward_group(seq, m + 64 * first, panel_stride, rows, in, out, kWidth * first);
  }
};

template <typename Out>
VIRO_TARGET_AVX512 void panel_forward_to(const Matrix& m, const double* in, const Out& out) {
  for_block_groups<kMaxPanelBlocks>(
      m.ld / kWidth, PanelForwardGroup<Out>{m.data, kWidth * m.ld, m.rows, in, out});
}

VIRO_TARGET_AVX512 void panel_forward(const Matrix& m, const double* in, double* out) {
  panel_forward_to(m, in, StoreOut{out});
}

// numpy_sum(sq, n) of the 64-byte aligned sq, inline for 8 <= n <= 128 (one run of
// pairwise_sum: its eight running sums are the lanes of one vector, combined as
// ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)), then the last n % 8 elements one by one), so that
// the sample's loop makes no call there.
VIRO_TARGET_AVX512 inline double error_sum(const double* sq, std::int64_t n) {
  if (n < kWidth || n > 128) return numpy_sum(sq, n);
  Vec r = _mm512_load_pd(sq);
  const std::int64_t runs = n - n % kWidth;
  std::int64_t i = kWidth;
  for (; i < runs; i += kWidth) r = _mm512_add_pd(r, _mm512_load_pd(sq + i));
  // Lanes 0, 2, 4, 6: r0+r1, r2+r3, r4+r5, r6+r7 (each pair in that order).
  const Vec pairs = _mm512_add_pd(r, _mm512_permute_pd(r, 0x55));
  // Lanes 0 and 4: (r0+r1)+(r2+r3) and (r4+r5)+(r6+r7).
  const Vec quads = _mm512_add_pd(
      pairs, _mm512_permutexvar_pd(_mm512_set_epi64(7, 6, 7, 6, 3, 2, 3, 2), pairs));
  double res = _mm512_cvtsd_f64(quads) +
               _mm512_cvtsd_f64(_mm512_permutexvar_pd(_mm512_set1_epi64(4), quads));
  for (; i < n; ++i) res += sq[i];
  return 0.0 + res;
}

VIRO_TARGET_AVX512 double panel_forward_error(const Matrix& m, const double* in,
                                              const double* d, std::int64_t n, double* yitao,
                                              double* sq, double* out_row, double* a_input) {
  panel_forward_to(m, in, ErrorOut{d, n, yitao, sq, out_row, a_input});
  return 0.5 * error_sum(sq, n);
}

VIRO_TARGET_AVX512 bool panel_forward_sigmoid(const Matrix& m, const double* in,
                                              std::int64_t n, double* y, double* a) {
  __mmask8 overflowed = 0;
  panel_forward_to(m, in, SigmoidOut{n, y, a, &overflowed});
  return overflowed != 0;
}

// Backward product and (kUpdate) update of one panel column (8 rows at `at`).
template <bool kUpdate>
VIRO_TARGET_AVX512 inline Vec panel_column_backward(Vec acc, double* at, Vec g, Vec gp, Vec a,
                                                    Vec ap) {
  const Vec w = _mm512_load_pd(at);
  if constexpr (kUpdate) _mm512_store_pd(at, updated(w, a, g, ap, gp));
  return _mm512_add_pd(acc, _mm512_mul_pd(g, w));
}

// The update of one panel (its `cols` real columns) that a backward product of another
// matrix takes along, column j with its column j (and the columns past the product's
// after it): panel_column_backward's update.
struct PanelUpdate {
  double* panel;
  const double* a;  // the panel's row factors
  const double* ap;
  const double* g;
  const double* gp;
  std::int64_t cols;
};

VIRO_TARGET_AVX512 inline void update_panel_column(const PanelUpdate& u, Vec a, Vec ap,
                                                   std::int64_t j) {
  updated_at(u.panel + kWidth * j, a, _mm512_set1_pd(u.g[j]), ap, _mm512_set1_pd(u.gp[j]));
}

// Panels P... (from `m`, with their row factors from a and ap) over the real columns;
// with y, the sigmoid's error of the `rows` real rows from the first panel on. With keep,
// each vector stored to out is also left in keep[P]. Panel P is updated when bit P of
// kUpdates is set (else its product alone); with `extra`, that update goes along.
template <unsigned kUpdates = ~0u, std::size_t... P>
VIRO_TARGET_AVX512 void panel_backward_group(std::index_sequence<P...>, double* m,
                                             std::int64_t panel_stride, std::int64_t cols,
                                             const double* a, const double* ap,
                                             const double* g, const double* gp,
                                             const double* y, std::int64_t rows, double* out,
                                             Vec* keep = nullptr,
                                             const PanelUpdate* extra = nullptr) {
  Vec acc[sizeof...(P)] = {((void)P, _mm512_set1_pd(-0.0))...};
  const Vec av[sizeof...(P)] = {_mm512_load_pd(a + kWidth * P)...};
  const Vec apv[sizeof...(P)] = {_mm512_load_pd(ap + kWidth * P)...};
  const std::int64_t extra_cols = extra == nullptr ? 0 : extra->cols;
  const Vec ea = extra == nullptr ? _mm512_setzero_pd() : _mm512_load_pd(extra->a);
  const Vec eap = extra == nullptr ? _mm512_setzero_pd() : _mm512_load_pd(extra->ap);
  for (std::int64_t j = 0; j < cols; ++j) {
    const Vec gj = _mm512_set1_pd(g[j]);
    const Vec gpj = _mm512_set1_pd(gp[j]);
    ((acc[P] = panel_column_backward<((kUpdates >> P) & 1u) != 0>(
          acc[P], m + P * panel_stride + kWidth * j, gj, gpj, av[P], apv[P])),
     ...);
    if (j < extra_cols) update_panel_column(*extra, ea, eap, j);
  }
  for (std::int64_t j = cols; j < extra_cols; ++j) update_panel_column(*extra, ea, eap, j);
  if (y != nullptr) {
    ((acc[P] = sigmoid_error(acc[P], y + kWidth * P,
                             rows - kWidth * static_cast<std::int64_t>(P))),
     ...);
  }
  (_mm512_store_pd(out + kWidth * P, acc[P]), ...);
  if (keep != nullptr) ((keep[P] = acc[P]), ...);
}

VIRO_TARGET_AVX512 void panel_backward_update(const Matrix& m, const OuterFactors& f,
                                              const double* y, double* out) {
  double* const data = m.data;
  const std::int64_t stride = kWidth * m.ld;
  const std::int64_t panels = (m.rows + kWidth - 1) / kWidth;
  std::int64_t p = 0;
  for (; p + 2 <= panels; p += 2) {
    panel_backward_group(std::make_index_sequence<2>{}, data + p * stride, stride, m.cols,
                         f.a + kWidth * p, f.ap + kWidth * p, f.g, f.gp,
                         y == nullptr ? nullptr : y + kWidth * p, m.rows - kWidth * p,
                         out + kWidth * p);
  }
  if (p < panels) {
    panel_backward_group(std::make_index_sequence<1>{}, data + p * stride, stride, m.cols,
                         f.a + kWidth * p, f.ap + kWidth * p, f.g, f.gp,
                         y == nullptr ? nullptr : y + kWidth * p, m.rows - kWidth * p,
                         out + kWidth * p);
  }
}

// --- sigmoid layers ---------------------------------------------------------------

VIRO_TARGET_AVX512 bool sigmoid_layer(const double* z, std::int64_t n, double* y, double* a) {
  __mmask8 overflowed = 0;
  for (std::int64_t j = 0; j < n; j += kWidth) {
    sigmoid_vector(_mm512_load_pd(z + j), n - j, y + j, a + j, overflowed);
  }
  return overflowed != 0;
}

// --- the forward pass in registers --------------------------------------------------
//
// For networks whose three hidden layers are each at most 16 units wide (one or two
// vectors), the forward pass hands each layer's vectors to the next product in
// registers: x.V1 fused with V1's update, y1 = sig, y2 = y1.W1 (and V2's row factor),
// y3 = sig(y2.V2), o = y3.W2 and the output error. Through memory every such hand-over
// (a store, then the next product's load) costs some 12 cycles on the chain. The same
// operations on the same values as the passes one after the other.

// Panel p (its `real` rows, 8 for a full one) of column blocks B... into acc, x from a
// register.
template <std::size_t... B>
VIRO_TARGET_AVX512 inline void panel_into(std::index_sequence<B...> seq, Vec (&acc)[sizeof...(B)],
                                          const double* panel, Vec x, std::int64_t real) {
  if (real >= kWidth) {
    ((acc[B] = panel_block_forward<8>(acc[B], panel + 64 * B, x)), ...);
  } else {
    add_last_panel(seq, acc, panel, x, real);
  }
}

// Column blocks B... of a panel matrix (from m) times the NP input vectors xs.
template <std::size_t NP, std::size_t... P, std::size_t... B>
VIRO_TARGET_AVX512 inline void panel_forward_regs(std::index_sequence<P...>,
                                                  std::index_sequence<B...> seq,
                                                  const double* m, std::int64_t panel_stride,
                                                  std::int64_t rows, const Vec (&xs)[NP],
                                                  Vec (&acc)[sizeof...(B)]) {
  ((acc[B] = _mm512_set1_pd(-0.0)), ...);
  (panel_into(seq, acc, m + static_cast<std::int64_t>(P) * panel_stride, xs[P],
              rows - kWidth * static_cast<std::int64_t>(P)),
   ...);
}

// W2's forward product from y3 in registers, with the output error (ErrorOut).
template <std::size_t N2>
struct OutputForwardGroup {
  const double* m;
  std::int64_t panel_stride;
  std::int64_t rows;
  const Vec (&xs)[N2];
  ErrorOut out;
  template <std::size_t... B>
  VIRO_TARGET_AVX512 void operator()(std::int64_t first, std::index_sequence<B...> seq) const {
    Vec acc[sizeof...(B)];
    panel_forward_regs<N2>(std::make_index_sequence<N2>{}, seq, m + 64 * first, panel_stride,
                           rows, xs, acc);
    (out(acc[B], kWidth * (first + static_cast<std::int64_t>(B))), ...);
  }
};

// What the chained forward pass writes (the same vectors as the passes one by one).
struct ForwardChainOut {
  double* y1;        // y1 (W1's backward reads it)
  double* a1;        // W1's row factor kLearningRate*y1
  double* a2;        // V2's row factor kLearningRate*y2
  double* y3;        // y3
  double* a3;        // W2's row factor kLearningRate*y3
  double* yitao;     // the output error, W2's column factor
  double* sq;        // its squares
  double* out_row;   // the sample's output row
  double* a_input;   // V1's row factor kLearningRate*d
};

// One sample's forward pass from x.V1 to the output error, for hidden layers of N0, N1
// and N2 vectors. With `update`, it starts with the previous sample's last backward step
// (the product through W1 fused with W1's update, fw1, with that sample's y1 still in
// o.y1), whose result (V1's column factors, into g1_out) goes in registers to V1's update
// (f), fused with x.V1; else y1 is already in o.y1. Returns errorp; the overflow of the
// two sigmoid layers' exp into overflowed.
template <std::size_t N0, std::size_t N1, std::size_t N2>
VIRO_TARGET_AVX512 inline double forward_chain(const NetworkShape& shape, bool update,
                                               const Matrix& v1, const OuterFactors& f,
                                               double* g1_out, const OuterFactors& fw1,
                                               const double* x, const Matrix& w1,
                                               const Matrix& v2, const Matrix& w2,
                                               const ForwardChainOut& o, __mmask8& overflowed) {
  Vec y1[N0];
  if (update) {
    // The previous sample's backward product through W1 with W1's update (fw1), into V1's
    // column factors (g1_out, which is f.g) and in registers straight on to V1's update.
    Vec g1[N0];
    panel_backward_group(std::make_index_sequence<N0>{}, w1.data, kWidth * w1.ld, w1.cols,
                         fw1.a, fw1.ap, fw1.g, fw1.gp, o.y1, w1.rows, g1_out, g1);
    row_update_forward_block(std::make_index_sequence<N0>{}, v1.data, v1.ld, v1.rows, f.a, f.ap,
                             f.g, f.gp, x,
                             SigmoidKeep{shape.mapping, o.y1, o.a1, &overflowed, y1},
                             std::int64_t{0}, g1);
  } else {
    for (std::size_t k = 0; k < N0; ++k) y1[k] = _mm512_load_pd(o.y1 + kWidth * k);
  }
  Vec y2[N1];
  panel_forward_regs<N0>(std::make_index_sequence<N0>{}, std::make_index_sequence<N1>{},
                         w1.data, kWidth * w1.ld, w1.rows, y1, y2);
  const Vec rate = _mm512_set1_pd(kLearningRate);
  for (std::size_t k = 0; k < N1; ++k) {
    const std::int64_t col = kWidth * static_cast<std::int64_t>(k);
    _mm512_store_pd(o.a2 + col,
                    _mm512_maskz_mul_pd(first_lanes(shape.bottleneck - col), rate, y2[k]));
  }
  Vec z3[N2];
  panel_forward_regs<N1>(std::make_index_sequence<N1>{}, std::make_index_sequence<N2>{},
                         v2.data, kWidth * v2.ld, v2.rows, y2, z3);
  Vec y3[N2];
  for (std::size_t k = 0; k < N2; ++k) {
    const std::int64_t col = kWidth * static_cast<std::int64_t>(k);
    y3[k] = sigmoid_vector(z3[k], shape.demapping - col, o.y3 + col, o.a3 + col, overflowed);
  }
  const std::int64_t nn = shape.variables;
  for_block_groups<kMaxPanelBlocks>(
      w2.ld / kWidth,
      OutputForwardGroup<N2>{w2.data, kWidth * w2.ld, w2.rows, y3,
                             ErrorOut{x, nn, o.yitao, o.sq, o.out_row, o.a_input}});
  return 0.5 * error_sum(o.sq, nn);
}

struct Avx512Passes {
  static constexpr std::int64_t kLanes = kWidth;
  static constexpr bool kFusesSigmoid = true;
  VIRO_TARGET_AVX512 static void row_forward(const Matrix& m, const double* in, double* out) {
    detail::row_forward(m, in, out);
  }
  VIRO_TARGET_AVX512 static void row_update_forward(const Matrix& m, const OuterFactors& f,
                                                    const double* next, double* out) {
    detail::row_update_forward(m, f, next, out);
  }
  VIRO_TARGET_AVX512 static void panel_forward(const Matrix& m, const double* in, double* out) {
    detail::panel_forward(m, in, out);
  }
  VIRO_TARGET_AVX512 static void panel_backward_update(const Matrix& m, const OuterFactors& f,
                                                       const double* y, double* out) {
    detail::panel_backward_update(m, f, y, out);
  }
  VIRO_TARGET_AVX512 static bool sigmoid_layer(const double* z, std::int64_t n, double* y,
                                               double* a) {
    return detail::sigmoid_layer(z, n, y, a);
  }
  VIRO_TARGET_AVX512 static bool row_update_forward_sigmoid(const Matrix& m,
                                                            const OuterFactors& f,
                                                            const double* next, std::int64_t n,
                                                            double* y, double* a) {
    return detail::row_update_forward_sigmoid(m, f, next, n, y, a);
  }
  VIRO_TARGET_AVX512 static double panel_forward_error(const Matrix& m, const double* in,
                                                      const double* d, std::int64_t n,
                                                      double* yitao, double* sq,
                                                      double* out_row, double* a_input) {
    return detail::panel_forward_error(m, in, d, n, yitao, sq, out_row, a_input);
  }
  VIRO_TARGET_AVX512 static bool panel_forward_sigmoid(const Matrix& m, const double* in,
                                                       std::int64_t n, double* y, double* a) {
    return detail::panel_forward_sigmoid(m, in, n, y, a);
  }
};

// run_training (training_loop.h) with the forward pass in registers (forward_chain),
// for samples > 0 and hidden layers of N0, N1 and N2 vectors. A sample's pass starts with
// the previous sample's backward product through W1 and V1 update, the latter fused with
// its own x.V1 (run_training ends a sample's pass with them, fused with the next sample's
// x.V1); the same operations in the same order.
template <std::size_t N0, std::size_t N1, std::size_t N2>
VIRO_TARGET_AVX512_ROOT TrainingReport run_training_chained(const NetworkShape& shape,
                                                            std::int64_t num_epochs,
                                                            const double* samples,
                                                            const WeightSet& weights,
                                                            double* spe, double* outputs,
                                                            TrainingMonitor* monitor) {
  const std::int64_t mm = shape.samples;
  const std::int64_t nn = shape.variables;
  const std::int64_t n0 = shape.mapping;
  const std::int64_t n2 = shape.demapping;
  checked_mul(mm, nn);
  TrainingReport report;
  if (num_epochs < 1) {
    clear_outputs(outputs, mm * nn);
    return report;
  }

  constexpr std::int64_t lanes = kWidth;
  WorkPlan plan;
  TrainingWeights network;
  network.plan(plan, shape, lanes, weights);
  auto& [v1, w1, v2, w2, dv1, dw1, dv2, dw2] = network;
  const std::int64_t off_z1 = plan.reserve(round_up(n0, lanes));
  const std::int64_t off_y1 = plan.reserve(round_up(n0, lanes));
  const std::int64_t off_y3 = plan.reserve(round_up(n2, lanes));
  const std::int64_t off_sq = plan.reserve(round_up(nn, lanes));
  const std::int64_t off_errorp = plan.reserve(mm);
  plan.allocate();

  network.load(plan);
  double* const z1 = plan.at(off_z1);
  double* const y1 = plan.at(off_y1);
  double* const y3 = plan.at(off_y3);
  double* const sq = plan.at(off_sq);
  double* const errorp = plan.at(off_errorp);

  std::int64_t count = 0;
  __mmask8 overflowed = 0;
  int cur = 0;
  row_forward(v1.m, samples, z1);
  bool overflow = sigmoid_layer(z1, n0, y1, dw1.a[cur]);
  bool update = false;  // a V1 update of the previous sample waits
  bool training = true;
  while (training) {
    for (std::int64_t c = 0; c < mm; ++c) {
      const double* x = samples + c * nn;
      errorp[c] = forward_chain<N0, N1, N2>(
          shape, update, v1.m, dv1.factors(1 - cur), dv1.g[1 - cur], dw1.factors(1 - cur), x,
          w1.m, v2.m, w2.m,
          ForwardChainOut{y1, dw1.a[cur], dv2.a[cur], y3, dw2.a[cur], dw2.g[cur], sq,
                          outputs + c * nn, dv1.a[cur]},
          overflowed);
      if constexpr (N2 == 2) {
        // W2's second panel: its product here, its update with V2's backward product,
        // whose columns' work is the shorter.
        const OuterFactors f = dw2.factors(cur);
        panel_backward_group<1u>(std::make_index_sequence<2>{}, w2.m.data, kWidth * w2.m.ld,
                                 w2.m.cols, f.a, f.ap, f.g, f.gp, y3, w2.m.rows, dv2.g[cur]);
        const PanelUpdate rest{w2.m.data + kWidth * w2.m.ld, f.a + kWidth, f.ap + kWidth,
                               f.g, f.gp, w2.m.cols};
        const OuterFactors f2 = dv2.factors(cur);
        panel_backward_group(std::make_index_sequence<N1>{}, v2.m.data, kWidth * v2.m.ld,
                             v2.m.cols, f2.a, f2.ap, f2.g, f2.gp, nullptr, v2.m.rows,
                             dw1.g[cur], nullptr, &rest);
      } else {
        panel_backward_update(w2.m, dw2.factors(cur), y3, dv2.g[cur]);
        panel_backward_update(v2.m, dv2.factors(cur), nullptr, dw1.g[cur]);
      }
      if (c + 1 == mm) training = finish_epoch(errorp, mm, num_epochs, spe, count, monitor, report);
      update = true;
      cur = 1 - cur;
    }
  }
  panel_backward_update(w1.m, dw1.factors(1 - cur), y1, dv1.g[1 - cur]);
  row_update(v1.m.data, v1.m.ld, v1.m.rows, dv1.factors(1 - cur));

  network.store();
  report.count = count;
  report.exp_overflowed = overflow || overflowed != 0;
  return report;
}

using ChainedTraining = TrainingReport (*)(const NetworkShape&, std::int64_t, const double*,
                                           const WeightSet&, double*, double*,
                                           TrainingMonitor*);

// The chained loop for the shape, or null (a layer wider than 16 units or of none, or no
// samples).
ChainedTraining chained_for(const NetworkShape& shape) {
  if (shape.samples <= 0) return nullptr;
  const auto vectors = [](std::int64_t n) { return n <= 0 ? 0 : n <= 8 ? 1 : n <= 16 ? 2 : 0; };
  switch (vectors(shape.mapping) * 100 + vectors(shape.bottleneck) * 10 +
          vectors(shape.demapping)) {
    case 111: return run_training_chained<1, 1, 1>;
    case 112: return run_training_chained<1, 1, 2>;
    case 121: return run_training_chained<1, 2, 1>;
    case 122: return run_training_chained<1, 2, 2>;
    case 211: return run_training_chained<2, 1, 1>;
    case 212: return run_training_chained<2, 1, 2>;
    case 221: return run_training_chained<2, 2, 1>;
    case 222: return run_training_chained<2, 2, 2>;
    default: return nullptr;
  }
}

}  // namespace

VIRO_TARGET_AVX512_ROOT TrainingReport train_avx512(const NetworkShape& shape,
                                                    std::int64_t num_epochs,
                                                    const double* samples,
                                                    const WeightSet& weights, double* spe,
                                                    double* outputs,
                                                    TrainingMonitor* monitor) {
  if (const ChainedTraining chained = chained_for(shape)) {
    return chained(shape, num_epochs, samples, weights, spe, outputs, monitor);
  }
  return run_training<Avx512Passes>(shape, num_epochs, samples, weights, spe, outputs,
                                    monitor);
}

}  // namespace viro::kernel::detail

#else  // !VIRO_KERNEL_HAVE_AVX2

namespace viro::kernel::detail {

TrainingReport train_avx512(const NetworkShape& shape, std::int64_t num_epochs,
                            const double* samples, const WeightSet& weights, double* spe,
                            double* outputs, TrainingMonitor* monitor) {
  return train_portable(shape, num_epochs, samples, weights, spe, outputs, monitor);
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_HAVE_AVX2
