// The kernel's exponential (strict_exp.h) on eight lanes with AVX-512F: lane by lane the
// same operations as strict_exp(), so the same bits. Internal to the kernel; only for
// translation units that check VIRO_KERNEL_HAVE_AVX2.
#ifndef VIRO_KERNEL_STRICT_EXP_AVX512_H_
#define VIRO_KERNEL_STRICT_EXP_AVX512_H_

#include <limits>

#include "kernel/cpu_dispatch.h"
#include "kernel/strict_exp.h"

namespace viro::kernel::detail {

// strict_exp_core() of each lane inside the core's range (other lanes get some value).
VIRO_TARGET_AVX512 inline __m512d strict_exp_core_avx512(__m512d x) {
  // Adding and then subtracting kExpShift rounds x * kExpNOverLn2 to a whole number k: kd holds it
  // as a double, while the low bits of shifted hold it as an integer.
  const __m512d shift = _mm512_set1_pd(kExpShift);
  const __m512d shifted = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(kExpNOverLn2)), shift);
  const __m512d kd = _mm512_sub_pd(shifted, shift);
  // ln2/N is subtracted in two parts, high part first, so that r stays accurate. Fusing a multiply
  // with a subtract here would change the rounding and break the bit match with the scalar code.
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(kd, _mm512_set1_pd(kExpLn2HiOverN))),
                                  _mm512_mul_pd(kd, _mm512_set1_pd(kExpLn2LoOverN)));
  const __m512d rr = _mm512_mul_pd(r, r);
  const __m512d low = _mm512_add_pd(_mm512_set1_pd(0.5), _mm512_mul_pd(r, _mm512_set1_pd(kExpC3)));
  const __m512d high = _mm512_add_pd(_mm512_set1_pd(kExpC4), _mm512_mul_pd(r, _mm512_set1_pd(kExpC5)));
  // p approximates e^r - 1; the grouping of the terms fixes the rounding, so it must stay as in
  // the scalar version.
  const __m512d p = _mm512_add_pd(r, _mm512_mul_pd(rr, _mm512_add_pd(low, _mm512_mul_pd(rr, high))));
  // The bias makes k non-negative, which the logical right shifts below rely on.
  const __m512i biased_k =
      _mm512_add_epi64(_mm512_sub_epi64(_mm512_castpd_si512(shifted), _mm512_castpd_si512(shift)),
                       _mm512_set1_epi64(kExpIndexBias));
  // The mask keeps the gather inside the table even for NaN or out-of-range lanes, whose index is
  // arbitrary.
  const __m512i j = _mm512_and_epi64(biased_k, _mm512_set1_epi64(kExpTableSize - 1));
  const __m512i biased_e = _mm512_srli_epi64(biased_k, kExpTableBits);
  // Table entries are pairs, the value and then its low-order correction, hence the doubled index.
  const __m512i at = _mm512_slli_epi64(j, 1);
  const __m512d t = _mm512_i64gather_pd(at, kExp2Table, 8);
  const __m512d t_lo = _mm512_i64gather_pd(at, kExp2Table + 1, 8);
  const __m512i bias = _mm512_set1_epi64(kExponentBias);
  const __m512i e_field =
      _mm512_add_epi64(_mm512_sub_epi64(biased_e, _mm512_set1_epi64(kExpScaleBias)), bias);
  const __m512d scale = _mm512_castsi512_pd(_mm512_slli_epi64(e_field, 52));
  const __m512d ts = _mm512_mul_pd(t, scale);
  const __m512d single =
      _mm512_add_pd(ts, _mm512_add_pd(_mm512_mul_pd(t_lo, scale), _mm512_mul_pd(ts, p)));
  // These lanes can't use 2^e as one normal factor: a field above 2 * kExponentBias would encode
  // infinity or spill into the sign bit.
  const __mmask8 outside =
      _mm512_cmplt_epi64_mask(e_field, _mm512_set1_epi64(kExpScaledFirstField)) |
      _mm512_cmpgt_epi64_mask(e_field, _mm512_set1_epi64(2 * kExponentBias));
  if (outside == 0) return single;
  // Splits e into e1 + e2, each small enough for a normal power of two; e = 1024, for instance,
  // becomes 512 + 512 when kExpScaleBias is even.
  const __m512i e1 =
      _mm512_sub_epi64(_mm512_srli_epi64(biased_e, 1), _mm512_set1_epi64(kExpScaleBias / 2));
  const __m512i e2 =
      _mm512_sub_epi64(_mm512_sub_epi64(biased_e, _mm512_set1_epi64(kExpScaleBias)), e1);
  const __m512d y = _mm512_add_pd(t, _mm512_add_pd(t_lo, _mm512_mul_pd(t, p)));
  const __m512d scale1 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e1, bias), 52));
  const __m512d scale2 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e2, bias), 52));
  // Scaling y by scale1 first leaves any rounding to a subnormal to the last multiply alone.
  return _mm512_mask_blend_pd(outside, single, _mm512_mul_pd(_mm512_mul_pd(y, scale1), scale2));
}

// strict_exp() of each lane.
VIRO_TARGET_AVX512 inline __m512d strict_exp_avx512(__m512d x) {
  // Ordered comparisons are false for NaN, so a NaN lane is in none of the three masks and keeps x
  // + x.
  const __mmask8 inside = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpUnderflow), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpOverflow), _CMP_LE_OQ);
  const __m512d core = strict_exp_core_avx512(x);
  const __mmask8 over = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpOverflow), _CMP_GT_OQ);
  const __mmask8 under = _mm512_cmp_pd_mask(x, _mm512_set1_pd(kExpUnderflow), _CMP_LT_OQ);
  __m512d outside = _mm512_add_pd(x, x);  // NaN
  outside = _mm512_mask_blend_pd(over, outside,
                                 _mm512_set1_pd(std::numeric_limits<double>::infinity()));
  outside = _mm512_mask_blend_pd(under, outside, _mm512_setzero_pd());
  return _mm512_mask_blend_pd(inside, outside, core);
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_STRICT_EXP_AVX512_H_
