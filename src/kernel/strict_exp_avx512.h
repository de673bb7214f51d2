// The kernel's exponential (strict_exp.h) on eight lanes with AVX-512F: lane by lane the
// same operations as strict_exp(), so the same bits. Internal to the kernel; only for
// translation units that check VIRO_KERNEL_HAVE_AVX2.
#ifndef VIRO_KERNEL_STRICT_EXP_AVX512_H_
#define VIRO_KERNEL_STRICT_EXP_AVX512_H_

#include <limits>

#include "kernel/cpu_dispatch.h"
#include "kernel/strict_exp.h"

namespace viro::kernel::detail {

// How the vector form reads its table: by two gathers (few instructions, but a gather's
// latency is some 24 cycles), by lane permutes from the table in registers (a
// shorter latency for many more instructions: for a loop that waits on each exp rather
// than one that has many in flight), or by eight 16-byte loads of the (t, t_lo) pairs,
// their indices read back from memory (fewer micro-ops than the gathers). The entries,
// and so the bits, are the same.
enum class TableLookup { kGather, kPermute, kLoads };

// The (t, t_lo) pair of entry j, the low seven bits of bits.
inline const double* table_pair(long long bits) {
  return kExp2Table + 2 * (bits & (kExpTableSize - 1));
}

// The (t, t_lo) pairs of lanes first, first + 2, first + 4 and first + 6 of index, in
// the four 128-bit lanes of one register.
VIRO_TARGET_AVX512 inline __m512d table_pairs_avx512(const long long* index, int first) {
  const __m256d low =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(table_pair(index[first]))),
                           _mm_loadu_pd(table_pair(index[first + 2])), 1);
  const __m256d high =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(table_pair(index[first + 4]))),
                           _mm_loadu_pd(table_pair(index[first + 6])), 1);
  return _mm512_insertf64x4(_mm512_castpd256_pd512(low), high, 1);
}

// t and t_lo of each lane by kLoads, j being the low seven bits of the lane's `bits` (the
// rounding sum `shifted` itself: those bits of kExpShift and kExpIndexBias are zero, so no
// integer steps come before the store): the pairs of the even lanes in one register and
// of the odd lanes in another, so that one unpack of the two gives all eight t and
// another all eight t_lo.
VIRO_TARGET_AVX512 inline void table_loads_avx512(__m512i bits, __m512d& t, __m512d& t_lo) {
  alignas(64) long long index[8];
  _mm512_store_si512(index, bits);
  const __m512d even = table_pairs_avx512(index, 0);
  const __m512d odd = table_pairs_avx512(index, 1);
  t = _mm512_unpacklo_pd(even, odd);
  t_lo = _mm512_unpackhi_pd(even, odd);
}

// table[j] of each lane, j in 0..127 (table 64-byte aligned): eight lane permutes, each
// from 16 entries by j's low four bits, then a tree of blends by bits 4, 5 and 6. Only
// those seven bits of each lane are read.
VIRO_TARGET_AVX512 inline __m512d table_lookup_avx512(const double* table, __m512i j) {
  __m512d part[8];
  for (int c = 0; c < 8; ++c) {
    part[c] = _mm512_permutex2var_pd(_mm512_load_pd(table + 16 * c), j,
                                     _mm512_load_pd(table + 16 * c + 8));
  }
  const __mmask8 bit4 = _mm512_test_epi64_mask(j, _mm512_set1_epi64(16));
  const __mmask8 bit5 = _mm512_test_epi64_mask(j, _mm512_set1_epi64(32));
  const __mmask8 bit6 = _mm512_test_epi64_mask(j, _mm512_set1_epi64(64));
  const __m512d q0 = _mm512_mask_blend_pd(bit4, part[0], part[1]);
  const __m512d q1 = _mm512_mask_blend_pd(bit4, part[2], part[3]);
  const __m512d q2 = _mm512_mask_blend_pd(bit4, part[4], part[5]);
  const __m512d q3 = _mm512_mask_blend_pd(bit4, part[6], part[7]);
  const __m512d h0 = _mm512_mask_blend_pd(bit5, q0, q1);
  const __m512d h1 = _mm512_mask_blend_pd(bit5, q2, q3);
  return _mm512_mask_blend_pd(bit6, h0, h1);
}

// The polynomial p(r) of strict_exp_core() for x, of the reduced argument r = x - k ln2/N,
// k read from `shifted` (x N/ln2 + shift, rounded by the sum).
VIRO_TARGET_AVX512 inline __m512d exp_polynomial_avx512(__m512d x, __m512d shifted,
                                                        __m512d shift) {
  const __m512d kd = _mm512_sub_pd(shifted, shift);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(kd, _mm512_set1_pd(kExpLn2HiOverN))),
                                  _mm512_mul_pd(kd, _mm512_set1_pd(kExpLn2LoOverN)));
  const __m512d rr = _mm512_mul_pd(r, r);
  const __m512d low = _mm512_add_pd(_mm512_set1_pd(0.5), _mm512_mul_pd(r, _mm512_set1_pd(kExpC3)));
  const __m512d high = _mm512_add_pd(_mm512_set1_pd(kExpC4), _mm512_mul_pd(r, _mm512_set1_pd(kExpC5)));
  const __m512d p = _mm512_add_pd(r, _mm512_mul_pd(rr, _mm512_add_pd(low, _mm512_mul_pd(rr, high))));
  return p;
}

// The core's result with its 2^e scaled first, t*2^e + (t_lo*2^e + (t*2^e)*p), e read
// from biased_e (e + kExpScaleBias); in `outside` the lanes where 2^e is not a normal
// double (strict_exp_core() scales those in two steps).
VIRO_TARGET_AVX512 inline __m512d exp_scaled_first_avx512(__m512d t, __m512d t_lo, __m512d p,
                                                          __m512i biased_e, __mmask8& outside) {
  const __m512i e_field =
      _mm512_add_epi64(_mm512_sub_epi64(biased_e, _mm512_set1_epi64(kExpScaleBias)),
                       _mm512_set1_epi64(kExponentBias));
  const __m512d scale = _mm512_castsi512_pd(_mm512_slli_epi64(e_field, 52));
  const __m512d ts = _mm512_mul_pd(t, scale);
  outside = _mm512_cmplt_epi64_mask(e_field, _mm512_set1_epi64(kExpScaledFirstField)) |
            _mm512_cmpgt_epi64_mask(e_field, _mm512_set1_epi64(2 * kExponentBias));
  return _mm512_add_pd(ts, _mm512_add_pd(_mm512_mul_pd(t_lo, scale), _mm512_mul_pd(ts, p)));
}

// strict_exp_core() of each lane inside the core's range (other lanes get some value),
// given its rounding sum `shifted` = x*(N/ln2) + shift.
template <TableLookup kLookup = TableLookup::kGather>
VIRO_TARGET_AVX512 inline __m512d strict_exp_core_avx512(__m512d x, __m512d shifted) {
  const __m512d shift = _mm512_set1_pd(kExpShift);
  const __m512d p = exp_polynomial_avx512(x, shifted, shift);
  const __m512i biased_k =
      _mm512_add_epi64(_mm512_sub_epi64(_mm512_castpd_si512(shifted), _mm512_castpd_si512(shift)),
                       _mm512_set1_epi64(kExpIndexBias));
  const __m512i j = _mm512_and_epi64(biased_k, _mm512_set1_epi64(kExpTableSize - 1));
  const __m512i biased_e = _mm512_srli_epi64(biased_k, kExpTableBits);
  __m512d t, t_lo;
  if constexpr (kLookup == TableLookup::kPermute) {
    t = table_lookup_avx512(kExp2High.data(), j);
    t_lo = table_lookup_avx512(kExp2Low.data(), j);
  } else if constexpr (kLookup == TableLookup::kLoads) {
    table_loads_avx512(_mm512_castpd_si512(shifted), t, t_lo);
  } else {
    const __m512i at = _mm512_slli_epi64(j, 1);
    t = _mm512_i64gather_pd(at, kExp2Table, 8);
    t_lo = _mm512_i64gather_pd(at, kExp2Table + 1, 8);
  }
  __mmask8 outside;
  const __m512d single = exp_scaled_first_avx512(t, t_lo, p, biased_e, outside);
  if (outside == 0) return single;
  const __m512i bias = _mm512_set1_epi64(kExponentBias);
  const __m512i e1 =
      _mm512_sub_epi64(_mm512_srli_epi64(biased_e, 1), _mm512_set1_epi64(kExpScaleBias / 2));
  const __m512i e2 =
      _mm512_sub_epi64(_mm512_sub_epi64(biased_e, _mm512_set1_epi64(kExpScaleBias)), e1);
  const __m512d y = _mm512_add_pd(t, _mm512_add_pd(t_lo, _mm512_mul_pd(t, p)));
  const __m512d scale1 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e1, bias), 52));
  const __m512d scale2 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e2, bias), 52));
  return _mm512_mask_blend_pd(outside, single, _mm512_mul_pd(_mm512_mul_pd(y, scale1), scale2));
}

// strict_exp() of each lane, given the core's rounding sum. When every lane is inside the
// core's range (the usual case), the core's result is returned at once rather than
// blended with the outside lanes' values: one step less on a chain that waits for the
// result.
template <TableLookup kLookup>
VIRO_TARGET_AVX512 inline __m512d strict_exp_avx512(__m512d x, __m512d shifted) {
  const __mmask8 inside = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpUnderflow), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpOverflow), _CMP_LE_OQ);
  const __m512d core = strict_exp_core_avx512<kLookup>(x, shifted);
  if (inside == 0xff) return core;
  const __mmask8 over = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpOverflow), _CMP_GT_OQ);
  const __mmask8 under = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpUnderflow), _CMP_LT_OQ);
  __m512d outside = _mm512_add_pd(x, x);  // NaN
  outside = _mm512_mask_blend_pd(over, outside,
                                 _mm512_set1_pd(std::numeric_limits<double>::infinity()));
  outside = _mm512_mask_blend_pd(under, outside, _mm512_setzero_pd());
  return _mm512_mask_blend_pd(inside, outside, core);
}

// strict_exp() of each lane.
template <TableLookup kLookup = TableLookup::kGather>
VIRO_TARGET_AVX512 inline __m512d strict_exp_avx512(__m512d x) {
  return strict_exp_avx512<kLookup>(
      x, _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(kExpNOverLn2)),
                       _mm512_set1_pd(kExpShift)));
}

// strict_exp(-z) of each lane, the rounding sum taken from z itself: z*(-N/ln2) is
// (-z)*(N/ln2) exactly (but for the sign of a NaN, whose lane's result does not take the
// core's), so that the sign flip is off the chain that waits for the result.
template <TableLookup kLookup = TableLookup::kGather>
VIRO_TARGET_AVX512 inline __m512d strict_exp_of_negated_avx512(__m512d z) {
  const __m512d x = _mm512_castsi512_pd(_mm512_xor_epi64(
      _mm512_castpd_si512(z), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull))));
  return strict_exp_avx512<kLookup>(
      x, _mm512_add_pd(_mm512_mul_pd(z, _mm512_set1_pd(-kExpNOverLn2)),
                       _mm512_set1_pd(kExpShift)));
}

// strict_exp() of each lane for a loop that waits on each result: the table read by lane
// permutes, indexed by the bits of the rounding sum `shifted` itself (their low seven are
// j's, since those of kExpShift and of kExpIndexBias are zero: no integer steps before the
// look-up), and a single test for the usual case, every lane inside the core's range with
// its 2^e scaled first, where the result is the core's at once. Any other group of eight
// lanes is computed again by strict_exp_avx512(). The same operations and bits as
// strict_exp() in every lane.
VIRO_TARGET_AVX512 inline __m512d strict_exp_avx512_waited(__m512d x) {
  const __mmask8 inside = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpUnderflow), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpOverflow), _CMP_LE_OQ);
  const __m512d shift = _mm512_set1_pd(kExpShift);
  const __m512d shifted = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(kExpNOverLn2)), shift);
  const __m512i shifted_bits = _mm512_castpd_si512(shifted);
  const __m512d p = exp_polynomial_avx512(x, shifted, shift);
  const __m512d t = table_lookup_avx512(kExp2High.data(), shifted_bits);
  const __m512d t_lo = table_lookup_avx512(kExp2Low.data(), shifted_bits);
  const __m512i biased_k = _mm512_add_epi64(
      _mm512_sub_epi64(shifted_bits, _mm512_castpd_si512(shift)), _mm512_set1_epi64(kExpIndexBias));
  __mmask8 outside;
  const __m512d single = exp_scaled_first_avx512(
      t, t_lo, p, _mm512_srli_epi64(biased_k, kExpTableBits), outside);
  if (inside == 0xff && outside == 0) return single;
  return strict_exp_avx512<TableLookup::kPermute>(x);
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_STRICT_EXP_AVX512_H_
