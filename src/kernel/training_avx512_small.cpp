// The training loop for networks whose layers are all at most 8 units wide, with AVX-512F
// (8 doubles per register). At these sizes a sample costs the latency of its chain of
// dependent steps, not arithmetic, so this loop keeps that chain short: the whole sample
// is one inlined sequence with every layer's vector in one register; a product's terms
// are spelled out for its width (no loop counter or exit branch on the chain); each
// weight matrix is held twice, as rows for the forward product and as columns for the
// backward one, so that neither needs a transpose; and the updates of W2, V2 and W1,
// which write both copies with the same element values, are placed after chain steps in
// the program, so that the processor, which starts the oldest of the ready operations
// first, runs those steps before them: W1's after the next sample's forward product
// through V1, V2's after the next sample's first sigmoid (and, for a bottleneck of 1 or 2
// units, its products through W1), W2's rows after its second
// sigmoid and W2's columns after its product through W2's rows, each before the first
// product that reads what it writes. A product whose result a product follows hands each of its
// lanes over by a lane permute (some 6 cycles on the chain, against 3 for lane 0's
// broadcast), except where the loop computes the lane spread over a register directly, as
// the sum of the broadcast lanes of the product's input times one weight each (the same
// operations, in the same order, as the lane's): both lanes of a bottleneck of 1 or 2 units
// (its products cost twice the work of one, and take no permute at either side), and lane
// 1 of the output error and of the demapping layer's error (one permute fewer on the chain
// of each backward product after them). The sigmoids' exp reads its table by lane permutes rather
// than gathers, indexed by the rounding sum's own bits, with one test for the usual case
// (strict_exp_avx512_waited in strict_exp_avx512.h): the same entries and bits, sooner on
// the chain. A product takes its input's lanes from the register, lane 0 by a broadcast
// and the others by lane permutes whose index vectors are loaded from memory (built from
// immediates, as the compiler does for constants it knows, each costs two instructions;
// broadcast from a copy of the vector in memory, a lane comes some 10 cycles later). The
// sample's error sum is inline (a call would save every vector register around it). Each lane does exactly the scalar operations of the
// portable passes, in the same order (see matrix_passes.h), so the bits are those of
// every other path.
//
// Padding lanes: the factor vectors of the updates are zero there, so that an update adds
// a*0 and 0.5*(ap*0) to them and the weights' zero padding stays zero while the factors
// are finite (no mask: an instruction fewer a row or column); a product only ever
// broadcasts real lanes, and every factor vector and output is stored masked to its real
// lanes, so whatever the padding lanes hold (NaN, once a training's factors are not
// finite) never reaches a real result.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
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

// A weight matrix of at most 8 x 8, zero padded: rows[i] is row i over the columns,
// cols[j] column j over the rows.
struct SmallMatrix {
  alignas(64) double rows[kWidth][kWidth];
  alignas(64) double cols[kWidth][kWidth];
  std::int64_t height;  // real rows
  std::int64_t width;   // real columns
  double* user;

  void load(std::int64_t r, std::int64_t c, double* user_data) {
    height = r;
    width = c;
    user = user_data;
    for (std::int64_t i = 0; i < kWidth; ++i) {
      for (std::int64_t j = 0; j < kWidth; ++j) {
        const double w = i < r && j < c ? user[i * c + j] : 0.0;
        rows[i][j] = w;
        cols[j][i] = w;
      }
    }
  }

  void store() const {
    for (std::int64_t i = 0; i < height; ++i) {
      for (std::int64_t j = 0; j < width; ++j) user[i * width + j] = rows[i][j];
    }
  }
};

// Lanes below `count` (0 to 8) set.
VIRO_TARGET_AVX512 inline __mmask8 first_lanes(std::int64_t count) {
  return static_cast<__mmask8>((1u << count) - 1u);
}

// (m + a*g) + 0.5*(ap*gp)
VIRO_TARGET_AVX512 inline Vec updated(Vec m, Vec a, Vec g, Vec ap, Vec gp) {
  return _mm512_add_pd(_mm512_add_pd(m, _mm512_mul_pd(a, g)),
                       _mm512_mul_pd(_mm512_set1_pd(0.5), _mm512_mul_pd(ap, gp)));
}

// body(std::make_index_sequence<n>{}) for the n in [Lo, Hi] that `n` is, found by
// halving the range: a few well-predicted compares.
template <std::size_t Lo, std::size_t Hi, typename Body>
VIRO_TARGET_AVX512 inline void for_width_in(std::int64_t n, const Body& body) {
  if constexpr (Lo == Hi) {
    body(std::make_index_sequence<Lo>{});
  } else {
    constexpr std::size_t kMiddle = (Lo + Hi) / 2;
    if (n <= static_cast<std::int64_t>(kMiddle)) {
      for_width_in<Lo, kMiddle>(n, body);
    } else {
      for_width_in<kMiddle + 1, Hi>(n, body);
    }
  }
}

// Runs body(std::make_index_sequence<n>{}) for a width n from 1 to 8 (nothing for 0): a
// product's terms are spelled out for its width, with no loop counter or exit branch on
// the sample's chain of dependent steps.
template <typename Body>
VIRO_TARGET_AVX512 inline void for_width(std::int64_t n, const Body& body) {
  if (n > 0) for_width_in<1, kWidth>(n, body);
}

// sum over k in K of x[k]*v[k], in ascending order from -0.0: the first term itself
// (-0.0 + t is t), so the chain has no add before it.
template <std::size_t K0, std::size_t... K>
VIRO_TARGET_AVX512 inline Vec dot(std::index_sequence<K0, K...>, const double* x,
                                  const double (&v)[kWidth][kWidth]) {
  Vec acc = _mm512_mul_pd(_mm512_set1_pd(x[K0]), _mm512_load_pd(v[K0]));
  ((acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_set1_pd(x[K]), _mm512_load_pd(v[K])))), ...);
  return acc;
}

// out[j] = sum over the real rows i of x[i]*m[i][j], in ascending order from -0.0.
VIRO_TARGET_AVX512 inline Vec forward(const double* x, const SmallMatrix& m) {
  Vec out = _mm512_set1_pd(-0.0);
  for_width(m.height, [&](auto rows) VIRO_TARGET_AVX512 { out = dot(rows, x, m.rows); });
  return out;
}

// The index vectors of the lane permutes that broadcast a layer's lanes: index[k] holds k
// in every lane. Read through a volatile pointer once a call, so that the compiler takes
// them for values it does not know and loads each one from memory where it needs it (one
// load beside the chain), rather than building it from an immediate (two instructions).
struct LaneIndex {
  alignas(64) std::int64_t index[kWidth][kWidth];
};

constexpr LaneIndex make_lane_index() {
  LaneIndex t{};
  for (std::int64_t k = 0; k < kWidth; ++k) {
    for (std::int64_t l = 0; l < kWidth; ++l) t.index[k][l] = k;
  }
  return t;
}

constexpr LaneIndex kLaneIndex = make_lane_index();
const LaneIndex* const volatile lane_index_table = &kLaneIndex;

// Lane K of v in every lane: lane 0 by a broadcast, the others by a lane permute.
template <std::size_t K>
VIRO_TARGET_AVX512 inline Vec lane_of(Vec v, const LaneIndex& lanes) {
  if constexpr (K == 0) {
    return _mm512_broadcastsd_pd(_mm512_castpd512_pd128(v));
  } else {
    return _mm512_permutexvar_pd(_mm512_load_si512(lanes.index[K]), v);
  }
}

// A layer vector in a register as a product's input: lane<K>() is its lane K in every
// lane.
struct Lanes {
  Vec v;
  const LaneIndex& index;

  template <std::size_t K>
  VIRO_TARGET_AVX512 Vec lane() const {
    return lane_of<K>(v, index);
  }
};

// The same with lane 1 given already spread over a register (`one`).
struct LanesWithOne {
  Vec v;
  Vec one;
  const LaneIndex& index;

  template <std::size_t K>
  VIRO_TARGET_AVX512 Vec lane() const {
    if constexpr (K == 1) {
      return one;
    } else {
      return lane_of<K>(v, index);
    }
  }
};

// dot() with x's lanes from a register (Lanes or LanesWithOne).
template <typename L, std::size_t K0, std::size_t... K>
VIRO_TARGET_AVX512 inline Vec dot_lanes(std::index_sequence<K0, K...>, const L& x,
                                        const double (&v)[kWidth][kWidth]) {
  Vec acc = _mm512_mul_pd(x.template lane<K0>(), _mm512_load_pd(v[K0]));
  ((acc = _mm512_add_pd(acc, _mm512_mul_pd(x.template lane<K>(), _mm512_load_pd(v[K])))), ...);
  return acc;
}

// Lane j of dot_lanes() in every lane: sum over k in K of x[k]*v[k][j], the same
// operations in the same order, from the broadcast lanes of x.
template <typename L, std::size_t K0, std::size_t... K>
VIRO_TARGET_AVX512 inline Vec spread_dot(std::index_sequence<K0, K...>, const L& x,
                                         const double (&v)[kWidth][kWidth], std::size_t j) {
  Vec acc = _mm512_mul_pd(x.template lane<K0>(), _mm512_set1_pd(v[K0][j]));
  ((acc = _mm512_add_pd(acc, _mm512_mul_pd(x.template lane<K>(), _mm512_set1_pd(v[K][j])))),
   ...);
  return acc;
}

// forward() of a layer vector in a register.
template <typename L>
VIRO_TARGET_AVX512 inline Vec forward(const L& x, const SmallMatrix& m) {
  Vec out = _mm512_set1_pd(-0.0);
  for_width(m.height, [&](auto rows) VIRO_TARGET_AVX512 { out = dot_lanes(rows, x, m.rows); });
  return out;
}

// out[i] = sum over the real columns j of g[j]*m[i][j], in ascending order from -0.0.
template <typename L>
VIRO_TARGET_AVX512 inline Vec backward(const L& g, const SmallMatrix& m) {
  Vec out = _mm512_set1_pd(-0.0);
  for_width(m.width, [&](auto cols) VIRO_TARGET_AVX512 { out = dot_lanes(cols, g, m.cols); });
  return out;
}

// The widest bottleneck whose products go through spread lanes.
constexpr std::int64_t kSpreadWidth = 2;

// A product into the bottleneck (N units, 1 or 2) and the product out of it: the `count`
// terms of x through v (W1's rows forward, V2's columns backward), each of the N lanes
// spread over a register of its own, then next (V2's rows forward, W1's columns backward)
// summed from those lanes as dot() sums. Returns the latter; `product` gets the former
// as a vector (its lanes past N hold copies: the caller masks them). between() runs in
// the program after the spread lanes, before anything reads `next`.
template <std::size_t N, typename L, typename Between>
VIRO_TARGET_AVX512 inline Vec through_bottleneck(const L& x, std::int64_t count,
                                                 const double (&v)[kWidth][kWidth],
                                                 const double (&next)[kWidth][kWidth],
                                                 Vec& product, const Between& between) {
  Vec spread[N];
  for (Vec& s : spread) s = _mm512_set1_pd(-0.0);
  for_width(count, [&](auto terms) VIRO_TARGET_AVX512 {
    spread[0] = spread_dot(terms, x, v, 0);
    if constexpr (N == 2) spread[1] = spread_dot(terms, x, v, 1);
  });
  between();
  Vec out = _mm512_mul_pd(spread[0], _mm512_load_pd(next[0]));
  product = spread[0];
  if constexpr (N == 2) {
    out = _mm512_add_pd(out, _mm512_mul_pd(spread[1], _mm512_load_pd(next[1])));
    product = _mm512_mask_blend_pd(2, spread[0], spread[1]);
  }
  return out;
}

// The factor vectors of a matrix's weight change for this sample and the previous one
// (zero before the first sample), padding lanes 0, in memory for their broadcasts.
struct Change {
  alignas(64) double a[2][kWidth];
  alignas(64) double g[2][kWidth];
};

// v[k] = (v[k] + a[k]*g) + 0.5*(ap[k]*gp) for k in K: the rows of a matrix with the row
// factors a, ap, or its columns with the column factors.
template <std::size_t... K>
VIRO_TARGET_AVX512 inline void update_vectors(std::index_sequence<K...>,
                                              double (&v)[kWidth][kWidth], const double* a,
                                              Vec g, const double* ap, Vec gp) {
  ((_mm512_store_pd(v[K], updated(_mm512_load_pd(v[K]), _mm512_set1_pd(a[K]), g,
                                  _mm512_set1_pd(ap[K]), gp))),
   ...);
}

// The rows of m updated with the change a (x) g + 0.5 * ap (x) gp.
VIRO_TARGET_AVX512 inline void update_rows(SmallMatrix& m, const Change& f, int cur) {
  const double* a = f.a[cur];
  const double* ap = f.a[1 - cur];
  const Vec g = _mm512_load_pd(f.g[cur]);
  const Vec gp = _mm512_load_pd(f.g[1 - cur]);
  for_width(m.height, [&](auto rows) VIRO_TARGET_AVX512 {
    update_vectors(rows, m.rows, a, g, ap, gp);
  });
}

// The columns of m updated with the same change.
VIRO_TARGET_AVX512 inline void update_cols(SmallMatrix& m, const Change& f, int cur) {
  const double* g = f.g[cur];
  const double* gp = f.g[1 - cur];
  const Vec a = _mm512_load_pd(f.a[cur]);
  const Vec ap = _mm512_load_pd(f.a[1 - cur]);
  for_width(m.width, [&](auto cols) VIRO_TARGET_AVX512 {
    update_vectors(cols, m.cols, g, a, gp, ap);
  });
}

// Both copies of m updated.
VIRO_TARGET_AVX512 inline void update(SmallMatrix& m, const Change& f, int cur) {
  update_rows(m, f, cur);
  update_cols(m, f, cur);
}

// The rows i in I of m updated with the change (g this sample's column factor), and
// next . m with the updated rows, summed from -0.0 like dot().
template <std::size_t... I>
VIRO_TARGET_AVX512 inline Vec update_rows_dot(std::index_sequence<I...>,
                                              double (&rows)[kWidth][kWidth], const double* a,
                                              Vec g, const double* ap, Vec gp,
                                              const double* next) {
  Vec acc;
  const auto one_row = [&](auto row) VIRO_TARGET_AVX512 {
    constexpr std::size_t i = decltype(row)::value;
    const Vec w = updated(_mm512_load_pd(rows[i]), _mm512_set1_pd(a[i]), g,
                          _mm512_set1_pd(ap[i]), gp);
    _mm512_store_pd(rows[i], w);
    const Vec term = _mm512_mul_pd(_mm512_set1_pd(next[i]), w);
    if constexpr (i == 0) {
      acc = term;
    } else {
      acc = _mm512_add_pd(acc, term);
    }
  };
  (one_row(std::integral_constant<std::size_t, I>{}), ...);
  return acc;
}

// The rows of m (no column copy) updated with the change, and next . m with the updated
// rows when next is given (the next sample's forward product).
VIRO_TARGET_AVX512 inline Vec update_rows_forward(SmallMatrix& m, const Change& f, int cur,
                                                  Vec g, const double* next) {
  const double* a = f.a[cur];
  const double* ap = f.a[1 - cur];
  const Vec gp = _mm512_load_pd(f.g[1 - cur]);
  Vec out = _mm512_set1_pd(-0.0);
  if (next == nullptr) {
    for_width(m.height, [&](auto rows) VIRO_TARGET_AVX512 {
      update_vectors(rows, m.rows, a, g, ap, gp);
    });
  } else {
    for_width(m.height, [&](auto rows) VIRO_TARGET_AVX512 {
      out = update_rows_dot(rows, m.rows, a, g, ap, gp, next);
    });
  }
  return out;
}

// y = 1/(1+strict_exp(-z)), and a = kLearningRate*y (0 in the padding lanes) for the n
// real units; records in `overflowed` the real lanes whose exp of a finite -z overflowed.
VIRO_TARGET_AVX512 inline Vec sigmoid(Vec z, std::int64_t n, Vec& a, __mmask8& overflowed) {
  const Vec one = _mm512_set1_pd(1.0);
  const Vec max_finite = _mm512_set1_pd(std::numeric_limits<double>::max());
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
  const Vec minus_z = _mm512_castsi512_pd(_mm512_xor_epi64(_mm512_castpd_si512(z), sign));
  const Vec e = strict_exp_avx512_waited(minus_z);
  const Vec y = _mm512_div_pd(one, _mm512_add_pd(one, e));
  const __mmask8 real = first_lanes(n);
  a = _mm512_maskz_mul_pd(real, _mm512_set1_pd(kLearningRate), y);
  overflowed = static_cast<__mmask8>(
      overflowed | (_mm512_mask_cmp_pd_mask(real, e, max_finite, _CMP_GT_OQ) &
                    _mm512_cmp_pd_mask(minus_z, max_finite, _CMP_LE_OQ)));
  return y;
}

// numpy_sum(a, n) for n <= 8, all inline: no call in the sample's loop, across which every
// vector register would have to be saved.
inline double short_numpy_sum(const double* a, std::int64_t n) {
  if (n < kWidth) return numpy_sum(a, n);
  return 0.0 + (((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])));
}

// (s*y)*(1-y) in the lanes below n, 0 in the others.
VIRO_TARGET_AVX512 inline Vec sigmoid_error(Vec s, Vec y, std::int64_t n) {
  return _mm512_maskz_mul_pd(first_lanes(n), _mm512_mul_pd(s, y),
                             _mm512_sub_pd(_mm512_set1_pd(1.0), y));
}

}  // namespace

bool fits_avx512_small(const NetworkShape& shape) {
  for (std::int64_t width : {shape.variables, shape.mapping, shape.bottleneck, shape.demapping}) {
    if (width < 0 || width > kWidth) return false;
  }
  return shape.samples >= 0;
}

VIRO_TARGET_AVX512_ROOT TrainingReport train_avx512_small(const NetworkShape& shape,
                                                          std::int64_t num_epochs,
                                                          const double* samples,
                                                          const WeightSet& weights,
                                                          double* spe, double* outputs,
                                                          TrainingMonitor* monitor) {
  const std::int64_t mm = shape.samples;
  const std::int64_t nn = shape.variables;
  TrainingReport report;
  if (num_epochs < 1) {
    clear_outputs(outputs, checked_mul(mm, nn));
    return report;
  }
  WorkPlan plan;
  const std::int64_t off_errorp = plan.reserve(mm);
  plan.allocate();
  double* const errorp = plan.at(off_errorp);

  SmallMatrix v1, w1, v2, w2;
  v1.load(nn, shape.mapping, weights.v1);
  w1.load(shape.mapping, shape.bottleneck, weights.w1);
  v2.load(shape.bottleneck, shape.demapping, weights.v2);
  w2.load(shape.demapping, nn, weights.w2);
  Change dv1 = {}, dw1 = {}, dv2 = {}, dw2 = {};
  // The layer vectors whose lanes a product broadcasts, padding lanes 0 where a
  // derivative needs it.
  alignas(64) double squares[kWidth];
  const LaneIndex& lanes = *lane_index_table;
  const __mmask8 sample_lanes = first_lanes(nn);
  const __mmask8 bottleneck_lanes = first_lanes(shape.bottleneck);
  // The bottleneck's width where its products go through spread lanes, else 0.
  const std::int64_t spread =
      shape.bottleneck >= 1 && shape.bottleneck <= kSpreadWidth ? shape.bottleneck : 0;
  const Vec rate = _mm512_set1_pd(kLearningRate);
  __mmask8 overflowed = 0;
  std::int64_t count = 0;

  Vec z1 = mm > 0 ? forward(samples, v1) : _mm512_setzero_pd();
  int cur = 0;  // which half of each Change holds this sample's factors
  // Whether the previous sample's W2 and V2 updates are still to come (in half 1 - cur).
  bool pending = false;
  bool training = true;
  while (training) {
    for (std::int64_t c = 0; c < mm; ++c) {
      const double* x = samples + c * nn;
      const Vec xv = _mm512_maskz_loadu_pd(sample_lanes, x);

      // Forward pass from z1 = x.V1; the row factors of the four updates on the way.
      Vec a1;
      const Vec y1v = sigmoid(z1, shape.mapping, a1, overflowed);
      _mm512_store_pd(dw1.a[cur], a1);
      // The previous sample's V2 update: after this sigmoid, which runs first (and after
      // the spread products through W1, where the bottleneck takes them), before the
      // product through V2 and before this sample's factors overwrite the halves it reads
      // as its momentum terms.
      const auto update_v2 = [&]() VIRO_TARGET_AVX512 {
        if (pending) update(v2, dv2, 1 - cur);
      };
      const Lanes y1{y1v, lanes};
      Vec y2v;
      Vec z3;
      if (spread == 2) {
        z3 = through_bottleneck<2>(y1, w1.height, w1.rows, v2.rows, y2v, update_v2);
      } else if (spread == 1) {
        z3 = through_bottleneck<1>(y1, w1.height, w1.rows, v2.rows, y2v, update_v2);
      } else {
        update_v2();
        y2v = forward(y1, w1);
        z3 = forward(Lanes{y2v, lanes}, v2);
      }
      _mm512_store_pd(dv2.a[cur], _mm512_maskz_mul_pd(bottleneck_lanes, rate, y2v));
      Vec a3;
      const Vec y3v = sigmoid(z3, shape.demapping, a3, overflowed);
      // The previous sample's W2 update, the same way: its rows after this second sigmoid,
      // before the product through them; its columns after that product, before the one
      // through them (and before this sample's factors are stored, below).
      if (pending) update_rows(w2, dw2, 1 - cur);
      const Lanes y3{y3v, lanes};
      const Vec o = forward(y3, w2);
      const Vec e = _mm512_sub_pd(xv, o);
      // Lane 1 of e spread over a register, for the product through W2 that follows (where
      // there are two points or more): x[1] minus lane 1 of y3.W2 spread.
      Vec o_one = _mm512_set1_pd(-0.0);
      for_width(w2.height,
                [&](auto rows) VIRO_TARGET_AVX512 { o_one = spread_dot(rows, y3, w2.rows, 1); });
      const LanesWithOne errors{
          e, _mm512_sub_pd(_mm512_set1_pd(nn >= 2 ? x[1] : 0.0), o_one), lanes};
      if (pending) update_cols(w2, dw2, 1 - cur);
      _mm512_store_pd(dw2.a[cur], a3);
      _mm512_store_pd(dw2.g[cur], _mm512_maskz_mov_pd(sample_lanes, e));
      _mm512_mask_storeu_pd(outputs + c * nn, sample_lanes, o);
      _mm512_store_pd(squares, _mm512_mul_pd(e, e));
      errorp[c] = 0.5 * short_numpy_sum(squares, nn);
      _mm512_store_pd(dv1.a[cur], _mm512_mul_pd(rate, xv));

      // Backward products with the weights before this sample's updates, each written
      // straight into the column factor of the matrix below.
      // Through W2 from e; the result's lane 1 spread the same way, and from it the
      // demapping layer's error's, for the product through V2.
      Vec back3 = _mm512_set1_pd(-0.0);
      Vec back3_one = back3;
      for_width(w2.width, [&](auto cols) VIRO_TARGET_AVX512 {
        back3 = dot_lanes(cols, errors, w2.cols);
        back3_one = spread_dot(cols, errors, w2.cols, 1);
      });
      const Vec yitay3 = sigmoid_error(back3, y3v, shape.demapping);
      _mm512_store_pd(dv2.g[cur], yitay3);
      const Vec y3_one = lane_of<1>(y3v, lanes);
      const LanesWithOne yitay3_lanes{
          yitay3,
          _mm512_mul_pd(_mm512_mul_pd(back3_one, y3_one), _mm512_sub_pd(_mm512_set1_pd(1.0), y3_one)),
          lanes};
      Vec yitay2;
      Vec back1;
      const auto nothing = []() {};
      if (spread == 2) {
        back1 = through_bottleneck<2>(yitay3_lanes, v2.width, v2.cols, w1.cols, yitay2, nothing);
      } else if (spread == 1) {
        back1 = through_bottleneck<1>(yitay3_lanes, v2.width, v2.cols, w1.cols, yitay2, nothing);
      } else {
        yitay2 = backward(yitay3_lanes, v2);
        back1 = backward(Lanes{yitay2, lanes}, w1);
      }
      _mm512_store_pd(dw1.g[cur], _mm512_maskz_mov_pd(bottleneck_lanes, yitay2));
      const Vec yitay1 = sigmoid_error(back1, y1v, shape.mapping);
      _mm512_store_pd(dv1.g[cur], yitay1);

      // The V1 update goes with the forward product of the sample that follows: the
      // next one in this epoch, the first one of the next epoch, or none at the end.
      const double* next = x + nn;
      if (c + 1 == mm) {
        training = finish_epoch(errorp, mm, num_epochs, spe, count, monitor, report);
        next = training ? samples : nullptr;
      }
      z1 = update_rows_forward(v1, dv1, cur, yitay1, next);

      // W1's update after it, off the chain of dependent steps: it runs beside the next
      // sample's first sigmoid, whose product through W1 follows. V2's and W2's come later
      // in the next sample, or after the loop.
      update(w1, dw1, cur);
      pending = true;
      cur = 1 - cur;
    }
    // Without samples every epoch's mean error is 0.0/0.
    if (mm == 0) training = finish_epoch(errorp, mm, num_epochs, spe, count, monitor, report);
  }
  if (pending) {
    update(w2, dw2, 1 - cur);
    update(v2, dv2, 1 - cur);
  }

  v1.store();
  w1.store();
  v2.store();
  w2.store();
  report.count = count;
  report.exp_overflowed = overflowed != 0;
  return report;
}

}  // namespace viro::kernel::detail

#else  // !VIRO_KERNEL_HAVE_AVX2

namespace viro::kernel::detail {

bool fits_avx512_small(const NetworkShape&) { return false; }

TrainingReport train_avx512_small(const NetworkShape& shape, std::int64_t num_epochs,
                                  const double* samples, const WeightSet& weights, double* spe,
                                  double* outputs, TrainingMonitor* monitor) {
  return train_portable(shape, num_epochs, samples, weights, spe, outputs, monitor);
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_HAVE_AVX2
