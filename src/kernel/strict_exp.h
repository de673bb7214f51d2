// The kernel's own exponential: the same bits on every processor and with every C
// library, because it is only IEEE multiplies and adds, a table look-up and exact bit
// operations, in a fixed order. Internal to the kernel.
//
// With N = 128 table entries:
//   x = (128*e + j)*ln2/N + r, |r| <= ln2/(2N): k = 128*e + j is x*N/ln2 rounded to
//   nearest (even on ties) by adding and subtracting 1.5*2^52, and
//   r = (x - k*ln2_hi/N) - k*ln2_lo/N, where ln2_hi has 32 significant bits so that the
//   first product and difference are exact;
//   exp(r) - 1 = p = r + r^2*((1/2 + r/6) + r^2*(1/24 + r/120))   (error below 2^-60;
//   the two inner pairs are independent, which shortens the chain of dependent steps);
//   2^(j/N) = t + t_lo from the table (kExp2Table), and exp(x) = (t + (t_lo + t*p)) * 2^e.
//   For 2^-922 <= 2^e <= 2^1023 the table entries are scaled first,
//   exp(x) = ts + (t_lo*2^e + ts*p) with ts = t*2^e, so that the scaling is not a step
//   after the polynomial: every step is the unscaled one times 2^e, exactly, as long as
//   no intermediate is subnormal, which that bound keeps (bar a negligible ts*p). At the
//   ends of the finite range, y = t + (t_lo + t*p) is scaled by 2^e1 * 2^e2 with
//   e1 = floor(e/2), e2 = e - e1, both normal: the first product is exact, so the
//   result is y*2^e rounded once. The error is about half an ulp (the C++
//   tests measure it).
// Outside [kExpUnderflow, kExpOverflow] the result is 0 or +inf; exp(NaN) is NaN.
//
// strict_exp_core() is the evaluation for arguments inside that range; the vector forms
// (strict_exp_avx2.h, strict_exp_avx512.h) apply the very same operations lane by lane.
#ifndef VIRO_KERNEL_STRICT_EXP_H_
#define VIRO_KERNEL_STRICT_EXP_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace viro::kernel::detail {

inline constexpr double kExpOverflow = 0x1.62e42fefa39efp+9;    //  709.78..., ln(DBL_MAX)
inline constexpr double kExpUnderflow = -0x1.74910d52d3051p+9;  // -745.13...
inline constexpr double kExpShift = 0x1.8p+52;                  // x + shift rounds x
inline constexpr double kExpNOverLn2 = 0x1.71547652b82fep+7;    // 128/ln2
inline constexpr double kExpLn2HiOverN = 0x1.62e42feep-8;
inline constexpr double kExpLn2LoOverN = 0x1.a39ef35793c76p-40;
inline constexpr double kExpC3 = 0x1.5555555555555p-3;  // 1/6
inline constexpr double kExpC4 = 0x1.5555555555555p-5;  // 1/24
inline constexpr double kExpC5 = 0x1.1111111111111p-7;  // 1/120
inline constexpr std::int64_t kExpTableSize = 128;
inline constexpr std::int64_t kExpTableBits = 7;
// Added to e, and N times it to k, so that the bit operations only see positive integers.
inline constexpr std::int64_t kExpScaleBias = 2048;
inline constexpr std::int64_t kExpIndexBias = kExpScaleBias * kExpTableSize;
inline constexpr std::int64_t kExponentBias = 1023;
// The smallest biased exponent field of 2^e for which the table entries are scaled
// first (2^e >= 2^-922): below it t_lo*2^e or ts*p could be subnormal.
inline constexpr std::int64_t kExpScaledFirstField = 101;

// 2^(j/128) as pairs (t, t_lo), j = 0..127.
extern const double kExp2Table[2 * kExpTableSize];
// The same, as two tables: kExp2High[j] = kExp2Table[2j] (t), kExp2Low[j] = kExp2Table[2j+1]
// (t_lo); 64-byte aligned, for the vector forms' look-ups by lane permutes.
extern const std::array<double, kExpTableSize> kExp2High;
extern const std::array<double, kExpTableSize> kExp2Low;

inline std::int64_t bits_of(double x) {
  std::int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double double_of(std::int64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// exp(x) for kExpUnderflow <= x <= kExpOverflow.
inline double strict_exp_core(double x) {
  const double shifted = x * kExpNOverLn2 + kExpShift;
  const double kd = shifted - kExpShift;
  const double r = (x - kd * kExpLn2HiOverN) - kd * kExpLn2LoOverN;
  const double rr = r * r;
  const double p = r + rr * ((0.5 + r * kExpC3) + rr * (kExpC4 + r * kExpC5));
  const std::int64_t biased_k = bits_of(shifted) - bits_of(kExpShift) + kExpIndexBias;
  const std::int64_t j = biased_k & (kExpTableSize - 1);
  const std::int64_t biased_e = biased_k >> kExpTableBits;  // e + kExpScaleBias
  const double t = kExp2Table[2 * j];
  const double t_lo = kExp2Table[2 * j + 1];
  const std::int64_t e_field = biased_e - kExpScaleBias + kExponentBias;
  if (e_field >= kExpScaledFirstField && e_field < 2 * kExponentBias + 1) {
    const double scale = double_of(e_field << 52);
    const double ts = t * scale;
    return ts + (t_lo * scale + ts * p);
  }
  const double y = t + (t_lo + t * p);
  const std::int64_t e1 = (biased_e >> 1) - kExpScaleBias / 2;
  const std::int64_t e2 = biased_e - kExpScaleBias - e1;
  const double scale1 = double_of((e1 + kExponentBias) << 52);
  const double scale2 = double_of((e2 + kExponentBias) << 52);
  return (y * scale1) * scale2;
}

// The exponential of any double.
inline double strict_exp(double x) {
  if (x >= kExpUnderflow && x <= kExpOverflow) return strict_exp_core(x);
  if (x > kExpOverflow) return std::numeric_limits<double>::infinity();
  if (x < kExpUnderflow) return 0.0;
  return x + x;  // NaN
}

}  // namespace viro::kernel::detail

#endif  // VIRO_KERNEL_STRICT_EXP_H_
