// The kernel's exponential: its accuracy against a correctly rounded reference (libquadmath's
// expq in 113-bit precision, rounded once), its table, its special values, and the same
// bits from its scalar, AVX2 and AVX-512 forms (the latter with either table look-up).
#include "kernel/strict_exp.h"

#include <gtest/gtest.h>
#include <quadmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "kernel/code_path.h"
#include "kernel/cpu_dispatch.h"
#include "kernel/strict_exp_avx2.h"
#include "kernel/strict_exp_avx512.h"

namespace {

using viro::kernel::detail::kExp2High;
using viro::kernel::detail::kExp2Low;
using viro::kernel::detail::kExp2Table;
using viro::kernel::detail::kExpOverflow;
using viro::kernel::detail::kExpTableSize;
using viro::kernel::detail::kExpUnderflow;
using viro::kernel::detail::strict_exp;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinNormal = std::numeric_limits<double>::min();

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// |strict_exp(x) - exp(x)| in ulps of the correctly rounded result (for subnormal results,
// in units of the smallest subnormal).
double ulp_error(double x) {
  const __float128 exact = expq(static_cast<__float128>(x));
  const double rounded = static_cast<double>(exact);
  const double magnitude = std::fabs(rounded);
  const double ulp = magnitude < kMinNormal
                         ? std::numeric_limits<double>::denorm_min()
                         : std::nextafter(magnitude, kInf) - magnitude;
  const __float128 error = static_cast<__float128>(strict_exp(x)) - exact;
  return static_cast<double>(fabsq(error) / static_cast<__float128>(ulp));
}

struct Accuracy {
  double max_ulps = 0.0;
  double worst_x = 0.0;
  std::int64_t not_correctly_rounded = 0;
};

Accuracy measure(double lo, double hi, std::int64_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  Accuracy a;
  for (std::int64_t i = 0; i < count; ++i) {
    const double x = dist(rng);
    const double e = ulp_error(x);
    if (e > a.max_ulps) {
      a.max_ulps = e;
      a.worst_x = x;
    }
    if (strict_exp(x) != static_cast<double>(expq(static_cast<__float128>(x)))) {
      ++a.not_correctly_rounded;
    }
  }
  return a;
}

TEST(StrictExp, TableHoldsTwoToTheJOver128InTwoParts) {
  for (std::int64_t j = 0; j < kExpTableSize; ++j) {
    const __float128 exact = exp2q(static_cast<__float128>(j) / kExpTableSize);
    const double t = kExp2Table[2 * j];
    EXPECT_EQ(bits(static_cast<double>(exact)), bits(t)) << j;
    EXPECT_EQ(bits(static_cast<double>(exact - t)), bits(kExp2Table[2 * j + 1])) << j;
    // The two columns apart, for the permute look-up.
    EXPECT_EQ(bits(t), bits(kExp2High[static_cast<std::size_t>(j)])) << j;
    EXPECT_EQ(bits(kExp2Table[2 * j + 1]), bits(kExp2Low[static_cast<std::size_t>(j)])) << j;
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kExp2High.data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kExp2Low.data()) % 64, 0u);
}

TEST(StrictExp, IsWithinAboutHalfAnUlpWhereTrainingEvaluatesIt) {
  // Sigmoid arguments of a training lie in a few tens around zero.
  const Accuracy a = measure(-40.0, 40.0, 2000000, 1);
  EXPECT_LT(a.max_ulps, 0.52) << "at x = " << a.worst_x;
  // Of correctly rounded results, all but about one in a thousand.
  EXPECT_LT(a.not_correctly_rounded, 2000000 / 500);
  std::printf("[-40, 40]: max %.4f ulp (x = %.17g), %lld of 2000000 not correctly rounded\n",
              a.max_ulps, a.worst_x, static_cast<long long>(a.not_correctly_rounded));
}

TEST(StrictExp, IsWithinAnUlpOverTheWholeFiniteRange) {
  struct Range {
    double lo, hi;
    double max_ulps;
  };
  const Range ranges[] = {
      {-708.0, 709.7, 0.52},                // normal results
      {-1e-3, 1e-3, 0.52},                  // near 1
      {kExpUnderflow, -708.4, 1.0},         // subnormal results: rounded twice
  };
  for (const Range& r : ranges) {
    const Accuracy a = measure(r.lo, r.hi, 300000, 2);
    EXPECT_LT(a.max_ulps, r.max_ulps) << "[" << r.lo << ", " << r.hi << "] at x = " << a.worst_x;
    std::printf("[%g, %g]: max %.4f ulp\n", r.lo, r.hi, a.max_ulps);
  }
}

TEST(StrictExp, SpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bits(1.0), bits(strict_exp(0.0)));
  EXPECT_EQ(bits(1.0), bits(strict_exp(-0.0)));
  EXPECT_EQ(bits(kInf), bits(strict_exp(kInf)));
  EXPECT_EQ(bits(0.0), bits(strict_exp(-kInf)));
  EXPECT_TRUE(std::isnan(strict_exp(nan)));
  EXPECT_TRUE(std::isfinite(strict_exp(kExpOverflow)));
  EXPECT_EQ(bits(kInf), bits(strict_exp(std::nextafter(kExpOverflow, kInf))));
  EXPECT_GT(strict_exp(kExpUnderflow), 0.0);
  EXPECT_EQ(bits(0.0), bits(strict_exp(std::nextafter(kExpUnderflow, -kInf))));
  EXPECT_EQ(bits(1.0 + 1e-20), bits(strict_exp(1e-20)));
  EXPECT_EQ(bits(1.0), bits(strict_exp(-1e-20)));
}

// --- the vector forms ----------------------------------------------------------------

// Arguments that reach every branch: ordinary, tiny, table ties, near the thresholds,
// beyond them, infinities, NaN, zeros.
std::vector<double> arguments() {
  std::vector<double> x = {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, kExpOverflow,
                           kExpUnderflow, std::nextafter(kExpOverflow, kInf),
                           std::nextafter(kExpUnderflow, -kInf), 709.0, -745.0, 800.0,
                           -800.0, 1e308, -1e308, kInf, -kInf,
                           std::numeric_limits<double>::quiet_NaN(),
                           0.5 * 0x1.62e42fefa39efp-1 / 64.0};
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> wide(-760.0, 720.0), narrow(-30.0, 30.0);
  for (int i = 0; i < 100000; ++i) x.push_back(i % 2 == 0 ? wide(rng) : narrow(rng));
  while (x.size() % 8 != 0) x.push_back(0.25);
  return x;
}

#if VIRO_KERNEL_HAVE_AVX2
VIRO_TARGET_AVX2 void exp_avx2(const std::vector<double>& x, std::vector<double>& out) {
  for (std::size_t i = 0; i < x.size(); i += 4) {
    _mm256_storeu_pd(out.data() + i,
                     viro::kernel::detail::strict_exp_avx2(_mm256_loadu_pd(x.data() + i)));
  }
}

template <viro::kernel::detail::TableLookup kLookup>
VIRO_TARGET_AVX512 void exp_avx512(const std::vector<double>& x, std::vector<double>& out) {
  for (std::size_t i = 0; i < x.size(); i += 8) {
    _mm512_storeu_pd(out.data() + i, viro::kernel::detail::strict_exp_avx512<kLookup>(
                                         _mm512_loadu_pd(x.data() + i)));
  }
}

// strict_exp_of_negated_avx512 of -x, which is strict_exp(x).
VIRO_TARGET_AVX512 void exp_avx512_negated(const std::vector<double>& x, std::vector<double>& out) {
  const __m512d sign = _mm512_set1_pd(-0.0);
  for (std::size_t i = 0; i < x.size(); i += 8) {
    const __m512d minus_x = _mm512_castsi512_pd(_mm512_xor_epi64(
        _mm512_castpd_si512(_mm512_loadu_pd(x.data() + i)), _mm512_castpd_si512(sign)));
    _mm512_storeu_pd(out.data() + i,
                     viro::kernel::detail::strict_exp_of_negated_avx512<
                         viro::kernel::detail::TableLookup::kLoads>(minus_x));
  }
}

VIRO_TARGET_AVX512 void exp_avx512_waited(const std::vector<double>& x, std::vector<double>& out) {
  for (std::size_t i = 0; i < x.size(); i += 8) {
    _mm512_storeu_pd(out.data() + i, viro::kernel::detail::strict_exp_avx512_waited(
                                         _mm512_loadu_pd(x.data() + i)));
  }
}
#endif

void expect_same_bits(const std::vector<double>& x, const std::vector<double>& got) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = strict_exp(x[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got[i])) << "x = " << x[i];
    } else {
      ASSERT_EQ(bits(want), bits(got[i])) << "x = " << x[i];
    }
  }
}

TEST(StrictExp, Avx2FormGivesTheScalarBits) {
#if VIRO_KERNEL_HAVE_AVX2
  if (!viro::kernel::avx2_available()) GTEST_SKIP() << "no AVX2 on this machine";
  const std::vector<double> x = arguments();
  std::vector<double> out(x.size());
  exp_avx2(x, out);
  expect_same_bits(x, out);
#else
  GTEST_SKIP() << "no AVX2 form on this target";
#endif
}

TEST(StrictExp, Avx512FormGivesTheScalarBits) {
#if VIRO_KERNEL_HAVE_AVX2
  if (!viro::kernel::avx512_available()) GTEST_SKIP() << "no AVX-512 on this machine";
  using viro::kernel::detail::TableLookup;
  const std::vector<double> x = arguments();
  // Every form: gathers, permutes or loads, the form with one test (groups of eight
  // with every lane inside and with some outside, or on the two-step scaling, all occur
  // in the arguments) and the form of a negated argument.
  using Form = void (*)(const std::vector<double>&, std::vector<double>&);
  const Form forms[] = {
      exp_avx512<TableLookup::kGather>,
      exp_avx512<TableLookup::kPermute>,
      exp_avx512<TableLookup::kLoads>,
      exp_avx512_waited,
      exp_avx512_negated,
  };
  std::vector<double> out(x.size());
  for (std::size_t k = 0; k < std::size(forms); ++k) {
    SCOPED_TRACE(k);
    std::fill(out.begin(), out.end(), 0.0);
    forms[k](x, out);
    expect_same_bits(x, out);
  }
#else
  GTEST_SKIP() << "no AVX-512 form on this target";
#endif
}

}  // namespace
