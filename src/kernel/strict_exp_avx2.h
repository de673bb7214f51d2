// The kernel's exponential (strict_exp.h) on four lanes with AVX2: lane by lane the same
// operations as strict_exp(), so the same bits. Internal to the kernel; only for
// translation units that check VIRO_KERNEL_HAVE_AVX2.
#ifndef VIRO_KERNEL_STRICT_EXP_AVX2_H_
#define VIRO_KERNEL_STRICT_EXP_AVX2_H_

#include <limits>

#include "kernel/cpu_dispatch.h"
#include "kernel/strict_exp.h"

namespace viro::kernel::detail {

// strict_exp_core() of each lane inside the core's range (other lanes get some value).
VIRO_TARGET_AVX2 inline __m256d strict_exp_core_avx2(__m256d x) {
  const __m256d shift = _mm256_set1_pd(kExpShift);
  const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(kExpNOverLn2)), shift);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(kd, _mm256_set1_pd(kExpLn2HiOverN))),
                                  _mm256_mul_pd(kd, _mm256_set1_pd(kExpLn2LoOverN)));
  const __m256d rr = _mm256_mul_pd(r, r);
  const __m256d low = _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(r, _mm256_set1_pd(kExpC3)));
  const __m256d high = _mm256_add_pd(_mm256_set1_pd(kExpC4), _mm256_mul_pd(r, _mm256_set1_pd(kExpC5)));
  const __m256d p = _mm256_add_pd(r, _mm256_mul_pd(rr, _mm256_add_pd(low, _mm256_mul_pd(rr, high))));
  const __m256i biased_k =
      _mm256_add_epi64(_mm256_sub_epi64(_mm256_castpd_si256(shifted), _mm256_castpd_si256(shift)),
                       _mm256_set1_epi64x(kExpIndexBias));
  const __m256i j = _mm256_and_si256(biased_k, _mm256_set1_epi64x(kExpTableSize - 1));
  const __m256i biased_e = _mm256_srli_epi64(biased_k, kExpTableBits);
  const __m256i at = _mm256_slli_epi64(j, 1);
  const __m256d t = _mm256_i64gather_pd(kExp2Table, at, 8);
  const __m256d t_lo = _mm256_i64gather_pd(kExp2Table + 1, at, 8);
  const __m256i bias = _mm256_set1_epi64x(kExponentBias);
  const __m256i e_field =
      _mm256_add_epi64(_mm256_sub_epi64(biased_e, _mm256_set1_epi64x(kExpScaleBias)), bias);
  const __m256i outside = _mm256_or_si256(
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(kExpScaledFirstField), e_field),
      _mm256_cmpgt_epi64(e_field, _mm256_set1_epi64x(2 * kExponentBias)));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(e_field, 52));
  const __m256d ts = _mm256_mul_pd(t, scale);
  const __m256d single =
      _mm256_add_pd(ts, _mm256_add_pd(_mm256_mul_pd(t_lo, scale), _mm256_mul_pd(ts, p)));
  if (_mm256_testz_si256(outside, outside)) return single;
  const __m256i e1 =
      _mm256_sub_epi64(_mm256_srli_epi64(biased_e, 1), _mm256_set1_epi64x(kExpScaleBias / 2));
  const __m256i e2 =
      _mm256_sub_epi64(_mm256_sub_epi64(biased_e, _mm256_set1_epi64x(kExpScaleBias)), e1);
  const __m256d y = _mm256_add_pd(t, _mm256_add_pd(t_lo, _mm256_mul_pd(t, p)));
  const __m256d scale1 = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(e1, bias), 52));
  const __m256d scale2 = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(e2, bias), 52));
  const __m256d split = _mm256_mul_pd(_mm256_mul_pd(y, scale1), scale2);
  return _mm256_blendv_pd(single, split, _mm256_castsi256_pd(outside));
}

// strict_exp() of each lane.
VIRO_TARGET_AVX2 inline __m256d strict_exp_avx2(__m256d x) {
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(kExpUnderflow), _CMP_GE_OQ),
                                       _mm256_cmp_pd(x, _mm256_set1_pd(kExpOverflow), _CMP_LE_OQ));
  const __m256d core = strict_exp_core_avx2(x);
  const __m256d over = _mm256_cmp_pd(x, _mm256_set1_pd(kExpOverflow), _CMP_GT_OQ);
  const __m256d under = _mm256_cmp_pd(x, _mm256_set1_pd(kExpUnderflow), _CMP_LT_OQ);
  __m256d outside = _mm256_add_pd(x, x);  // NaN
  outside = _mm256_blendv_pd(outside, _mm256_set1_pd(std::numeric_limits<double>::infinity()), over);
  outside = _mm256_blendv_pd(outside, _mm256_setzero_pd(), under);
  return _mm256_blendv_pd(outside, core, inside);
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_STRICT_EXP_AVX2_H_
