// numpy's float64 summation: values np.sum returned, and the structure of the pairwise
// algorithm (plain loop below 8, eight running sums up to 128, halving above).
#include "kernel/pairwise_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using viro::kernel::numpy_sum;
using viro::kernel::pairwise_sum;

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

#define EXPECT_SAME_BITS(expected, actual) \
  EXPECT_EQ(bits(expected), bits(actual)) << (expected) << " vs " << (actual)

// Exactly representable values with a wide spread of exponents, so that the order of
// the additions shows in the rounded sum. The same values in Python:
//   math.ldexp(((i * 2654435761) % 2**32) % 2001 - 1000, -((i % 7) * 13))
std::vector<double> spread_values(std::int64_t n) {
  std::vector<double> a(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t h = (static_cast<std::uint64_t>(i) * 2654435761u) % (1ull << 32);
    const int mantissa = static_cast<int>(h % 2001) - 1000;
    a[static_cast<std::size_t>(i)] = std::ldexp(mantissa, -static_cast<int>((i % 7) * 13));
  }
  return a;
}

double sequential_sum(const double* a, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += a[i];
  return s;
}

// np.sum(spread_values(n)) with numpy 2.4 on x86-64 (float.hex of the result). For
// n >= 100 these differ from the plain left-to-right sum; for 10000 and 100000 they
// also differ from summing 8192-element chunks one after the other, i.e. numpy sums a
// contiguous array in one pairwise pass of any length.
struct KnownSum {
  std::int64_t n;
  double expected;
};

const KnownSum kSpreadSums[] = {
    {5, -0x1.f3fcc3be010a0p+9},     {8, -0x1.123e61df00850p+10},
    {13, -0x1.12455802a1017p+10},   {100, -0x1.9654c1f0847aap+11},
    {128, -0x1.393901082b196p+11},  {129, -0x1.393901190b196p+11},
    {1000, -0x1.ae92fba134a61p+11}, {4097, -0x1.cdc43e9a31892p+11},
    {10000, 0x1.060ab8ac265aap+12}, {100000, -0x1.449b90c014008p+9},
};

TEST(NumpySum, MatchesNumpyOnSpreadValues) {
  for (const KnownSum& c : kSpreadSums) {
    const std::vector<double> a = spread_values(c.n);
    EXPECT_SAME_BITS(c.expected, numpy_sum(a.data(), c.n)) << "n = " << c.n;
  }
}

TEST(NumpySum, KnownValuesDifferFromSequentialSum) {
  // Guards the table above: where the order matters it would catch a plain loop.
  for (const KnownSum& c : kSpreadSums) {
    if (c.n < 100) continue;
    const std::vector<double> a = spread_values(c.n);
    EXPECT_NE(bits(c.expected), bits(sequential_sum(a.data(), c.n))) << "n = " << c.n;
  }
}

TEST(NumpySum, MatchesNumpyOnSmallArrays) {
  // np.sum of these literal arrays (numpy 2.4).
  struct Case {
    std::vector<double> a;
    double expected;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3}, 0x1.3333333333334p-1},
      {{1e16, 1.0, -1e16, 1.0, 3.0, -2.0, 0.5, 0.25}, 0x1.c000000000000p+0},  // seq: 2.75
      {std::vector<double>(10, 0.1), 0x1.0000000000000p+0},  // seq: 0x1.fffffffffffffp-1
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::int64_t>(c.a.size());
    EXPECT_SAME_BITS(c.expected, numpy_sum(c.a.data(), n)) << "n = " << n;
  }
}

TEST(NumpySum, ZerosAreNonNegative) {
  // np.sum([]) and np.sum([-0.0]) are both 0.0: the reduction starts from 0.0.
  std::vector<double> zeros(200, -0.0);
  EXPECT_SAME_BITS(0.0, numpy_sum(nullptr, 0));
  EXPECT_SAME_BITS(0.0, numpy_sum(zeros.data(), 1));
  EXPECT_SAME_BITS(0.0, numpy_sum(zeros.data(), 200));
}

TEST(PairwiseSum, KeepsNegativeZero) {
  // The kernel itself starts short sums from -0.0, so only zeros of that sign stay.
  std::vector<double> zeros(200, -0.0);
  for (std::int64_t n : {0, 1, 7, 8, 200}) {
    EXPECT_TRUE(std::signbit(pairwise_sum(zeros.data(), n))) << "n = " << n;
  }
}

TEST(PairwiseSum, ShortArraysAddInIndexOrder) {
  const std::vector<double> a = spread_values(8);
  for (std::int64_t n = 1; n < 8; ++n) {
    double expected = -0.0;
    for (std::int64_t i = 0; i < n; ++i) expected += a[static_cast<std::size_t>(i)];
    EXPECT_SAME_BITS(expected, pairwise_sum(a.data(), n)) << "n = " << n;
  }
}

TEST(PairwiseSum, BlocksUpTo128MatchNumpy) {
  // np.sum(spread_values(n)) (numpy 2.4) across the block sizes of eight running sums;
  // from 63 on they differ from the plain left-to-right sum.
  const KnownSum block_sums[] = {
      {9, -0x1.124557df00850p+10},  {15, -0x1.2315600a8405cp+8},
      {16, -0x1.2330b00a8405cp+8},  {17, -0x1.2330afb74405cp+8},
      {63, -0x1.5f65005b24a07p+9},  {64, -0x1.51b2802d92504p+10},
      {127, -0x1.3935a4082b196p+11},
  };
  const std::vector<double> a = spread_values(128);
  for (const KnownSum& c : block_sums) {
    EXPECT_SAME_BITS(c.expected, pairwise_sum(a.data(), c.n)) << "n = " << c.n;
  }
}

TEST(PairwiseSum, LongerArraysSplitAtHalfRoundedDownToEight) {
  const std::vector<double> a = spread_values(20000);
  for (std::int64_t n : {129, 130, 136, 255, 256, 257, 1000, 8193, 20000}) {
    std::int64_t half = n / 2;
    half -= half % 8;
    const double expected = pairwise_sum(a.data(), half) + pairwise_sum(a.data() + half, n - half);
    EXPECT_SAME_BITS(expected, pairwise_sum(a.data(), n)) << "n = " << n;
  }
}

}  // namespace
